// Start-up and the switch between the login form and the signed-in views.
import * as api from './api.js';
import { confirmDialog } from './dialog.js';
import { announce, byId } from './dom.js';
import { createLibrary } from './library.js';
import { userText } from './format.js';
import { createUploads } from './uploads.js';

const views = ['boot', 'login-view', 'nomap-view', 'app-view'];

/** @param {string} id */
function showOnly(id) {
  for (const v of views) byId(v).hidden = v !== id;
}

/** @param {unknown} err */
function loginErrorText(err) {
  if (!(err instanceof api.ApiError)) return 'Something went wrong. Please try again.';
  switch (err.status) {
    case 0: return 'The server cannot be reached. Check your connection and try again.';
    case 401: return 'Wrong user name or password';
    // Jellyfin itself refuses the account (disabled, locked after failed logins, its schedule, ...).
    case 403: return "Jellyfin refused this account: it is disabled, locked after failed logins, or not allowed at this time. Ask the server's administrator.";
    case 429: {
      const s = err.retryAfter;
      const wait = s > 0 ? (s >= 120 ? `${Math.ceil(s / 60)} minutes` : `${s} seconds`) : 'a minute';
      return `Too many failed logins. Wait ${wait}, then try again.`;
    }
    case 500: return 'The server is not configured for sessions';
    case 502: return 'The media server is not answering. Try again later.';
    case 503: return 'The media server is busy. Try again in a few seconds.';
    default: return `Login failed: ${userText(err.message)}`;
  }
}

const library = createLibrary({
  onUnauthorized: sessionEnded,
  onShown: (path, names) => uploads.folderShown(path, names),
});
const uploads = createUploads({
  onFiled: (path) => library.fileAppeared(path),
  onUnauthorized: sessionEnded,
});

/** @param {string} [message] */
function showLogin(message = '') {
  byId('account').hidden = true;
  byId('login-error').textContent = message;
  showOnly('login-view');
  byId('username').focus();
}

function sessionEnded() {
  if (!byId('login-view').hidden) return;
  uploads.stopAll();
  showLogin('Your session has ended. Please log in again.');
}

/** Shows who is logged in, or the login form when nobody is. */
async function start() {
  try {
    const me = await api.whoami();
    byId('whoami-name').textContent = me.username;
    byId('whoami-root').textContent = me.root;
    byId('whoami').hidden = false;
    byId('account').hidden = false;
    showOnly('app-view');
    uploads.setUser(me.username);
    uploads.showResumable();
    await library.show('My folder');
  } catch (err) {
    if (err instanceof api.ApiError && err.status === 403) {
      byId('whoami').hidden = true;
      byId('account').hidden = false;
      showOnly('nomap-view');
    } else if (err instanceof api.ApiError && err.status === 401) {
      showLogin();
    } else {
      showLogin(loginErrorText(err));
    }
  }
}

byId('login-form').addEventListener('submit', async (/** @type {SubmitEvent} */ e) => {
  e.preventDefault();
  const submit = byId('login-submit');
  const password = byId('password');
  submit.disabled = true;
  submit.textContent = 'Signing in…';
  byId('login-error').textContent = '';
  try {
    await api.login(byId('username').value, password.value);
    password.value = '';
    announce('Logged in');
    await start();
    // The form that had focus is gone; start again at the top of the content, with the
    // header (who is logged in, Log out) still in view on a small screen.
    byId('main').focus({ preventScroll: true });
    window.scrollTo(0, 0);
  } catch (err) {
    byId('login-error').textContent = loginErrorText(err);
    password.select();
  } finally {
    submit.disabled = false;
    submit.textContent = 'Log in';
  }
});

byId('logout').addEventListener('click', async () => {
  const open = uploads.unfinished();
  if (open > 0) {
    const ok = await confirmDialog({
      title: 'Log out with unfinished uploads?',
      message: `${open === 1 ? '1 upload is' : `${open} uploads are`} not finished. Logging out stops ${open === 1 ? 'it' : 'them'}; ` +
        'after you log in again, choose the same files to continue where they stopped.',
      confirmLabel: 'Log out',
      danger: true,
    });
    if (!ok) return;
  }
  uploads.clear();
  try {
    await api.logout();
    announce('Logged out');
    showLogin();
  } catch (err) {
    showLogin(`Logging out failed, so you may still be logged in: ${loginErrorText(err)}`);
  }
});

void start();
