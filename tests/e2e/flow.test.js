// The page as a quick user meets it, in Chromium against the real server on a throttled
// network: a folder of photos dropped and sent at once (each named by the day it was
// taken), the same folder dropped again after a logout mid-batch (nothing filed twice),
// batch fields that rows follow until edited, many library files changed in one step,
// and the phone layout.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { jpeg } from '../../web/test/samples.js';
import { entry, item, logIn, serverReadsDates, setUp, skip, throttle, untilText, withContext } from './lib/page.js';

let env;
let work;
/** Why the capture-date cases cannot run on this server, or false. */
let noServerDates = false;

/** A photo as a camera writes it: EXIF with DateTimeOriginal, then picture bytes of its own. */
const photo = (taken, n, size = 40 * 1024) => {
  const head = Buffer.from(jpeg({ original: taken }));
  const body = Buffer.alloc(size);
  for (let i = 0; i < size; i++) body[i] = (i * 31 + n * 17) & 255;
  return Buffer.concat([head, body]);
};

before(async () => {
  if (skip) return;
  work = await fs.mkdtemp(path.join(os.tmpdir(), 'vandrel-e2e-flow-'));
  env = await setUp();
  noServerDates = await serverReadsDates(env, photo('2011:04:05 10:00:00', 0, 10), '2011.04.05.');
});

after(async () => {
  await env?.stop();
  if (work) await fs.rm(work, { recursive: true, force: true });
});

/** Writes a folder of photos taken on the given days; the files' own times are all today. */
async function photoFolder(name, days) {
  const dir = path.join(work, name);
  await fs.mkdir(dir, { recursive: true });
  const names = [];
  for (const [i, day] of days.entries()) {
    const n = `IMG_${String(i + 1).padStart(4, '0')}.JPG`;
    await fs.writeFile(path.join(dir, n), photo(`${day.replaceAll('-', ':')} 12:00:00`, i));
    names.push(n);
  }
  return { dir, names };
}

/** Drops a folder on the drop zone as the desktop does. */
async function dropFolder(page, dir) {
  const box = await page.getByTestId('drop-zone').boundingBox();
  const cdp = await page.context().newCDPSession(page);
  const data = { items: [], files: [dir], dragOperationsMask: 1 };
  for (const type of ['dragEnter', 'dragOver', 'drop']) {
    await cdp.send('Input.dispatchDragEvent', { type, x: box.x + box.width / 2, y: box.y + box.height / 2, data });
  }
}

const filesIn = async (dir) => (await fs.readdir(dir).catch(() => [])).sort();

test('quick: a dropped folder sent at once is named by the day each photo was taken', { timeout: 90000, skip }, async (t) => {
  if (noServerDates) return t.skip(noServerDates);
  await withContext(env, 'flow-quick', async (context) => {
    const page = await context.newPage();
    await logIn(page, env);
    const days = ['2019-06-30', '2019-07-01', '2020-02-29', '2018-12-24', '2021-05-20', '2019-06-30', '2017-01-02', '2016-08-15'];
    const { dir } = await photoFolder('Quick', days);
    await throttle(page, 200);
    // Before the page has read a single date: the batch's fields typed and Upload all at once.
    await page.getByTestId('batch-desc').fill('Holiday Crete');
    await dropFolder(page, dir);
    // As soon as the rows are there.
    await item(page, 'IMG_0008.JPG').waitFor();
    await page.getByTestId('upload-all').click();
    await untilText(page.getByTestId('batch-summary'), /^8 saved$/, 60000);
    const want = days.map((d) => `${d.replaceAll('-', '.')}.Holiday_Crete`);
    const got = (await filesIn(path.join(env.userRoot, 'Quick'))).map((n) => n.replace(/(_\d+)?\.jpg$/, ''));
    assert.deepEqual(got.sort(), want.sort());
    await untilText(item(page, 'IMG_0003.JPG').getByTestId('final-name'), 'Quick/2020.02.29.Holiday_Crete.jpg');
    await untilText(item(page, 'IMG_0003.JPG').getByTestId('date-source'), 'read from the file by the server');
  });
});

test('files without a date in them are counted in the summary', { timeout: 60000, skip }, async (t) => {
  if (noServerDates) return t.skip(noServerDates);
  await withContext(env, 'flow-undated', async (context) => {
    const page = await context.newPage();
    await logIn(page, env);
    const dir = path.join(work, 'Undated');
    await fs.mkdir(dir, { recursive: true });
    const mtime = new Date(2015, 2, 3, 12);
    for (const n of ['a.bin', 'b.bin', 'c.bin']) {
      await fs.writeFile(path.join(dir, n), `no date in ${n}`);
      await fs.utimes(path.join(dir, n), mtime, mtime);
    }
    await fs.writeFile(path.join(dir, 'd.jpg'), photo('2012:10:11 09:00:00', 9));
    await page.getByTestId('batch-desc').fill('Mixed');
    await dropFolder(page, dir);
    await item(page, 'd.jpg').waitFor();
    await page.getByTestId('upload-all').click();
    await untilText(page.getByTestId('batch-summary'), '4 saved. 3 files had no date in them: named by their file date', 30000);
    assert.deepEqual(await filesIn(path.join(env.userRoot, 'Undated')),
      ['2012.10.11.Mixed.jpg', '2015.03.03.Mixed.bin', '2015.03.03.Mixed_2.bin', '2015.03.03.Mixed_3.bin']);
  });
});

test('dropping the same folder again after a logout mid-batch files nothing twice', { timeout: 120000, skip }, () =>
  withContext(env, 'flow-redrop', async (context) => {
    const page = await context.newPage();
    await logIn(page, env);
    const days = Array.from({ length: 12 }, (_, i) => `2019-07-${String(i + 1).padStart(2, '0')}`);
    const { dir, names } = await photoFolder('Again', days);
    // Two of them byte for byte the same under another name, as a copy made by hand.
    await fs.copyFile(path.join(dir, names[2]), path.join(dir, 'IMG_0003 (1).JPG'));
    await page.getByTestId('batch-date').fill('2019-07-01');
    await page.getByTestId('batch-desc').fill('Again');
    await dropFolder(page, dir);
    // In the order of their names, the copy comes first: the later one is left out.
    await untilText(item(page, 'IMG_0003.JPG').getByTestId('upload-warning'), /same bytes as IMG_0003 \(1\)\.JPG above/);
    await untilText(item(page, 'IMG_0003.JPG').getByTestId('upload-status'), 'Identical to IMG_0003 (1).JPG above: left out.');
    const cdp = await throttle(page, 60);
    await page.getByTestId('upload-all').click();
    await untilText(page.getByTestId('batch-text'), /^[2-9] of 12 files/, 60000);
    await page.getByRole('button', { name: 'Log out' }).click();
    await page.getByRole('dialog').getByTestId('dialog-confirm').click();
    await page.getByLabel('User name').waitFor();
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
    const before = await filesIn(path.join(env.userRoot, 'Again'));
    assert.ok(before.length >= 2 && before.length < 12, `${before.length} filed before the logout`);

    await page.getByLabel('User name').fill('alice');
    await page.getByLabel('Password').fill('secret');
    await page.getByRole('button', { name: 'Log in' }).click();
    await untilText(page.getByTestId('whoami-name'), 'alice');
    await page.getByTestId('batch-date').fill('2019-07-01');
    await page.getByTestId('batch-desc').fill('Again');
    await dropFolder(page, dir);
    await item(page, 'IMG_0012.JPG').waitFor();
    await untilText(item(page, names[0]).getByTestId('upload-status'), /^Already saved as Again\/2019\.07\.01\.Again(_\d+)?\.jpg: left out\.$/);
    await page.getByTestId('upload-all').click();
    await untilText(page.getByTestId('batch-summary'), /^\d+ saved, \d+ skipped \(saved before or the same as another file\)$/, 60000);
    const filed = await filesIn(path.join(env.userRoot, 'Again'));
    const rows = await page.getByTestId('upload-item').evaluateAll((els) => els.map((e) => `${e.dataset.fileName}: ${e.querySelector('[data-testid=upload-status]').textContent}`));
    assert.equal(filed.length, 12, `twelve photos, each once: ${filed}; ${before.length} before; ${rows.join('; ')}`);
  }));

test('a file the browser forgot, sent again, is the server\'s "already in library"', { timeout: 60000, skip }, async (t) => {
  if (noServerDates) return t.skip(noServerDates);
  await withContext(env, 'flow-known', async (context) => {
    const page = await context.newPage();
    await logIn(page, env);
    const { dir } = await photoFolder('Known', ['2019-06-30']);
    await page.getByTestId('batch-desc').fill('Known');
    for (const round of [1, 2]) {
      await dropFolder(page, dir);
      await item(page, 'IMG_0001.JPG').last().waitFor();
      await page.getByTestId('upload-all').click();
      if (round === 1) {
        await untilText(page.getByTestId('batch-summary'), '1 saved');
        await page.getByTestId('clear-finished').click();
        // Another browser, or this one with its storage cleared: cleared once the page has
        // gone (it writes what it remembers as it goes), from a page of the same origin
        // that is not the app.
        await page.goto(`${env.server.url}/no-such-page`);
        await page.evaluate(() => localStorage.clear());
        await page.goto(`${env.server.url}/`);
        await page.getByTestId('whoami-name').waitFor();
        await page.getByTestId('batch-desc').fill('Known');
      }
    }
    await untilText(item(page, 'IMG_0001.JPG').getByTestId('upload-status'), 'Already in your library as Known/2019.06.30.Known.jpg: not saved again');
    await untilText(page.getByTestId('batch-summary'), '0 saved, 1 already in your library');
    assert.deepEqual(await filesIn(path.join(env.userRoot, 'Known')), ['2019.06.30.Known.jpg']);
  });
});

test('rows follow the batch fields as they are typed; an edited row keeps its own', { timeout: 60000, skip }, () =>
  withContext(env, 'flow-follow', async (context) => {
    const page = await context.newPage();
    await logIn(page, env);
    const { dir } = await photoFolder('Follow', ['2019-06-30', '2019-07-01', '2019-07-02']);
    await dropFolder(page, dir);
    await item(page, 'IMG_0003.JPG').waitFor();
    await untilText(item(page, 'IMG_0001.JPG').getByTestId('final-name'), 'Follow/2019.06.30.IMG_0001.jpg');
    await page.getByTestId('batch-desc').fill('Crete');
    await page.getByTestId('batch-subdir').fill('Holidays');
    for (const [n, d] of [['IMG_0001.JPG', '2019.06.30'], ['IMG_0002.JPG', '2019.07.01'], ['IMG_0003.JPG', '2019.07.02']]) {
      await untilText(item(page, n).getByTestId('final-name'), `Holidays/Follow/${d}.Crete.jpg`);
    }
    // One row edited: it keeps its description and says so; the others follow on.
    await item(page, 'IMG_0002.JPG').getByTestId('upload-details').evaluate((d) => { d.open = true; });
    await item(page, 'IMG_0002.JPG').getByLabel('Description').fill('Harbour');
    await untilText(item(page, 'IMG_0002.JPG').getByTestId('upload-edited'), 'Keeps its own description');
    await page.getByTestId('batch-desc').fill('Crete 2019');
    await page.getByTestId('batch-date').fill('2019-08-01');
    await untilText(item(page, 'IMG_0001.JPG').getByTestId('final-name'), 'Holidays/Follow/2019.08.01.Crete_2019.jpg');
    await untilText(item(page, 'IMG_0002.JPG').getByTestId('final-name'), 'Holidays/Follow/2019.08.01.Harbour.jpg');
    // Selected, it gives up its own and follows again; edited once more, it keeps its own.
    await item(page, 'IMG_0002.JPG').getByTestId('upload-select').check();
    await untilText(page.getByTestId('batch-apply'), "Use the batch's fields for 1 selected");
    await page.getByTestId('batch-apply').click();
    await untilText(item(page, 'IMG_0002.JPG').getByTestId('final-name'), /^Holidays\/Follow\/2019\.08\.01\.Crete_2019_\d\.jpg$/);
    assert.equal(await item(page, 'IMG_0002.JPG').getByTestId('upload-edited').isVisible(), false);
    await item(page, 'IMG_0002.JPG').getByLabel('Description').fill('Harbour');
    await untilText(item(page, 'IMG_0002.JPG').getByTestId('final-name'), 'Holidays/Follow/2019.08.01.Harbour.jpg');
    // Back to each file's own date.
    await page.getByTestId('batch-date').fill('');
    await untilText(item(page, 'IMG_0003.JPG').getByTestId('final-name'), 'Holidays/Follow/2019.07.02.Crete_2019.jpg');
    await page.getByTestId('upload-all').click();
    await untilText(page.getByTestId('batch-summary'), /^3 saved/, 30000);
    const filed = await filesIn(path.join(env.userRoot, 'Holidays', 'Follow'));
    if (noServerDates) {
      // The date each photo was taken is the server's to read; what the rows followed is checked here.
      assert.deepEqual(filed.map((n) => n.slice(11).replace(/_2\.jpg$/, '.jpg')).sort(), ['Crete_2019.jpg', 'Crete_2019.jpg', 'Harbour.jpg']);
    } else {
      assert.deepEqual(filed, ['2019.06.30.Crete_2019.jpg', '2019.07.01.Harbour.jpg', '2019.07.02.Crete_2019.jpg']);
    }
  }));

test('a name the media server would skip is warned about before sending', { timeout: 30000, skip }, () =>
  withContext(env, 'flow-scanner', async (context) => {
    const page = await context.newPage();
    await logIn(page, env);
    const { dir } = await photoFolder('Scan', ['2019-06-30']);
    await dropFolder(page, dir);
    await item(page, 'IMG_0001.JPG').waitFor();
    await page.getByTestId('batch-desc').fill('sample');
    await untilText(item(page, 'IMG_0001.JPG').getByTestId('upload-warning'), /scanner skips this name .*"\.sample\.jpg"/);
    await page.getByTestId('batch-desc').fill('Beach');
    await page.getByTestId('batch-subdir').fill('Trip/Subs');
    await untilText(item(page, 'IMG_0001.JPG').getByTestId('upload-warning'), /scanner skips this name \(a folder named "Subs" is left out\)/);
    await page.getByTestId('batch-subdir').fill('Trip');
    await untilText(item(page, 'IMG_0001.JPG').getByTestId('final-name'), /^Trip\/Scan\//);
    assert.equal(await item(page, 'IMG_0001.JPG').getByTestId('upload-warning').isVisible(), false);
  }));

test('the library: select with click, shift-click or all, then one new date or description, or delete', { timeout: 60000, skip }, () =>
  withContext(env, 'flow-library', async (context) => {
    const dir = path.join(env.userRoot, 'Fix');
    await fs.mkdir(dir, { recursive: true });
    const names = ['2024.01.01.Crete.jpg', '2024.01.01.Crete_2.jpg', '2024.01.01.Crete_3.jpg', '2024.01.01.Crete_4.jpg', '2024.01.02.Other.jpg', 'IMG_0009.JPG'];
    for (const n of names) await fs.writeFile(path.join(dir, n), n);
    await fs.writeFile(path.join(dir, '2023.07.14.Crete.jpg'), 'already there');
    const page = await context.newPage();
    await logIn(page, env);
    await throttle(page, 200);
    await page.goto(`${env.server.url}/#/Fix`);
    await entry(page, names[0]).waitFor();
    // Click the first, shift-click the fourth: four selected.
    await entry(page, names[0]).getByTestId('entry-select').click();
    await entry(page, names[3]).getByTestId('entry-select').click({ modifiers: ['Shift'] });
    await untilText(page.getByTestId('library-selected'), '4 files selected');
    await page.getByTestId('library-set-date').click();
    const dialog = page.getByRole('dialog');
    await dialog.getByLabel('Date (YYYY-MM-DD)').fill('2023-02-30');
    await dialog.getByTestId('dialog-confirm').click();
    await untilText(dialog.getByTestId('dialog-error'), 'That date does not exist.');
    await dialog.getByLabel('Date (YYYY-MM-DD)').fill('2023-07-14');
    await dialog.getByTestId('dialog-confirm').click();
    await untilText(page.getByTestId('library-outcomes'), /2024\.01\.01\.Crete_4\.jpg → 2023\.07\.14\.Crete_5\.jpg/);
    const outcomes = await page.getByTestId('library-outcome').allTextContents();
    assert.deepEqual(outcomes.sort(), [
      '2024.01.01.Crete.jpg → 2023.07.14.Crete_2.jpg', '2024.01.01.Crete_2.jpg → 2023.07.14.Crete_3.jpg',
      '2024.01.01.Crete_3.jpg → 2023.07.14.Crete_4.jpg', '2024.01.01.Crete_4.jpg → 2023.07.14.Crete_5.jpg',
    ]);
    assert.deepEqual(await filesIn(dir), ['2023.07.14.Crete.jpg', '2023.07.14.Crete_2.jpg', '2023.07.14.Crete_3.jpg',
      '2023.07.14.Crete_4.jpg', '2023.07.14.Crete_5.jpg', '2024.01.02.Other.jpg', 'IMG_0009.JPG']);
    assert.equal(await fs.readFile(path.join(dir, '2023.07.14.Crete.jpg'), 'utf8'), 'already there', 'nothing replaced');

    // A description for two: a filed name keeps its date; a camera name takes its file date.
    await entry(page, '2024.01.02.Other.jpg').getByTestId('entry-select').click();
    await entry(page, 'IMG_0009.JPG').getByTestId('entry-select').click();
    await untilText(page.getByTestId('library-selected'), '2 files selected');
    await page.getByTestId('library-set-desc').click();
    await dialog.getByLabel('Description').fill('Día de playa');
    await dialog.getByTestId('dialog-confirm').click();
    await untilText(page.getByTestId('library-outcomes'), /IMG_0009\.JPG → \d{4}\.\d{2}\.\d{2}\.Dia_de_playa\.jpg/);
    await entry(page, '2024.01.02.Dia_de_playa.jpg').waitFor();

    // Select all in the folder, then delete them in one step.
    await page.getByTestId('library-select-all').click();
    await untilText(page.getByTestId('library-selected'), '7 files selected');
    await page.getByTestId('library-delete-selected').click();
    await dialog.getByTestId('dialog-confirm').click();
    await untilText(page.getByTestId('library-message'), 'This folder is empty.');
    assert.equal((await page.getByTestId('library-outcome').allTextContents()).filter((s) => s.endsWith(': deleted')).length, 7);
    assert.deepEqual(await filesIn(dir), []);
  }));

test('a phone: the header stays in view after login; the drop zone says tap', { timeout: 30000, skip }, () =>
  withContext(env, 'flow-phone', async (context) => {
    const page = await context.newPage();
    await logIn(page, env);
    assert.equal(await page.getByTestId('logout').isVisible(), true);
    const box = await page.getByTestId('logout').boundingBox();
    assert.ok(box && box.y >= 0 && box.y + box.height <= 844, `Log out at ${JSON.stringify(box)}`);
    assert.equal(await page.evaluate(() => window.scrollY), 0);
    await untilText(page.getByTestId('drop-hint'), /^(Drag files or folders here, paste files, or)?Tap to choose files or a folder$/);
    assert.equal(await page.getByText('Tap to choose files or a folder').isVisible(), true);
    assert.equal(await page.getByText('Drag files or folders here').isVisible(), false);
  }, { viewport: { width: 390, height: 844 }, hasTouch: true }));
