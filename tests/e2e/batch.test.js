// The page with a real batch, in Chromium against the real server: the outcome the
// server reports, settings applied to many files, capture dates, folders, duplicates,
// pause / resume / cancel on a throttled network, resuming after a reload and after a
// server restart, the leaving-page warning, tabs that share unfinished uploads, a big
// folder, login errors, and axe-core.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { heic, jpeg, mp4 } from '../../web/test/samples.js';
import { exists, root, waitFor } from './lib/harness.js';
import { entry, item, logIn, serverReadsDates, setUp, skip, throttle, untilText, withContext } from './lib/page.js';

const MiB = 1024 * 1024;
const screenshot = path.join(root, 'docs', 'screenshot.png');
let env;
let work;
/** Why the server cannot name a file by the date the page read, or false. */
let noServerDates = false;

before(async () => {
  if (skip) return;
  work = await fs.mkdtemp(path.join(os.tmpdir(), 'vandrel-e2e-batch-'));
  env = await setUp();
  noServerDates = await serverReadsDates(env, Buffer.from(jpeg({ original: '2011:04:05 10:00:00' })), '2011.04.05.');
});

after(async () => {
  await env?.stop();
  if (work) await fs.rm(work, { recursive: true, force: true });
});

/** Writes files into the work folder; returns their paths. */
async function files(contents) {
  const out = [];
  for (const [name, content] of Object.entries(contents)) {
    const p = path.join(work, name);
    await fs.mkdir(path.dirname(p), { recursive: true });
    await fs.writeFile(p, typeof content === 'number' ? randomBytes(content) : content);
    out.push(p);
  }
  return out;
}

test('the page says where the server filed each upload, suffix included, and warns before', { timeout: 60000, skip }, (t) => noServerDates ? t.skip(noServerDates) :
  withContext(env, 'outcome', async (context) => {
    const page = await context.newPage();
    await logIn(page, env);
    for (const round of [1, 2]) {
      // Another photo of the same name and day the second time (the same one again would be
      // recognised as saved before).
      const [photo] = await files({ 'twice/beach.jpg': 200 * 1024 });
      const mtime = new Date(2023, 6, 15, 11 + round);
      await fs.utimes(photo, mtime, mtime);
      await page.getByLabel('Choose files').setInputFiles(photo);
      const it = item(page, 'beach.jpg').last();
      await it.getByLabel('Description').fill('Summer at the beach');
      await untilText(it.getByTestId('final-name'), round === 1 ? '2023.07.15.Summer_at_the_beach.jpg' : '2023.07.15.Summer_at_the_beach_2.jpg');
      if (round === 2) {
        // Before sending, the page knows the name is taken and says what it will be.
        await untilText(it.getByTestId('upload-warning'), /already there: this one will be saved as 2023\.07\.15\.Summer_at_the_beach_2\.jpg/);
      }
      await it.getByTestId('upload-start').click();
      const want = round === 1 ? 'Saved as 2023.07.15.Summer_at_the_beach.jpg'
        : 'Saved as 2023.07.15.Summer_at_the_beach_2.jpg (a file of that name was there already, so a number was added)';
      await untilText(it.getByTestId('upload-status'), want);
      await page.getByTestId('clear-finished').click();
    }
    assert.equal(await exists(path.join(env.userRoot, '2023.07.15.Summer_at_the_beach_2.jpg')), true);
    // The list shows the new file by itself.
    await entry(page, '2023.07.15.Summer_at_the_beach_2.jpg').waitFor();

    // Renaming transliterates as uploading does, and explains what it cannot write.
    await entry(page, '2023.07.15.Summer_at_the_beach_2.jpg').getByTestId('entry-rename').click();
    const dialog = page.getByRole('dialog');
    await dialog.getByLabel('New name').fill('2023.07.15.東京.jpg');
    await dialog.getByTestId('dialog-confirm').click();
    await untilText(dialog.getByTestId('dialog-error'), /accents are dropped.*cannot be used: 東 京/);
    await dialog.getByLabel('New name').fill('2023.07.15.Día_de_playa.jpg');
    await dialog.getByTestId('dialog-confirm').click();
    await entry(page, '2023.07.15.Dia_de_playa.jpg').waitFor();
    assert.equal(await exists(path.join(env.userRoot, '2023.07.15.Dia_de_playa.jpg')), true);
  }));

test('a refused creation and a file that is not filed are told as such', { timeout: 30000, skip }, () =>
  withContext(env, 'refused', async (context) => {
    const page = await context.newPage();
    await logIn(page, env);
    const [a, b] = await files({ 'refused/a.jpg': 1000, 'refused/b.jpg': 1000 });
    // The server's own answers for these are its business; here the page's handling of them is tested.
    await page.route('**/tus/', (route) => (route.request().method() === 'POST'
      ? route.fulfill({ status: 403, body: 'no mapping\n' }) : route.continue()));
    await page.getByLabel('Choose files').setInputFiles(a);
    await item(page, 'a.jpg').getByTestId('upload-start').click();
    await untilText(item(page, 'a.jpg', 'error').getByTestId('upload-error'), /Your account has no folder on this server/);
    await page.unroute('**/tus/');
    // The page asks for the outcomes of its uploads together (api/uploads?id=…&id=…).
    await page.route('**/api/uploads?*', (route) => {
      const ids = new URL(route.request().url()).searchParams.getAll('id');
      const notFiled = { state: 'not filed', reason: 'a file or folder in the way' };
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(Object.fromEntries(ids.map((id) => [id, notFiled]))) });
    });
    await page.getByLabel('Choose files').setInputFiles(b);
    await item(page, 'b.jpg').getByTestId('upload-start').click();
    await untilText(item(page, 'b.jpg', 'not-filed').getByTestId('upload-status'), 'Uploaded but not filed: a file or folder in the way');
    assert.equal(await item(page, 'b.jpg').getByTestId('final-name').textContent(), '—', 'no name the server did not report');
    await untilText(page.getByTestId('batch-summary'), /0 saved, 1 not filed: a file or folder in the way/);
  }));

test('batch settings apply to every file that has none of its own; progress, title and summary', { timeout: 60000, skip }, () =>
  withContext(env, 'batch', async (context) => {
    const page = await context.newPage();
    await logIn(page, env);
    const names = ['p1.jpg', 'p2.jpg', 'p3.jpg', 'p4.jpg', 'p5.jpg'];
    const paths = await files(Object.fromEntries(names.map((n) => [`batch/${n}`, 300 * 1024])));
    await page.getByLabel('Choose files').setInputFiles(paths);
    // Many files: one line each, the details folded.
    assert.equal(await item(page, 'p1.jpg').getByLabel('Description').isVisible(), false);
    await page.getByTestId('batch-desc').fill('Día de playa — été');
    await page.getByTestId('batch-date').fill('2024-08-15');
    await page.getByTestId('batch-subdir').fill('Holidays/Spain');
    for (const n of names) {
      await untilText(item(page, n).getByTestId('final-name'), /^Holidays\/Spain\/2024\.08\.15\.Dia_de_playa_-_ete(_\d)?\.jpg$/);
    }
    // The batch itself would file five files under one name: the page says which get a number.
    await untilText(item(page, 'p2.jpg').getByTestId('upload-warning'), /Another file in this batch .* saved as 2024\.08\.15\.Dia_de_playa_-_ete_2\.jpg/);
    await untilText(item(page, 'p1.jpg').getByTestId('upload-notice'), /Written as “Dia de playa - ete”/);
    // A file's own description.
    await item(page, 'p5.jpg').getByTestId('upload-details').evaluate((d) => { d.open = true; });
    await item(page, 'p5.jpg').getByLabel('Description').fill('Straße 東');
    await untilText(item(page, 'p5.jpg').getByTestId('final-name'), 'Holidays/Spain/2024.08.15.Strasse__.jpg');
    await untilText(item(page, 'p5.jpg').getByTestId('upload-notice'), /These characters become "_": 東/);
    await untilText(item(page, 'p1.jpg').getByTestId('final-name'), 'Holidays/Spain/2024.08.15.Dia_de_playa_-_ete.jpg');

    const titles = new Set();
    await page.exposeFunction('__title', (t) => titles.add(t));
    await page.evaluate(() => new MutationObserver(() => window.__title(document.title))
      .observe(document.querySelector('title'), { childList: true, characterData: true, subtree: true }));
    const cdp = await throttle(page, 400);
    await page.getByTestId('upload-all').click();
    await untilText(page.getByTestId('batch-text'), /of 5 files · .* of 1\.5 MB/);
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
    await untilText(page.getByTestId('batch-summary'), '5 saved', 30000);
    assert.ok([...titles].some((t) => /^\d+% · \d\/5 – Vandrel$/.test(t)), `progress in the title: ${[...titles]}`);
    assert.match(await page.title(), /^Done: 5 saved/);
    for (const suffix of ['', '_2', '_3', '_4']) {
      assert.equal(await exists(path.join(env.userRoot, 'Holidays', 'Spain', `2024.08.15.Dia_de_playa_-_ete${suffix}.jpg`)), true, suffix);
    }
    assert.equal(await exists(path.join(env.userRoot, 'Holidays', 'Spain', '2024.08.15.Strasse__.jpg')), true);
  }));

test('capture dates come from the photo or the video, else from the file', { timeout: 30000, skip }, () =>
  withContext(env, 'capture', async (context) => {
    const page = await context.newPage();
    await logIn(page, env);
    const created = new Date(Date.UTC(2021, 4, 20, 12, 0, 0));
    const [photo, video, phone, plain] = await files({
      'capture/IMG_1.JPG': jpeg({ original: '2019:06:30 18:45:00' }),
      'capture/clip.mp4': mp4({ created, mdatSize: 600 * 1024 }),
      'capture/IMG_2.HEIC': heic({ original: '2022:12:24 20:00:00' }),
      'capture/notes.txt': 'no date inside',
    });
    const mtime = new Date(2020, 0, 2, 12);
    for (const f of [photo, video, phone, plain]) await fs.utimes(f, mtime, mtime);
    await page.getByLabel('Choose files').setInputFiles([photo, video, phone, plain]);
    const cases = [['IMG_1.JPG', '2019-06-30', 'taken (from the photo)'], ['clip.mp4', '2021-05-20', 'recorded (from the video)'],
      ['IMG_2.HEIC', '2022-12-24', 'taken (from the photo)'], ['notes.txt', '2020-01-02', "the file's date"]];
    for (const [name, date, source] of cases) {
      await untilText(item(page, name).getByTestId('date-source'), source);
      await item(page, name).getByTestId('upload-details').evaluate((d) => { d.open = true; });
      assert.equal(await item(page, name).getByLabel('Date').inputValue(), date, name);
    }
    await untilText(item(page, 'IMG_1.JPG').getByTestId('final-name'), '2019.06.30.IMG_1.jpg');
    await item(page, 'IMG_1.JPG').getByLabel('Date').fill('2019-07-01');
    await untilText(item(page, 'IMG_1.JPG').getByTestId('date-source'), 'set by you');
  }));

test('a folder uploads with its sub-folders, without hidden files and clutter', { timeout: 60000, skip }, () =>
  withContext(env, 'folder', async (context) => {
    const page = await context.newPage();
    await logIn(page, env);
    await files({
      'Trip/a.jpg': 2000, 'Trip/day2/b.jpg': 2000, 'Trip/day2/.DS_Store': 10, 'Trip/Thumbs.db': 10, 'Trip/.hidden/c.jpg': 10,
    });
    await page.getByTestId('batch-subdir').fill('Holidays');
    await page.getByLabel('Choose a folder').setInputFiles(path.join(work, 'Trip'));
    await item(page, 'b.jpg').waitFor();
    assert.equal(await page.getByTestId('upload-item').count(), 2);
    await untilText(page.getByTestId('add-notice'), /3 hidden or system files were left out/);
    await page.getByTestId('batch-desc').fill('Trip');
    await page.getByTestId('batch-date').fill('2024-05-01');
    await untilText(item(page, 'a.jpg').getByTestId('final-name'), 'Holidays/Trip/2024.05.01.Trip.jpg');
    await untilText(item(page, 'b.jpg').getByTestId('final-name'), 'Holidays/Trip/day2/2024.05.01.Trip.jpg');
    await page.getByTestId('upload-all').click();
    await untilText(page.getByTestId('batch-summary'), '2 saved');
    assert.equal(await exists(path.join(env.userRoot, 'Holidays', 'Trip', 'day2', '2024.05.01.Trip.jpg')), true);
  }));

test('a dropped folder uploads its files, never itself as a file', { timeout: 60000, skip }, () =>
  withContext(env, 'folder-drop', async (context) => {
    const page = await context.newPage();
    await logIn(page, env);
    await files({ 'Dropped/Beach/one.jpg': 1500, 'Dropped/Beach/evening/two.jpg': 1500, 'Dropped/Beach/.DS_Store': 10 });
    await page.getByTestId('batch-subdir').fill('2024');
    // A drop as the desktop makes it: the dragged item is the folder's path.
    const box = await page.getByTestId('drop-zone').boundingBox();
    const cdp = await context.newCDPSession(page);
    const data = { items: [], files: [path.join(work, 'Dropped', 'Beach')], dragOperationsMask: 1 };
    for (const type of ['dragEnter', 'dragOver', 'drop']) {
      await cdp.send('Input.dispatchDragEvent', { type, x: box.x + box.width / 2, y: box.y + box.height / 2, data });
    }
    await item(page, 'two.jpg').waitFor();
    // In the order of their paths: Beach/evening/two.jpg, Beach/one.jpg.
    assert.deepEqual(await page.getByTestId('upload-item').evaluateAll((els) => els.map((e) => e.dataset.fileName)), ['two.jpg', 'one.jpg']);
    await untilText(page.getByTestId('add-notice'), '1 hidden or system file was left out.');
    await untilText(item(page, 'two.jpg').getByTestId('final-name'), /^2024\/Beach\/evening\/\d{4}\.\d{2}\.\d{2}\.two\.jpg$/);
    await page.getByTestId('upload-all').click();
    // Random bytes hold no date: a server that reads dates names them by the files' own.
    await untilText(page.getByTestId('batch-summary'), /^2 saved(\. 2 files had no date in them: named by their file date)?$/);
    assert.equal((await fs.readdir(path.join(env.userRoot, '2024', 'Beach', 'evening'))).length, 1);
  }));

test('the same file twice in a batch is flagged; paste adds files', { timeout: 30000, skip }, () =>
  withContext(env, 'duplicates', async (context) => {
    const page = await context.newPage();
    await logIn(page, env);
    const [f] = await files({ 'dup/same.jpg': 1000 });
    await page.getByLabel('Choose files').setInputFiles(f);
    await page.getByLabel('Choose files').setInputFiles(f);
    await untilText(item(page, 'same.jpg').nth(1).getByTestId('upload-warning'), /same file as one above/);
    assert.equal(await item(page, 'same.jpg').nth(0).getByTestId('upload-warning').isVisible(), false);
    // Paste, as Ctrl+V with a file on the clipboard gives it.
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(['pasted bytes'], 'pasted.png', { type: 'image/png' }));
      document.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true }));
    });
    await item(page, 'pasted.png').waitFor();
    // A drop of files on the drop zone adds them too.
    const dt = await page.evaluateHandle(() => {
      const d = new DataTransfer();
      d.items.add(new File(['dropped'], 'dropped.jpg', { type: 'image/jpeg' }));
      return d;
    });
    await page.getByTestId('drop-zone').dispatchEvent('drop', { dataTransfer: dt });
    await item(page, 'dropped.jpg').waitFor();
  }));

test('pause, resume and cancel on a slow network; leaving warns while uploads run', { timeout: 90000, skip }, () =>
  withContext(env, 'controls', async (context) => {
    const page = await context.newPage();
    await logIn(page, env);
    const [big, other] = await files({ 'slow/big.bin': 3 * MiB, 'slow/other.bin': 2 * MiB });
    await page.getByLabel('Choose files').setInputFiles([big, other]);
    await item(page, 'big.bin').getByLabel('Description').fill('Big');
    await item(page, 'other.bin').getByLabel('Description').fill('Other');
    const cdp = await throttle(page, 256);
    // Every request the page makes, with whether it has ended.
    const requests = new Map();
    page.on('request', (r) => requests.set(r, false));
    for (const end of ['requestfinished', 'requestfailed']) page.on(end, (r) => requests.set(r, true));
    const requestsTo = (url) => [...requests].filter(([r]) => r.url() === url);
    await page.getByTestId('upload-all').click();
    await untilText(item(page, 'big.bin').getByTestId('upload-status'), /of 3\.1 MB/);

    // Logging out in this tab asks first; Cancel keeps the uploads going.
    await page.getByRole('button', { name: 'Log out' }).click();
    const dialog = page.getByRole('dialog');
    await untilText(dialog.getByRole('heading'), 'Log out with unfinished uploads?');
    await dialog.getByTestId('dialog-cancel').click();
    await item(page, 'big.bin', 'uploading').waitFor();

    // Pause: its request ends and no other starts, so the percentage stops; resume: it goes on
    // from there.
    const bigUrl = await waitFor(() => page.evaluate(() => {
      const stored = Object.entries(localStorage).find(([k]) => k.includes('-big.bin-'));
      return stored && JSON.parse(stored[1]).uploadUrl;
    }), 'the upload URL of big.bin');
    await item(page, 'big.bin').getByTestId('upload-pause').click();
    await item(page, 'big.bin', 'paused').waitFor();
    await waitFor(() => requestsTo(bigUrl).every(([, ended]) => ended), 'the paused upload\'s request to end');
    const madeBefore = requestsTo(bigUrl).length;
    const pausedAt = Number.parseInt(await item(page, 'big.bin').getByTestId('upload-percent').textContent(), 10);

    // Cancel deletes the partial upload on the server (while the other stays paused).
    const storeBefore = (await fs.readdir(path.join(env.server.media, '.vandrel-tus'))).filter((n) => !n.endsWith('.info') && !n.endsWith('.outcome'));
    await item(page, 'other.bin').getByTestId('upload-cancel').click();
    await item(page, 'other.bin', 'cancelled').waitFor();
    const storeAfter = (await fs.readdir(path.join(env.server.media, '.vandrel-tus'))).filter((n) => !n.endsWith('.info') && !n.endsWith('.outcome'));
    assert.equal(storeAfter.length, storeBefore.length - 1, 'the cancelled upload is gone from the store');

    assert.equal(requestsTo(bigUrl).length, madeBefore, 'a paused upload sent a request');
    assert.equal(Number.parseInt(await item(page, 'big.bin').getByTestId('upload-percent').textContent(), 10), pausedAt);
    await item(page, 'big.bin').getByTestId('upload-resume').click();
    await item(page, 'big.bin', 'uploading').waitFor();

    // Leaving while an upload runs asks first.
    let asked = '';
    page.once('dialog', async (d) => { asked = d.type(); await d.dismiss(); });
    await page.close({ runBeforeUnload: true });
    await waitFor(() => asked, 'the leaving-page warning');
    assert.equal(asked, 'beforeunload');
    assert.equal(page.isClosed(), false, 'the page stays when the user stays');
    await item(page, 'big.bin', 'uploading').waitFor();
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
    await untilText(item(page, 'big.bin').getByTestId('upload-status'), `Saved as ${await fileDate(big)}.Big.bin`, 30000);
    // Nothing runs: leaving asks nothing.
    let askedAgain = false;
    page.once('dialog', (d) => { askedAgain = true; void d.accept(); });
    await page.close({ runBeforeUnload: true });
    await waitFor(() => page.isClosed(), 'the page to close');
    assert.equal(askedAgain, false);
  }));

/** The local date of a file's modification time, as the page makes it (YYYY.MM.DD). */
async function fileDate(file) {
  const d = (await fs.stat(file)).mtime;
  return `${d.getFullYear()}.${String(d.getMonth() + 1).padStart(2, '0')}.${String(d.getDate()).padStart(2, '0')}`;
}

test('after a reload the upload resumes; other tabs never offer to forget it while it runs', { timeout: 90000, skip }, () =>
  withContext(env, 'reload', async (context) => {
    const page = await context.newPage();
    await logIn(page, env);
    const [f] = await files({ 'reload/long.bin': 3 * MiB });
    await page.getByLabel('Choose files').setInputFiles(f);
    await item(page, 'long.bin').getByLabel('Description').fill('Long one');
    const slow = await throttle(page, 256);
    await item(page, 'long.bin').getByTestId('upload-start').click();
    await untilText(item(page, 'long.bin').getByTestId('upload-percent'), /^([1-9]\d?)%$/);

    // An upload stored by a tab long gone, which every tab offers: once a tab shows it, that
    // tab has looked at what is stored, the running upload included.
    const endpoint = `${env.server.url}/tus/`;
    const leftOver = (name, keep) => page.evaluate(([n, url, add]) => {
      const key = `tus::${['tus-br', n, 'application/octet-stream', 1000, 0, url].join('-')}::left`;
      if (!add) return localStorage.removeItem(key);
      return localStorage.setItem(key, JSON.stringify({
        size: 1000, metadata: { filename: n, desc: 'Left over' }, creationTime: new Date().toISOString(), uploadUrl: `${url}${'0'.repeat(32)}`,
      }));
    }, [name, endpoint, keep]);
    const offered = (p, name) => p.locator(`[data-testid="resumable-upload"][data-file-name="${name}"]`);

    // A second tab of the same user: the running upload is not "unfinished" there.
    await leftOver('left-1.bin', true);
    const other = await context.newPage();
    await other.goto(`${env.server.url}/`);
    await other.getByTestId('whoami-name').waitFor();
    await offered(other, 'left-1.bin').waitFor();
    assert.equal(await offered(other, 'long.bin').count(), 0, 'a running upload is not offered to forget');
    await item(page, 'long.bin').getByTestId('upload-pause').click();
    await item(page, 'long.bin', 'paused').waitFor();
    await other.bringToFront();
    await leftOver('left-1.bin', false);
    await leftOver('left-2.bin', true);
    await other.evaluate(() => window.dispatchEvent(new Event('focus')));
    await offered(other, 'left-2.bin').waitFor();
    assert.equal(await offered(other, 'long.bin').count(), 0, 'nor a paused one in a live tab');
    await leftOver('left-2.bin', false);

    // Reload the first tab: now nobody works on it, and both tabs offer it.
    await page.reload();
    await page.getByTestId('resumable-upload').waitFor();
    await untilText(page.getByTestId('resumable-upload'), /long\.bin .*Long one/);
    await other.evaluate(() => window.dispatchEvent(new Event('focus')));
    await offered(other, 'long.bin').waitFor();
    await other.close();
    await page.getByLabel('Choose files').setInputFiles(f);
    await untilText(item(page, 'long.bin').getByTestId('upload-note'), /continue where it stopped/);
    await page.getByTestId('resumable-upload').waitFor({ state: 'detached' });
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Network.enable');
    const created = [];
    page.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/tus/')) created.push(r.url()); });
    // What is left goes at full speed: that it resumes is what counts here.
    await slow.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
    await item(page, 'long.bin').getByTestId('upload-start').click();
    await untilText(item(page, 'long.bin').getByTestId('upload-status'), /^Saved as .*\.Long_one\.bin$/, 30000);
    assert.deepEqual(created, [], 'resumed, not created again');
  }));

test('Forget on an unfinished upload that no tab works on deletes it on the server', { timeout: 60000, skip }, () =>
  withContext(env, 'forget', async (context) => {
    const page = await context.newPage();
    await logIn(page, env);
    const [f] = await files({ 'forget/gone.bin': 2 * MiB });
    await page.getByLabel('Choose files').setInputFiles(f);
    await item(page, 'gone.bin').getByLabel('Description').fill('Gone');
    await throttle(page, 256);
    await item(page, 'gone.bin').getByTestId('upload-start').click();
    await untilText(item(page, 'gone.bin').getByTestId('upload-percent'), /^([1-9]\d?)%$/);
    await item(page, 'gone.bin').getByTestId('upload-pause').click();
    const store = path.join(env.server.media, '.vandrel-tus');
    const stored = async () => (await fs.readdir(store)).filter((n) => n.endsWith('.info')).length;
    const before = await stored();
    await page.reload();
    await page.getByTestId('resumable-upload').waitFor();
    await page.getByTestId('resumable-forget').click();
    await page.getByTestId('resumable-upload').waitFor({ state: 'detached' });
    await waitFor(async () => (await stored()) === before - 1, 'the upload to be deleted on the server');
  }));

test('a server outage shows "Reconnecting…" and the upload goes on when it is back; the list is kept', { timeout: 120000, skip }, () =>
  withContext(env, 'outage', async (context) => {
    const page = await context.newPage();
    await logIn(page, env);
    await fs.mkdir(path.join(env.userRoot, 'Kept'), { recursive: true });
    await fs.writeFile(path.join(env.userRoot, 'Kept', '2024.01.01.keep.jpg'), 'x');
    await page.goto(`${env.server.url}/#/Kept`);
    await entry(page, '2024.01.01.keep.jpg').waitFor();
    const [f] = await files({ 'outage/clip.bin': 3 * MiB });
    await page.getByLabel('Choose files').setInputFiles(f);
    await item(page, 'clip.bin').getByLabel('Description').fill('Outage');
    const cdp = await throttle(page, 300);
    await item(page, 'clip.bin').getByTestId('upload-start').click();
    await untilText(item(page, 'clip.bin').getByTestId('upload-percent'), /^([1-9]\d?)%$/);
    await env.server.kill();
    await untilText(item(page, 'clip.bin').getByTestId('upload-status'), /^Reconnecting… \(attempt \d+\)$/);
    // Refreshing the library now fails, and the list stays.
    await page.getByTestId('refresh').click();
    await untilText(page.getByTestId('library-error'), /could not be read: the server cannot be reached\. The list below is as it was\./);
    assert.equal(await entry(page, '2024.01.01.keep.jpg').count(), 1);
    // Past the quick retries, the page keeps asking.
    await untilText(item(page, 'clip.bin').getByTestId('upload-status'), /^Reconnecting… \(attempt ([5-9]|\d\d)\)$/, 30000);
    await env.server.restart();
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
    await untilText(item(page, 'clip.bin').getByTestId('upload-status'), /^Saved as Kept\/.*\.Outage\.bin$/, 60000);
  }));

test('a folder of 5,000 entries keeps the page small; a rename changes one row', { timeout: 90000, skip }, () =>
  withContext(env, 'big-folder', async (context) => {
    const big = path.join(env.userRoot, 'Big');
    await fs.mkdir(big, { recursive: true });
    const names = Array.from({ length: 5000 }, (_, i) => `2024.01.01.photo_${String(i).padStart(4, '0')}.jpg`);
    await Promise.all(names.map((n) => fs.writeFile(path.join(big, n), '')));
    const page = await context.newPage();
    await logIn(page, env);
    await page.goto(`${env.server.url}/#/Big`);
    await entry(page, names[0]).waitFor();
    await untilText(page.getByTestId('library-count'), '5000 entries');
    const nodes = await page.evaluate(() => document.getElementsByTagName('*').length);
    const rows = await page.getByTestId('library-entry').count();
    assert.ok(nodes < 1500, `${nodes} elements in the page`);
    assert.ok(rows > 5 && rows < 120, `${rows} rows drawn`);
    // Scrolling to the end draws the last rows.
    await page.getByTestId('library-scroll').evaluate((el) => { el.scrollTop = el.scrollHeight; });
    await entry(page, names.at(-1)).waitFor();
    await page.getByTestId('library-scroll').evaluate((el) => { el.scrollTop = 0; });
    await entry(page, names[3]).waitFor();

    await page.evaluate(() => {
      window.__changes = { added: [], removed: [] };
      new MutationObserver((records) => {
        for (const r of records) {
          for (const n of r.addedNodes) if (n.dataset?.testid === 'library-entry') window.__changes.added.push(n.dataset.name);
          for (const n of r.removedNodes) if (n.dataset?.testid === 'library-entry') window.__changes.removed.push(n.dataset.name);
        }
      }).observe(document.getElementById('library-body'), { childList: true });
    });
    await entry(page, names[3]).getByTestId('entry-rename').click();
    const dialog = page.getByRole('dialog');
    await dialog.getByLabel('New name').fill('2024.01.01.photo_0003b.jpg');
    await dialog.getByTestId('dialog-confirm').click();
    await entry(page, '2024.01.01.photo_0003b.jpg').waitFor();
    // The refresh that follows the rename (under way since the row changed) must change nothing more.
    await page.locator('#library-table:not([aria-busy])').waitFor();
    const changes = await page.evaluate(() => window.__changes);
    assert.deepEqual(changes, { added: ['2024.01.01.photo_0003b.jpg'], removed: [names[3]] });

    // Filter and sort.
    await page.getByTestId('library-filter').fill('photo_499');
    await untilText(page.getByTestId('library-count'), '10 of 5000 entries');
    assert.equal(await page.getByTestId('library-entry').count(), 10);
    await page.getByTestId('sort-name').click();
    assert.equal(await page.getByTestId('library-entry').first().getAttribute('data-name'), '2024.01.01.photo_4999.jpg');
    await page.getByTestId('library-filter').fill('');
    await fs.rm(big, { recursive: true, force: true });
  }));

test('login: the button says so while it waits; 502, 429 and 503 are told in words', { timeout: 30000, skip }, () =>
  withContext(env, 'login', async (context) => {
    const page = await context.newPage();
    await page.goto(`${env.server.url}/`);
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route('**/api/login', async (route) => {
      await held;
      await route.fulfill({ status: 502, body: 'media server unavailable\n' });
    });
    await page.getByLabel('User name').fill('alice');
    await page.getByLabel('Password').fill('secret');
    await page.getByRole('button', { name: 'Log in' }).click();
    await untilText(page.locator('#login-submit'), 'Signing in…');
    release();
    await untilText(page.getByTestId('login-error'), 'The media server is not answering. Try again later.');
    await untilText(page.locator('#login-submit'), 'Log in');
    await page.unroute('**/api/login');
    await page.route('**/api/login', (route) => route.fulfill({ status: 429, headers: { 'Retry-After': '30' }, body: 'too many requests\n' }));
    await page.getByRole('button', { name: 'Log in' }).click();
    await untilText(page.getByTestId('login-error'), 'Too many failed logins. Wait 30 seconds, then try again.');
    await page.unroute('**/api/login');
    await page.route('**/api/login', (route) => route.fulfill({ status: 503, headers: { 'Retry-After': '10' }, body: 'media server busy\n' }));
    await page.getByRole('button', { name: 'Log in' }).click();
    await untilText(page.getByTestId('login-error'), 'The media server is busy. Try again in a few seconds.');
  }));

test('axe-core finds nothing on the page with a batch, on a touch screen the targets are 44 px', { timeout: 60000, skip }, async () => {
  const axe = readFileSync(path.join(root, 'tests', 'e2e', 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');
  for (const touch of [false, true]) {
    await withContext(env, `axe-${touch ? 'touch' : 'desk'}`, async (context) => {
      const page = await context.newPage();
      await logIn(page, env);
      const paths = await files({ 'axe/one.jpg': 1000, 'axe/two.jpg': 1000, 'axe/three.jpg': 1000, 'axe/four.jpg': 1000 });
      await page.getByLabel('Choose files').setInputFiles(paths);
      await item(page, 'four.jpg').waitFor();
      await page.addScriptTag({ content: axe });
      const result = await page.evaluate(async () => window.axe.run(document, { resultTypes: ['violations'] }));
      assert.deepEqual(result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`), []);
      if (touch) {
        const small = await page.evaluate(() => [...document.querySelectorAll('button, .button, input:not([type=file]), summary')]
          .filter((el) => el.offsetParent !== null && !el.closest('.visually-hidden'))
          .map((el) => ({ el: el.outerHTML.slice(0, 80), r: el.getBoundingClientRect() }))
          .filter(({ r }) => r.width < 44 || r.height < 44).map(({ el }) => el));
        assert.deepEqual(small, []);
      }
    }, touch ? { viewport: { width: 400, height: 800 }, hasTouch: true } : undefined);
  }
});

test('the README picture: a batch in progress', { timeout: 60000, skip }, async () => {
  if (process.env.UPDATE_SCREENSHOT !== '1' && await exists(screenshot)) return;
  await withContext(env, 'screenshot', async (context) => {
    const page = await context.newPage();
    await logIn(page, env);
    await fs.mkdir(path.join(env.userRoot, 'Holidays', '2024'), { recursive: true });
    for (const n of ['2024.07.12.Arrival.jpg', '2024.07.13.Old_town.jpg']) await fs.writeFile(path.join(env.userRoot, 'Holidays', '2024', n), randomBytes(2 * MiB));
    await page.goto(`${env.server.url}/#/Holidays/2024`);
    await entry(page, '2024.07.12.Arrival.jpg').waitFor();
    const shots = {};
    for (let i = 1; i <= 8; i++) shots[`shot/IMG_20${i}.JPG`] = Buffer.concat([jpeg({ original: `2024:07:${String(13 + (i % 3)).padStart(2, '0')} 10:00:00` }), randomBytes(MiB)]);
    await page.getByLabel('Choose files').setInputFiles(await files(shots));
    await page.getByTestId('batch-desc').fill('Summer at the lake');
    await throttle(page, 700);
    await page.getByTestId('upload-all').click();
    await untilText(page.getByTestId('batch-text'), /^[2-4] of 8 files/, 30000);
    await untilText(page.getByTestId('library-count'), /^[4-6] entries$/, 30000);
    await page.screenshot({ path: screenshot, fullPage: true });
  });
});
