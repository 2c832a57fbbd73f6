// The page served by the real server, driven in Chromium as a person would use
// it: a failed and a good login, uploads with a description and a date, the
// library listing, rename, delete and logout.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launch } from './lib/browser.js';
import { exists, startServer, startStandin } from './lib/harness.js';
import { artifacts, chromiumPath, entry, skip, untilText } from './lib/page.js';

const MiB = 1024 * 1024;

let standin;
let server;
let browser;
let work;

before(async () => {
  if (!chromiumPath) return;
  work = await fs.mkdtemp(path.join(os.tmpdir(), 'vandrel-e2e-files-'));
  standin = await startStandin();
  server = await startServer({ jellyfinUrl: standin.url });
  browser = await launch(chromiumPath);
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await standin?.stop();
  if (work) await fs.rm(work, { recursive: true, force: true });
});

/** Runs `fn` on a fresh page; on failure, keeps a picture of the page as `<name>.png`. */
async function withPage(name, fn) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 900 }, locale: 'en-US' });
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  try {
    await fn(page);
  } catch (err) {
    await fs.mkdir(artifacts, { recursive: true });
    await page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true }).catch(() => {});
    throw err;
  } finally {
    await context.close();
  }
}

test('log in, upload, find, rename, delete, log out', { timeout: 50000, skip },
  () => withPage('walk-through', walkThrough));

test('a server without a session key says so at login', { timeout: 30000, skip }, async () => {
  const keyless = await startServer({ jellyfinUrl: standin.url, env: { VANDREL_SESSION_KEY: null } });
  try {
    await withPage('no-session-key', async (page) => {
      await page.goto(`${keyless.url}/`);
      await page.getByLabel('User name').fill('alice');
      await page.getByLabel('Password').fill('secret');
      await page.getByRole('button', { name: 'Log in' }).click();
      await untilText(page.getByTestId('login-error'), 'The server is not configured for sessions');
      assert.equal(await page.getByTestId('whoami').isVisible(), false);
    });
  } finally {
    await keyless.stop();
  }
});

test('an account Jellyfin refuses is told apart from a wrong password', { timeout: 30000, skip }, async () => {
  const strict = await startStandin({ users: 'alice:secret,held:pw:disabled' });
  const s = await startServer({ jellyfinUrl: strict.url });
  try {
    await withPage('account-refused', async (page) => {
      await page.goto(`${s.url}/`);
      await page.getByLabel('User name').fill('held');
      await page.getByLabel('Password').fill('pw');
      await page.getByRole('button', { name: 'Log in' }).click();
      await untilText(page.getByTestId('login-error'),
        "Jellyfin refused this account: it is disabled, locked after failed logins, or not allowed at this time. Ask the server's administrator.");
      await page.getByLabel('User name').fill('alice');
      await page.getByLabel('Password').fill('wrong');
      await page.getByRole('button', { name: 'Log in' }).click();
      await untilText(page.getByTestId('login-error'), 'Wrong user name or password');
      assert.equal(await page.getByTestId('whoami').isVisible(), false);
    });
  } finally {
    await s.stop();
    await strict.stop();
  }
});

async function walkThrough(page) {
  const pageErrors = [];
  const elsewhere = [];
  page.on('pageerror', (err) => pageErrors.push(err.message));
  page.on('request', (req) => { if (!req.url().startsWith(`${server.url}/`)) elsewhere.push(req.url()); });
  const userRoot = path.join(server.media, 'photos', 'alice');

  const index = await fetch(`${server.url}/`);
  assert.equal(index.status, 200, 'the page is not in the binary: run web/build.sh, then build vandrel again');
  await page.goto(`${server.url}/`);

  // A wrong password is refused in words, and the form stays.
  await page.getByLabel('User name').fill('alice');
  await page.getByLabel('Password').fill('not-the-password');
  await page.getByRole('button', { name: 'Log in' }).click();
  await untilText(page.getByTestId('login-error'), 'Wrong user name or password');

  await page.getByLabel('Password').fill('secret');
  await page.getByRole('button', { name: 'Log in' }).click();
  await untilText(page.getByTestId('whoami-name'), 'alice');
  await untilText(page.getByTestId('whoami-root'), 'photos/alice');
  await untilText(page.getByTestId('library-message'), 'Nothing uploaded yet. Files you upload will appear here.');

  // Two files at once: a photo, and a clip of more than one chunk into a sub-folder.
  // Paths, not buffers: the browser reads them itself, which is much faster than
  // sending the bytes over the DevTools connection.
  const photo = { name: 'beach.JPG', buffer: randomBytes(3 * MiB) };
  const clip = { name: 'IMG_0042.mov', buffer: randomBytes(12 * MiB) };
  for (const f of [photo, clip]) await fs.writeFile(path.join(work, f.name), f.buffer);
  await page.getByLabel('Choose files').setInputFiles([photo, clip].map((f) => path.join(work, f.name)));
  const item = (f) => page.locator(`[data-testid="upload-item"][data-file-name="${f.name}"]`);
  await item(photo).getByLabel('Description').fill('Summer trip');
  await item(photo).getByLabel('Date').fill('2024-03-09');
  await item(clip).getByLabel('Description').fill('Diving with turtles');
  await item(clip).getByLabel('Date').fill('2024-03-11');
  await item(clip).getByLabel('Sub-folder (optional)').fill('Holidays/2024');
  await untilText(item(photo).getByTestId('final-name'), '2024.03.09.Summer_trip.jpg');
  await untilText(item(clip).getByTestId('final-name'), 'Holidays/2024/2024.03.11.Diving_with_turtles.mov');

  // Every percentage the page shows, in order, to see the progress climb to 100%.
  await page.evaluate(() => {
    const seen = (window.__percents = {});
    new MutationObserver(() => {
      for (const el of document.querySelectorAll('[data-testid="upload-item"]')) {
        const list = (seen[el.dataset.fileName] ??= []);
        const text = el.querySelector('[data-testid="upload-percent"]').textContent;
        if (list.at(-1) !== text) list.push(text);
      }
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  await page.getByTestId('upload-all').click();

  for (const [f, filedAs] of [[photo, '2024.03.09.Summer_trip.jpg'],
    [clip, 'Holidays/2024/2024.03.11.Diving_with_turtles.mov']]) {
    await page.locator(`[data-testid="upload-item"][data-file-name="${f.name}"][data-state="done"]`).waitFor();
    await untilText(item(f).getByTestId('upload-percent'), '100%');
    await untilText(item(f).getByTestId('upload-status'), `Saved as ${filedAs}`);
    assert.equal(await item(f).getByRole('progressbar').getAttribute('value'), '100');
    const onDisk = await fs.readFile(path.join(userRoot, filedAs));
    assert.ok(onDisk.equals(f.buffer), `${filedAs} holds what was uploaded`);
  }
  const percents = await page.evaluate(() => window.__percents);
  for (const list of Object.values(percents)) {
    const numbers = list.map((p) => Number.parseInt(p, 10));
    assert.deepEqual(numbers, [...numbers].sort((a, b) => a - b), `progress only climbs: ${list}`);
    assert.equal(list.at(-1), '100%');
  }

  // The list refreshes by itself once the server has filed the uploads.
  await entry(page, '2024.03.09.Summer_trip.jpg').waitFor();
  await entry(page, 'Holidays').waitFor();
  assert.equal(await entry(page, 'Holidays').getAttribute('data-kind'), 'folder');
  await untilText(entry(page, '2024.03.09.Summer_trip.jpg').getByTestId('entry-size'), '3.1 MB');

  // Rename: a name the final-name rule refuses is caught before it is sent.
  await entry(page, '2024.03.09.Summer_trip.jpg').getByTestId('entry-rename').click();
  const dialog = page.getByRole('dialog');
  await dialog.getByLabel('New name').fill('beach.jpg');
  await dialog.getByTestId('dialog-confirm').click();
  assert.match(await dialog.getByTestId('dialog-error').textContent(), /must look like YYYY\.MM\.DD\.Description\.ext/);
  await dialog.getByLabel('New name').fill('2024.03.09.Beach_day.jpg');
  await dialog.getByTestId('dialog-confirm').click();
  await dialog.waitFor({ state: 'detached' });
  await entry(page, '2024.03.09.Beach_day.jpg').waitFor();
  await entry(page, '2024.03.09.Summer_trip.jpg').waitFor({ state: 'detached' });
  assert.equal(await exists(path.join(userRoot, '2024.03.09.Beach_day.jpg')), true);
  assert.equal(await exists(path.join(userRoot, '2024.03.09.Summer_trip.jpg')), false);

  // Delete, after the confirmation.
  await entry(page, '2024.03.09.Beach_day.jpg').getByTestId('entry-delete').click();
  await untilText(dialog.getByTestId('dialog-confirm'), 'Delete');
  await dialog.getByTestId('dialog-confirm').click();
  await entry(page, '2024.03.09.Beach_day.jpg').waitFor({ state: 'detached' });
  assert.equal(await exists(path.join(userRoot, '2024.03.09.Beach_day.jpg')), false);
  assert.equal(await exists(path.join(userRoot, 'Holidays', '2024', '2024.03.11.Diving_with_turtles.mov')), true);

  await page.getByRole('button', { name: 'Log out' }).click();
  await page.getByLabel('User name').waitFor();
  assert.equal(await page.getByTestId('whoami').isVisible(), false);
  const whoamiStatus = await page.evaluate(async () => (await fetch('api/whoami')).status);
  assert.equal(whoamiStatus, 401);

  assert.deepEqual(pageErrors, []);
  assert.deepEqual(elsewhere, [], 'the page loads nothing from elsewhere');
}
