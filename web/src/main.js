// Start-up and the switch between the login form and the signed-in views.
import * as api from './api.js';
import { announce, byId } from './dom.js';
import { createLibrary } from './library.js';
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
    case 500: return 'The server is not configured for sessions';
    default: return `Login failed: ${err.message}`;
  }
}

const library = createLibrary({ onUnauthorized: sessionEnded });
const uploads = createUploads({
  onUploaded: (item) => void refreshAfterUpload(item.filedAs),
  onUnauthorized: sessionEnded,
});

/**
 * The server files an upload just after answering its last chunk, so the new
 * name may take a moment to show up in the listing.
 * @param {string} filedAs
 */
async function refreshAfterUpload(filedAs) {
  const dir = filedAs.split('/').slice(0, -1).join('/');
  const name = filedAs.split('/').pop();
  for (const wait of [0, 300, 700, 1500, 3000]) {
    await new Promise((r) => setTimeout(r, wait));
    const rows = await library.refresh();
    if (library.currentPath() === dir && rows?.some((e) => e.Name === name)) return;
  }
}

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
  byId('login-error').textContent = '';
  try {
    await api.login(byId('username').value, password.value);
    password.value = '';
    announce('Logged in');
    await start();
    // The form that had focus is gone; start again at the top of the content.
    byId('main').focus();
  } catch (err) {
    byId('login-error').textContent = loginErrorText(err);
    password.select();
  } finally {
    submit.disabled = false;
  }
});

byId('logout').addEventListener('click', async () => {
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
