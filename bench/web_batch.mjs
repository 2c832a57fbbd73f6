#!/usr/bin/env node
// The page with a real batch: the page compiled into the binary, driven in headless Chromium
// against the real server on loopback (with the stand-in media server), its upload held to a
// link's speed and round trip by the DevTools protocol. Prints the figures; not a test, it
// asserts nothing (a pass whose files are not all saved is reported as such).
//   A  300 files as a phone's camera leaves them (most 2-6 MiB photos, a few ~50 MiB
//      videos, some under 100 KiB), at 20 Mbit/s with 60 ms round trip and at 200 Mbit/s
//      with 5 ms;
//   B  300 files of 100 KiB at 20 Mbit/s with 60 ms;
//   L  a list of 800 files of 50-150 KiB at 200 Mbit/s with 5 ms: the page's peak heap and
//      longest task with many rows.
// For each: the time from the click on "Upload all" to the first file sent and to the last
// "Saved as", the link's own limit (the bytes at its bandwidth plus one round trip),
// limit/wall, the peak JS heap, the longest task from the click on (Long Tasks API: only tasks
// over 50 ms are seen), the click's own task, and the longest task while the files were added.
// The files are random bytes made once per invocation from a seed, so runs are comparable.
//   node bench/web_batch.mjs [--binary PATH] [--quick] [--only a20,a200,b,list] [--json FILE]
//                            [--seed N] [--same-size] [--profile] [--frames]
// --profile: the page's JavaScript is sampled while the files are added and while they are
// sent, and the functions that took the most of it are printed (the sampling slows the page).
// --frames: the longest animation frames, with the scripts that ran in them and their time of
// style and layout (where a long task's time goes).
// --trace FILE: a Chromium trace of the pass (the last one given), for chrome://tracing or
// tools/longtasks.py.
// Needs the pinned packages of bench/ (npm ci there, or bench/run --only page) and Chromium
// (VANDREL_CHROMIUM or chromium on PATH).
import { createCipheriv, createHash } from 'node:crypto';
import { accessSync, constants, existsSync } from 'node:fs';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.dirname(here);
const KiB = 1024;
const MiB = 1024 * KiB;

const { values: opt } = parseArgs({
  options: {
    binary: { type: 'string' },
    quick: { type: 'boolean', default: false },
    only: { type: 'string', default: 'a20,a200,b,list' },
    json: { type: 'string' },
    seed: { type: 'string', default: '1' },
    'same-size': { type: 'boolean', default: false },
    profile: { type: 'boolean', default: false },
    frames: { type: 'boolean', default: false },
    trace: { type: 'string' },
  },
});

// The release build that bench/run makes, else the ordinary one.
const binary = path.resolve(opt.binary ?? [path.join(root, 'build-release', 'vandrel'), path.join(root, 'build', 'vandrel')]
  .find((b) => existsSync(b)) ?? path.join(root, 'build', 'vandrel'));
if (!existsSync(binary)) {
  console.error(`no server binary at ${binary} (build it, or give --binary)`);
  process.exit(1);
}
// The harness reads the binary's path when it is loaded.
process.env.VANDREL_BIN = binary;
const { startServer, startStandin } = await import('../tests/e2e/lib/harness.js');

/** VANDREL_CHROMIUM, else chromium or chromium-browser on PATH. */
function findChromium() {
  if (process.env.VANDREL_CHROMIUM) return process.env.VANDREL_CHROMIUM;
  for (const dir of (process.env.PATH ?? '').split(path.delimiter).filter(Boolean)) {
    for (const name of ['chromium', 'chromium-browser']) {
      try {
        accessSync(path.join(dir, name), constants.X_OK);
        return path.join(dir, name);
      } catch {
        // not here
      }
    }
  }
  return null;
}
const chromiumPath = findChromium();
if (!chromiumPath) {
  console.error('no Chromium found (set VANDREL_CHROMIUM or put chromium on PATH)');
  process.exit(1);
}

// ---------------------------------------------------------------- the batches

/** A small seeded generator (mulberry32): the same sizes and order on every run. */
function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const between = (rnd, lo, hi) => Math.floor(lo + rnd() * (hi - lo));
const pad = (n, w) => String(n).padStart(w, '0');

/** A camera roll: most photos of 2-6 MiB, one video of ~50 MiB in 75 files, 13 % under 100 KiB
 * (pictures from a messenger, screenshots), in the order they were taken.
 * @returns {{name: string, size: number}[]} */
function cameraRoll(n, rnd) {
  const videos = Math.max(1, Math.round(n / 75));
  const small = Math.max(1, Math.round(n * 0.13));
  const kinds = [...Array(videos).fill('video'), ...Array(small).fill('small'), ...Array(n - videos - small).fill('photo')];
  // Shuffled (Fisher-Yates), so the videos and small files fall among the photos.
  for (let i = kinds.length - 1; i > 0; i--) {
    const j = Math.floor(rnd() * (i + 1));
    [kinds[i], kinds[j]] = [kinds[j], kinds[i]];
  }
  return kinds.map((kind, i) => {
    const clock = `${pad(8 + Math.floor(i / 60), 2)}${pad(i % 60, 2)}${pad(between(rnd, 0, 60), 2)}`;
    if (kind === 'video') return { name: `VID_20240714_${clock}.mp4`, size: between(rnd, 45 * MiB, 55 * MiB) };
    if (kind === 'small') {
      return i % 2 ? { name: `IMG-20240714-WA${pad(i, 4)}.jpg`, size: between(rnd, 20 * KiB, 100 * KiB) }
        : { name: `Screenshot_20240714-${clock}.png`, size: between(rnd, 40 * KiB, 100 * KiB) };
    }
    return { name: `IMG_20240714_${clock}.jpg`, size: between(rnd, 2 * MiB, 6 * MiB) };
  });
}

const batches = {
  A: (n, rnd) => cameraRoll(n, rnd),
  // 100 KiB each, a byte apart: files of one size are compared byte by byte before a batch
  // starts, which --same-size shows apart.
  B: (n) => Array.from({ length: n }, (_, i) => ({ name: `Screenshot_${pad(i + 1, 4)}.png`, size: 100 * KiB + (opt['same-size'] ? 0 : i) })),
  L: (n, rnd) => Array.from({ length: n }, (_, i) => ({ name: `IMG_${pad(i + 1, 4)}.jpg`, size: between(rnd, 50 * KiB, 150 * KiB) })),
};
const passes = {
  a20: { batch: 'A', files: 300, quick: 30, mbit: 20, rtt: 60, ratioGoal: 0.95 },
  a200: { batch: 'A', files: 300, quick: 30, mbit: 200, rtt: 5, ratioGoal: 0.95 },
  b: { batch: 'B', files: 300, quick: 60, mbit: 20, rtt: 60, ratioGoal: 0.9 },
  list: { batch: 'L', files: 800, quick: 200, mbit: 200, rtt: 5, heapGoal: 64e6 },
};
const taskGoal = 100;
const chosen = opt.only.split(',').map((s) => s.trim()).filter(Boolean);
for (const c of chosen) {
  if (!passes[c]) {
    console.error(`unknown pass ${c} (a20, a200, b, list)`);
    process.exit(2);
  }
}

/** Random bytes from the seed (AES-128-CTR over zeros), so every run sends the same files. */
async function writeSeeded(file, size, label) {
  const key = createHash('sha256').update(`${opt.seed}:${label}`).digest().subarray(0, 16);
  const cipher = createCipheriv('aes-128-ctr', key, Buffer.alloc(16));
  const zeros = Buffer.alloc(MiB);
  const fh = await fs.open(file, 'w');
  try {
    for (let left = size; left > 0; left -= MiB) await fh.write(cipher.update(zeros.subarray(0, Math.min(MiB, left))));
  } finally {
    await fh.close();
  }
}

/** Writes a batch's files into its own folder; they all carry times of one day. */
async function makeBatch(work, batch, n) {
  const dir = path.join(work, `${batch}${n}${opt['same-size'] ? 'same' : ''}`);
  if (existsSync(dir)) return JSON.parse(await fs.readFile(path.join(dir, '.list.json'), 'utf8'));
  await fs.mkdir(dir, { recursive: true });
  const specs = batches[batch](n, random(Number(opt.seed) * 7919 + batch.charCodeAt(0)));
  const start = Date.UTC(2024, 6, 14, 8, 0, 0) / 1000;
  const files = [];
  for (const [i, s] of specs.entries()) {
    const file = path.join(dir, s.name);
    await writeSeeded(file, s.size, `${batch}${n}/${s.name}`);
    await fs.utimes(file, start + i * 37, start + i * 37);
    files.push({ file, size: s.size });
  }
  await fs.writeFile(path.join(dir, '.list.json'), JSON.stringify(files));
  return files;
}

// ---------------------------------------------------------------- one pass

// Put into the page before its own code: long tasks from the start, the time each row becomes
// "Saved as" (or ends otherwise), and the click on "Upload all" with the task that handles it.
const pageProbe = () => {
  const b = { long: [], frames: [], saved: [], failed: [], click: null, firstUpload: 0 };
  window.__bench = b;
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) b.long.push([e.startTime, e.duration]);
  }).observe({ type: 'longtask', buffered: true });
  // Long animation frames, with the scripts that ran in them and the time of style and
  // layout: where a long task's time went (--profile prints them).
  if (PerformanceObserver.supportedEntryTypes?.includes('long-animation-frame')) {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) {
        b.frames.push({
          start: e.startTime, duration: e.duration,
          layout: e.styleAndLayoutStart ? e.startTime + e.duration - e.styleAndLayoutStart : 0,
          scripts: e.scripts.map((x) => ({
            what: `${x.invoker}${x.sourceFunctionName ? ` ${x.sourceFunctionName}` : ''}${x.sourceCharPosition >= 0 ? ` @${x.sourceCharPosition}` : ''}`,
            ms: x.duration, forced: x.forcedStyleAndLayoutDuration })),
        });
      }
    }).observe({ type: 'long-animation-frame', buffered: true });
  }
  addEventListener('click', (ev) => {
    if (!(ev.target instanceof Element) || !ev.target.closest('[data-testid="upload-all"]') || b.click) return;
    b.click = { at: performance.now(), input: ev.timeStamp, next: 0 };
    // A message is taken only once the task handling the click (its microtasks included) ends.
    const ch = new MessageChannel();
    ch.port1.onmessage = () => { b.click.next = performance.now(); };
    ch.port2.postMessage(0);
  }, true);
  addEventListener('DOMContentLoaded', () => {
    const seen = new Set();
    new MutationObserver((records) => {
      for (const r of records) {
        const el = /** @type {HTMLElement} */ (r.target);
        const state = el.dataset.state;
        if (state === 'uploading' && !b.firstUpload) b.firstUpload = performance.now();
        if (seen.has(el) || !['done', 'error', 'not-filed', 'unconfirmed'].includes(state ?? '')) continue;
        seen.add(el);
        const status = el.querySelector('[data-testid="upload-status"]')?.textContent ?? '';
        if (state === 'done' && status.startsWith('Saved as ')) b.saved.push(performance.now());
        else b.failed.push(`${el.dataset.fileName}: ${state}: ${status}`);
      }
    }).observe(document.body, { subtree: true, attributes: true, attributeFilter: ['data-state'] });
  });
};

async function saveTrace(cdp, file) {
  const done = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
  await cdp.send('Tracing.end');
  const { stream } = await done;
  const out = await fs.open(file, 'w');
  try {
    for (;;) {
      const { data, eof, base64Encoded } = await cdp.send('IO.read', { handle: stream, size: 1 << 20 });
      await out.write(base64Encoded ? Buffer.from(data, 'base64') : data);
      if (eof) break;
    }
  } finally {
    await out.close();
    await cdp.send('IO.close', { handle: stream });
  }
}

async function profileStart(cdp) {
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
  await cdp.send('Profiler.start');
}

/** Stops the sampling profiler and prints the functions with the most time of their own. */
async function profileReport(cdp, log, top = 30) {
  const { profile } = await cdp.send('Profiler.stop');
  const self = new Map();
  const dt = (profile.endTime - profile.startTime) / Math.max(1, profile.samples.length) / 1000;
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const counts = new Map();
  for (const id of profile.samples) counts.set(id, (counts.get(id) ?? 0) + 1);
  let busy = 0;
  for (const [id, n] of counts) {
    const f = byId.get(id).callFrame;
    const where = f.url ? `${path.basename(f.url)}:${f.lineNumber + 1}` : '';
    const key = `${f.functionName || '(anonymous)'} ${where}`.trim();
    self.set(key, (self.get(key) ?? 0) + n * dt);
    if (f.functionName !== '(idle)') busy += n * dt;
  }
  log(`  busy ${busy.toFixed(0)} ms of ${((profile.endTime - profile.startTime) / 1000).toFixed(0)} ms sampled`);
  for (const [k, ms] of [...self].filter(([k]) => !k.startsWith('(idle)')).sort((a, b) => b[1] - a[1]).slice(0, top)) {
    log(`  ${ms.toFixed(1).padStart(8)} ms  ${k}`);
  }
}

/** The servers and stand-ins running, ended by their pids on an interruption too. */
const live = new Set();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function runPass(name, p, files, browser, log) {
  const total = files.reduce((s, f) => s + f.size, 0);
  const bytesPerSecond = (p.mbit * 1e6) / 8;
  const limit = total / bytesPerSecond + p.rtt / 1000;
  const standin = await startStandin();
  live.add(standin);
  const server = await startServer({ jellyfinUrl: standin.url });
  live.add(server);
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: 'en-US' });
  let sampling = true;
  let sampler = null;
  try {
    context.setDefaultTimeout(60000);
    await context.addInitScript(pageProbe);
    const page = await context.newPage();
    await page.goto(`${server.url}/`);
    await page.getByLabel('User name').fill('alice');
    await page.getByLabel('Password').fill('secret');
    await page.getByRole('button', { name: 'Log in' }).click();
    await page.getByTestId('whoami-name').waitFor();

    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.emulateNetworkConditions', {
      offline: false, latency: p.rtt, uploadThroughput: bytesPerSecond, downloadThroughput: bytesPerSecond,
    });
    await cdp.send('Performance.enable');
    let peakHeap = 0;
    const sample = async () => {
      const { metrics } = await cdp.send('Performance.getMetrics');
      peakHeap = Math.max(peakHeap, metrics.find((m) => m.name === 'JSHeapUsedSize')?.value ?? 0);
    };
    await sample();
    sampler = (async () => {
      while (sampling) {
        await sample().catch(() => {});
        await sleep(200);
      }
    })();

    if (opt.trace) {
      await cdp.send('Tracing.start', {
        transferMode: 'ReturnAsStream',
        traceConfig: { includedCategories: ['devtools.timeline', 'v8', 'blink', 'toplevel', 'disabled-by-default-devtools.timeline'] },
      });
    }
    // The files are chosen; the rows are there and "Upload all" can be pressed.
    if (opt.profile) await profileStart(cdp);
    const addAt = await page.evaluate(() => performance.now());
    await page.getByLabel('Choose files').setInputFiles(files.map((f) => f.file));
    // Looked at four times a second: a look every frame would be the bench's own work in the
    // page's frames.
    await page.waitForFunction((n) => document.getElementById('upload-queue')?.childElementCount === n
      && !document.querySelector('[data-testid="upload-all"]')?.hasAttribute('disabled'), files.length,
    { timeout: 120000, polling: 250 });
    const heapAdded = peakHeap;
    if (opt.profile) {
      log(`${name}: where the page's time went while the files were added`);
      await profileReport(cdp, log);
      await profileStart(cdp);
    }

    await page.getByTestId('upload-all').click();
    const deadline = Date.now() + (limit * 10 + 300) * 1000;
    let state;
    for (;;) {
      state = await page.evaluate(() => ({ saved: window.__bench.saved.length, failed: window.__bench.failed }));
      if (state.saved + state.failed.length >= files.length || Date.now() > deadline) break;
      await sleep(500);
    }
    sampling = false;
    await sampler;
    await sample();
    if (opt.profile) {
      log(`${name}: where the page's time went while the files were sent`);
      await profileReport(cdp, log);
    }
    const b = await page.evaluate(() => window.__bench);
    if (opt.trace) await saveTrace(cdp, opt.trace);
    if (opt.frames) {
      log(`${name}: the longest frames (ms from the click; style and layout at each frame's end, scripts)`);
      for (const f of [...b.frames].sort((x, y) => y.duration - x.duration).slice(0, 8)) {
        const scripts = f.scripts.filter((x) => x.ms >= 5).map((x) => `${x.what} ${x.ms.toFixed(0)}${x.forced >= 5 ? ` (forced layout ${x.forced.toFixed(0)})` : ''}`);
        const all = f.scripts.reduce((t, x) => t + x.ms, 0);
        log(`  at ${(f.start - (b.click?.at ?? 0)).toFixed(0).padStart(7)}: ${f.duration.toFixed(0)} ms, layout ${f.layout.toFixed(0)}, `
          + `scripts ${all.toFixed(0)} in ${f.scripts.length}; ${scripts.join('; ') || 'none over 5 ms'}`);
      }
    }
    const clickAt = b.click?.at ?? 0;
    const last = b.saved.length ? Math.max(...b.saved) : NaN;
    const wall = (last - clickAt) / 1000;
    const longest = (xs) => (xs.length ? Math.max(...xs.map(([, d]) => d)) : 0);
    const result = {
      pass: name, batch: p.batch, files: files.length, bytes: total, mbit: p.mbit, rtt_ms: p.rtt,
      saved: b.saved.length, failed: b.failed,
      wall_s: b.saved.length === files.length ? wall : null,
      limit_s: limit,
      // From the click to the first file taking its slot.
      first_upload_s: b.firstUpload ? (b.firstUpload - clickAt) / 1000 : null,
      ratio: b.saved.length === files.length ? limit / wall : null,
      ratio_goal: p.ratioGoal ?? null,
      peak_heap_bytes: peakHeap,
      heap_after_adding_bytes: heapAdded,
      heap_goal_bytes: p.heapGoal ?? null,
      // Tasks over 50 ms only; 0 when there was none.
      longest_task_ms: longest(b.long.filter(([t, d]) => t + d >= clickAt)),
      longest_task_adding_ms: longest(b.long.filter(([t, d]) => t + d >= addAt && t + d < clickAt)),
      long_tasks: b.long.filter(([t]) => t >= addAt).length,
      // The task that handled the click, as the Long Tasks API saw it (0: under 50 ms); and the
      // time to the next task the page ran, which takes in the frame drawn between.
      click_task_ms: b.click ? longest(b.long.filter(([t, d]) => t <= b.click.at && b.click.at <= t + d)) : null,
      click_to_next_task_ms: b.click && b.click.next ? b.click.next - b.click.at : null,
      task_goal_ms: taskGoal,
    };
    if (b.failed.length) log(`${name}: ${b.failed.length} not saved, such as ${b.failed[0]}`);
    if (b.saved.length + b.failed.length < files.length) log(`${name}: timed out with ${b.saved.length} of ${files.length} saved`);
    return result;
  } finally {
    sampling = false;
    await sampler?.catch(() => {});
    await context.close();
    for (const proc of [server, standin]) {
      live.delete(proc);
      await proc.stop();
    }
  }
}

// ---------------------------------------------------------------- main

const log = (msg) => console.error(msg);
const work = await fs.mkdtemp(path.join(os.tmpdir(), 'vandrel-bench-page-'));
let browser = null;
const cleanUp = async () => {
  await browser?.close().catch(() => {});
  for (const proc of [...live]) await proc.stop().catch(() => {});
  await fs.rm(work, { recursive: true, force: true });
};
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(sig, () => { void cleanUp().finally(() => process.exit(130)); });
}
const results = [];
try {
  log(`page benchmark: ${binary}${opt.quick ? ' (quick)' : ''}`);
  browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    chromiumSandbox: process.getuid?.() !== 0,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  for (const name of chosen) {
    const p = passes[name];
    const n = opt.quick ? p.quick : p.files;
    log(`${name}: making ${n} files of batch ${p.batch}`);
    const files = await makeBatch(work, p.batch, n);
    log(`${name}: ${n} files, ${(files.reduce((s, f) => s + f.size, 0) / MiB).toFixed(0)} MiB at ${p.mbit} Mbit/s, ${p.rtt} ms`);
    results.push(await runPass(name, p, files, browser, log));
  }
} finally {
  await cleanUp();
}

// ---------------------------------------------------------------- report

const f1 = (x, d = 1) => (x === null || Number.isNaN(x) ? '-' : x.toFixed(d));
const head = ['pass', 'files', 'MiB', 'link', 'first s', 'wall s', 'limit s', 'limit/wall', 'goal', 'peak heap MB', 'goal',
  'longest task ms', 'click task ms', 'adding task ms', 'goal'];
const rows = results.map((r) => [
  `${r.pass} (${r.batch})`, String(r.files), f1(r.bytes / MiB, 0), `${r.mbit} Mbit/s, ${r.rtt_ms} ms`, f1(r.first_upload_s, 2),
  r.wall_s === null ? `${r.saved}/${r.files} saved` : f1(r.wall_s), f1(r.limit_s), f1(r.ratio, 2),
  r.ratio_goal ? `>= ${r.ratio_goal}` : '', f1(r.peak_heap_bytes / 1e6), r.heap_goal_bytes ? `< ${r.heap_goal_bytes / 1e6}` : '',
  r.longest_task_ms ? f1(r.longest_task_ms, 0) : '< 50', r.click_task_ms ? f1(r.click_task_ms, 0) : '< 50',
  r.longest_task_adding_ms ? f1(r.longest_task_adding_ms, 0) : '< 50', `<= ${r.task_goal_ms}`,
]);
const widths = head.map((h, i) => Math.max(h.length, ...rows.map((r) => r[i].length)));
const line = (r) => r.map((c, i) => (i >= 4 ? c.padStart(widths[i]) : c.padEnd(widths[i]))).join('  ').trimEnd();
console.log(`page benchmark, Chromium, ${os.availableParallelism()} cores here${opt.quick ? ', quick batches' : ''}; limit: the bytes at the link's bandwidth plus one round trip`);
console.log(line(head));
console.log(widths.map((w) => '-'.repeat(w)).join('  '));
for (const r of rows) console.log(line(r));
if (opt.json) await fs.writeFile(opt.json, `${JSON.stringify({ binary, quick: opt.quick, seed: opt.seed, passes: results }, null, 2)}\n`);
