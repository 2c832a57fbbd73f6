#!/usr/bin/env node
// Measures the page with a big folder in Chromium and prints the figures (not a test):
//   1. from the arrival of a 5,000-entry listing to the rows drawn,
//   2. from confirming a rename, and a delete, to the list showing it,
//   3. the longest task on the page's main thread while 40 uploads finish into the
//      folder that is open.
// Needs build/vandrel with the page in it (web/build.sh first), tests/e2e/install.sh
// (playwright-core) and Chromium (VANDREL_CHROMIUM or chromium on PATH).
//   node bench/web_bigfolder.mjs [--entries 5000] [--runs 5] [--uploads 40]
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { findChromium, launch } from '../tests/e2e/lib/browser.js';
import { startServer, startStandin } from '../tests/e2e/lib/harness.js';

const { values: opt } = parseArgs({
  options: { entries: { type: 'string', default: '5000' }, runs: { type: 'string', default: '5' }, uploads: { type: 'string', default: '40' } },
});
const entries = Number(opt.entries);
const runs = Number(opt.runs);
const uploads = Number(opt.uploads);

const chromium = findChromium();
if (!chromium) {
  console.error('no Chromium found (set VANDREL_CHROMIUM or put chromium on PATH)');
  process.exit(1);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (ms) => `${ms.toFixed(1)} ms`;

const standin = await startStandin();
const server = await startServer({ jellyfinUrl: standin.url });
const browser = await launch(chromium);
const work = await fs.mkdtemp(path.join(os.tmpdir(), 'vandrel-bench-web-'));
const rows = [];
try {
  const userRoot = path.join(server.media, 'photos', 'alice');
  const big = path.join(userRoot, 'Big');
  await fs.mkdir(big, { recursive: true });
  const names = Array.from({ length: entries }, (_, i) => `2024.01.01.photo_${String(i).padStart(5, '0')}.jpg`);
  for (let i = 0; i < names.length; i += 500) {
    await Promise.all(names.slice(i, i + 500).map((n) => fs.writeFile(path.join(big, n), 'x'.repeat(i % 997))));
  }
  await fs.mkdir(path.join(userRoot, 'Small'), { recursive: true });

  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  await page.goto(`${server.url}/`);
  await page.getByLabel('User name').fill('alice');
  await page.getByLabel('Password').fill('secret');
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.getByTestId('whoami-name').waitFor();

  // 1. Listing arrival to rows drawn: the page marks "vandrel:list-rendered" after drawing.
  const listTimes = [];
  for (let r = 0; r < runs; r++) {
    await page.evaluate(() => { location.hash = '#/Small'; });
    await page.waitForFunction(() => document.querySelector('[aria-current=page]')?.textContent === 'Small');
    await page.evaluate(() => { performance.clearMarks(); performance.clearResourceTimings(); location.hash = '#/Big'; });
    await page.locator('[data-testid="library-entry"]').first().waitFor();
    await page.waitForFunction((n) => document.querySelector('[data-testid="library-count"]')?.textContent === `${n} entries`, entries);
    const ms = await page.evaluate(() => {
      const res = performance.getEntriesByType('resource').filter((e) => e.name.includes('api/list?path=Big')).at(-1);
      const mark = performance.getEntriesByName('vandrel:list-rendered').at(-1);
      return mark.startTime - res.responseEnd;
    });
    listTimes.push(ms);
  }
  const dom = await page.evaluate(() => document.getElementsByTagName('*').length);
  rows.push([`${entries} entries: listing arrived -> drawn`, fmt(median(listTimes)), fmt(Math.max(...listTimes)), '< 300 ms']);
  rows.push([`${entries} entries: elements in the page`, String(dom), '', 'small']);

  // 2. Rename and delete: from the confirming click to the list showing the change.
  /** Clicks the dialog's confirm button and waits for `done` to hold in the page. */
  const timed = (doneFn, arg) => page.evaluate(async ([done, a]) => {
    const check = new Function('a', `return (${done})(a)`);
    const t0 = performance.now();
    document.querySelector('[data-testid="dialog-confirm"]').click();
    while (!check(a)) await new Promise((r) => requestAnimationFrame(r));
    return performance.now() - t0;
  }, [doneFn.toString(), arg]);
  const renameTimes = [];
  const deleteTimes = [];
  const renameServer = [];
  const deleteServer = [];
  for (let r = 0; r < runs; r++) {
    const from = names[r * 3 + 1];
    const to = from.replace('.jpg', 'b.jpg');
    await page.locator(`[data-testid="library-entry"][data-name="${from}"] [data-testid="entry-rename"]`).click();
    await page.getByLabel('New name').fill(to);
    await page.evaluate(() => performance.clearResourceTimings());
    renameTimes.push(await timed((n) => !!document.querySelector(`[data-testid="library-entry"][data-name="${n}"]`), to));
    renameServer.push(await page.evaluate(() => performance.getEntriesByType('resource').find((e) => e.name.includes('api/rename'))?.duration ?? 0));
    await page.waitForTimeout(300);
    await page.locator(`[data-testid="library-entry"][data-name="${to}"] [data-testid="entry-delete"]`).click();
    await page.getByTestId('dialog-confirm').waitFor();
    await page.evaluate(() => performance.clearResourceTimings());
    deleteTimes.push(await timed((n) => !document.querySelector(`[data-testid="library-entry"][data-name="${n}"]`), to));
    deleteServer.push(await page.evaluate(() => performance.getEntriesByType('resource').find((e) => e.name.includes('api/file'))?.duration ?? 0));
    await page.waitForTimeout(300);
  }
  rows.push(['rename: confirm -> row shown', fmt(median(renameTimes)), fmt(Math.max(...renameTimes)), '< 200 ms']);
  rows.push(['  of it the server\'s answer', fmt(median(renameServer)), fmt(Math.max(...renameServer)), '']);
  rows.push(['delete: confirm -> row gone', fmt(median(deleteTimes)), fmt(Math.max(...deleteTimes)), '< 200 ms']);
  rows.push(['  of it the server\'s answer', fmt(median(deleteServer)), fmt(Math.max(...deleteServer)), '']);

  // 3. Uploads finishing into the open folder: the longest main-thread task meanwhile.
  const files = [];
  for (let i = 0; i < uploads; i++) {
    const f = path.join(work, `up_${String(i).padStart(3, '0')}.jpg`);
    await fs.writeFile(f, Buffer.alloc(64 * 1024, i));
    files.push(f);
  }
  await page.evaluate(() => {
    window.__long = [];
    new PerformanceObserver((list) => { for (const e of list.getEntries()) window.__long.push([e.startTime, e.duration]); })
      .observe({ type: 'longtask', buffered: false });
  });
  await page.getByLabel('Choose files').setInputFiles(files);
  await page.getByTestId('batch-desc').fill('Bench');
  const t0 = Date.now();
  await page.evaluate(() => { window.__t0 = performance.now(); });
  await page.getByTestId('upload-all').click();
  await page.waitForFunction((n) => document.querySelector('[data-testid="batch-summary"]')?.textContent?.startsWith(`${n} saved`), uploads, { timeout: 120000 });
  await page.waitForFunction((n) => document.querySelector('[data-testid="library-count"]')?.textContent === `${n} entries`, entries - runs + uploads, { timeout: 30000 });
  const wall = Date.now() - t0;
  const [adding, finishing] = await page.evaluate(() => [
    window.__long.filter(([t]) => t < window.__t0).map(([, d]) => d),
    window.__long.filter(([t]) => t >= window.__t0).map(([, d]) => d)]);
  const longest = (xs) => (xs.length ? fmt(Math.max(...xs)) : '< 50 ms (none)');
  rows.push([`adding ${uploads} files: longest task`, longest(adding), `${adding.length} over 50 ms`, '']);
  rows.push([`${uploads} uploads finishing: longest task`, longest(finishing), `${finishing.length} over 50 ms`, '< 50 ms']);
  rows.push([`${uploads} uploads: start -> all filed and listed`, `${(wall / 1000).toFixed(1)} s`, '', '']);
  await context.close();
} finally {
  await browser.close();
  await server.stop();
  await standin.stop();
  await fs.rm(work, { recursive: true, force: true });
}

const widths = [0, 1, 2, 3].map((i) => Math.max(...[['measure', 'median', 'max / note', 'goal'], ...rows].map((r) => r[i].length)));
const line = (r) => r.map((c, i) => c.padEnd(widths[i])).join('  ').trimEnd();
console.log(`page with a big folder, Chromium, ${runs} runs`);
console.log(line(['measure', 'median', 'max / note', 'goal']));
console.log(widths.map((w) => '-'.repeat(w)).join('  '));
for (const r of rows) console.log(line(r));
