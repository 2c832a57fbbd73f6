import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Estimator, StartOrder, dirOf, freeName, freeNameFrom, joinPath, nextToStart, sameFileKey, sending, skipPath, summaryText, totals, uploadSlots, withSuffix } from '../src/batch.js';

test('folders: hidden files and clutter are skipped', () => {
  const skipped = ['Trip/.DS_Store', 'Trip/Thumbs.db', 'Trip/sub/THUMBS.DB', 'Trip/.hidden.jpg', 'Trip/.git/config', '.Trip/a.jpg', 'desktop.ini'];
  const kept = ['Trip/a.jpg', 'Trip/sub/b.mov', 'a.jpg', 'Trip/x.DS_Store.jpg'];
  for (const p of skipped) assert.equal(skipPath(p), true, p);
  for (const p of kept) assert.equal(skipPath(p), false, p);
  assert.equal(dirOf('Trip/sub/b.mov'), 'Trip/sub');
  assert.equal(dirOf('/Trip/b.mov'), 'Trip');
  assert.equal(dirOf('b.mov'), '');
  assert.equal(joinPath('Holidays/', '', 'Trip/sub'), 'Holidays/Trip/sub');
  assert.equal(joinPath('', 'Trip'), 'Trip');
});

test('taken names get the suffix the server gives', () => {
  assert.equal(withSuffix('2024.03.09.Trip.jpg', 2), '2024.03.09.Trip_2.jpg');
  const long = `2024.03.09.${'x'.repeat(64)}.jpg`;
  assert.equal(withSuffix(long, 12), `2024.03.09.${'x'.repeat(61)}_12.jpg`);
  const taken = new Set(['2024.03.09.Trip.jpg', '2024.03.09.Trip_2.jpg']);
  assert.equal(freeName('2024.03.09.Trip.jpg', taken), '2024.03.09.Trip_3.jpg');
  assert.equal(freeName('2024.03.09.Other.jpg', taken), '2024.03.09.Other.jpg');
  assert.deepEqual(freeNameFrom('2024.03.09.Trip.jpg', taken, 3), ['2024.03.09.Trip_3.jpg', 3]);
  assert.deepEqual(freeNameFrom('2024.03.09.Other.jpg', taken, 1), ['2024.03.09.Other.jpg', 1]);
});

test('the same file twice', () => {
  const a = { name: 'a.jpg', size: 10, lastModified: 5 };
  assert.equal(sameFileKey(a), sameFileKey({ ...a }));
  assert.notEqual(sameFileKey(a), sameFileKey({ ...a, size: 11 }));
  assert.notEqual(sameFileKey(a), sameFileKey({ ...a, lastModified: 6 }));
});

test('the queue: totals, what starts next, whether leaving stops anything', () => {
  const parts = [
    { size: 100, sent: 100, state: 'done' },
    { size: 50, sent: 50, state: 'not-filed', outcome: { state: 'not filed', reason: 'a description is missing' } },
    { size: 50, sent: 0, state: 'not-filed', outcome: { state: 'not filed', reason: 'a description is missing' } },
    { size: 30, sent: 0, state: 'not-filed', outcome: { state: 'not filed', reason: 'your account has no folder' } },
    { size: 200, sent: 80, state: 'uploading' },
    { size: 200, sent: 500, state: 'reconnecting' },
    { size: 70, sent: 0, state: 'queued' },
    { size: 70, sent: 0, state: 'queued' },
    { size: 999, sent: 3, state: 'cancelled' },
    { size: 10, sent: 1, state: 'error' },
  ];
  const t = totals(parts);
  assert.deepEqual(t, { files: 9, finished: 4, saved: 1, notFiled: 3, unconfirmed: 0, failed: 1, running: 4, bytes: 780, sent: 100 + 50 + 50 + 30 + 80 + 200 + 1 });
  assert.equal(summaryText(parts), '1 saved, 3 not filed: a description is missing (2); your account has no folder, 1 failed');
  assert.equal(summaryText([{ size: 1, sent: 1, state: 'done' }]), '1 saved');
  assert.equal(summaryText([{ size: 1, sent: 1, state: 'unconfirmed' }]), '0 saved, 1 uploaded without word from the server');
  const filed = (dateSource) => ({ size: 1, sent: 1, state: 'done', outcome: { state: 'filed', path: 'x', dateSource } });
  const cases = [
    [[filed('file'), filed('fallback'), filed('fallback'), filed('fallback'), filed('given')], '5 saved. 3 files had no date in them: named by their file date'],
    [[filed('fallback'), filed('today')], "2 saved. 1 file had no date in them: named by their file date. 1 file had no date in them: named by today's date"],
    [[filed('file'), { size: 1, sent: 1, state: 'done', outcome: { state: 'already in library', path: 'y', dateSource: 'fallback' } }],
      '1 saved, 1 already in your library'],
    [[filed('file'), { size: 5, sent: 0, state: 'ready', skipped: true }, { size: 5, sent: 0, state: 'ready', skipped: true }],
      '1 saved, 2 skipped (saved before or the same as another file)'],
  ];
  for (const [ps, want] of cases) assert.equal(summaryText(ps), want);
  // Files left out are not part of the batch's totals.
  assert.deepEqual([totals(cases[3][0]).files, totals(cases[3][0]).bytes], [1, 1]);
  assert.equal(sending(parts), true);
  assert.equal(sending(parts.filter((p) => !['uploading', 'reconnecting', 'queued'].includes(p.state))), false);
  assert.deepEqual(nextToStart(parts, 3), [parts[6]]);
  assert.deepEqual(nextToStart(parts, 2), []);
  assert.deepEqual(nextToStart(parts, 5), [parts[6], parts[7]]);
});

/**
 * A batch as the page sends it: `slots` files at a time sharing a link of `rate` bytes/s,
 * each file first waiting `start` s (its creation), then sending, then waiting `filing` s
 * for the server. Gives what the estimator says, and the truth, at each step.
 */
function simulate(sizes, { rate, start, filing, slots = 3, step = 0.05 }) {
  const est = new Estimator(slots);
  const files = sizes.map((size) => ({ size, sent: 0, phase: 'waiting', t: 0, began: 0, sendTime: 0 }));
  const samples = [];
  const total = sizes.reduce((a, b) => a + b, 0);
  let now = 0;
  for (let guard = 0; guard < 1e6 && files.some((f) => f.phase !== 'done'); guard++) {
    for (const f of files) {
      if (files.filter((x) => ['start', 'send', 'filing'].includes(x.phase)).length >= slots) break;
      if (f.phase === 'waiting') Object.assign(f, { phase: 'start', t: start, began: now });
    }
    const senders = files.filter((f) => f.phase === 'send');
    for (const f of files) {
      if (f.phase === 'start' || f.phase === 'filing') {
        f.t -= step;
        if (f.t > 0) continue;
        if (f.phase === 'start') f.phase = 'send';
        else {
          f.phase = 'done';
          est.fileOverhead((now - f.began - f.sendTime) * 1000);
        }
      } else if (f.phase === 'send') {
        f.sent = Math.min(f.size, f.sent + (rate * step) / senders.length);
        f.sendTime += step;
        if (f.sent >= f.size) Object.assign(f, { phase: 'filing', t: filing });
      }
    }
    now += step;
    const sent = files.reduce((a, f) => a + f.sent, 0);
    est.tick(now * 1000, sent, files.some((f) => f.phase === 'send'));
    samples.push({ now, left: est.left(total - sent, files.filter((f) => f.phase !== 'done').length) });
  }
  return samples.map((s) => ({ ...s, truth: now - s.now, end: now }));
}

test('time left: from the first tenth on, never more than twice the truth, nor less than half', () => {
  const MB = 1e6;
  const many = (n, size) => Array.from({ length: n }, () => size);
  const cases = [
    ['300 photos, quick filing', many(300, 3 * MB), { rate: 2.5 * MB, start: 0.05, filing: 0.2 }],
    ['300 small photos, slow filing', many(300, 300e3), { rate: 2.5 * MB, start: 0.1, filing: 1.5 }],
    ['one big video, then photos', [800 * MB, ...many(100, 3 * MB)], { rate: 10 * MB, start: 0.1, filing: 0.5 }],
    ['photos, then one big video', [...many(100, 3 * MB), 800 * MB], { rate: 10 * MB, start: 0.1, filing: 0.5 }],
    ['mixed sizes', Array.from({ length: 200 }, (_, i) => (i % 7 === 0 ? 40 * MB : 2 * MB)), { rate: 5 * MB, start: 0.1, filing: 0.4 }],
  ];
  for (const [what, sizes, opts] of cases) {
    const samples = simulate(sizes, opts);
    for (const s of samples) {
      if (s.now < s.end * 0.1 || s.truth < 1) continue;
      assert.notEqual(s.left, null, `${what}: an estimate at ${s.now.toFixed(1)} s`);
      assert.ok(s.left <= 2 * s.truth, `${what}: at ${s.now.toFixed(1)} s of ${s.end.toFixed(1)}: ${s.left.toFixed(1)} s left, truly ${s.truth.toFixed(1)}`);
      assert.ok(s.left >= s.truth / 2, `${what}: at ${s.now.toFixed(1)} s of ${s.end.toFixed(1)}: ${s.left.toFixed(1)} s left, truly ${s.truth.toFixed(1)}`);
    }
  }
});

test('the start order: queued parts come in the order of the list, whenever they were queued', () => {
  const parts = Array.from({ length: 50 }, (_, seq) => ({ seq, state: 'ready' }));
  const order = new StartOrder();
  // Queued from the end of the list to its start, one of them twice.
  for (const p of [...parts].reverse()) order.push(p);
  order.push(parts[7]);
  for (const p of parts) p.state = 'queued';
  // Some left the queue before their turn (paused): passed over, and dropped.
  for (const i of [0, 3, 4, 49]) parts[i].state = 'paused';
  const wants = (p) => p.state === 'queued';
  const got = [];
  for (let p = order.next(wants); p; p = order.next(wants)) got.push(p.seq);
  assert.deepEqual(got, parts.map((p) => p.seq).filter((i) => ![0, 3, 4, 49].includes(i)));
  assert.equal(order.next(wants), null);
  // A part queued again after it was taken (resumed) comes in its place among the others.
  parts[3].state = 'queued';
  for (const i of [10, 3, 20]) order.push(parts[i]);
  assert.deepEqual([order.next(wants)?.seq, order.next(wants)?.seq, order.next(wants)?.seq], [3, 10, 20]);
});

test('files at once: one connection of six left free over HTTP/1.1, more over HTTP/2 and 3', () => {
  const cases = [['http/1.1', 5], ['http/1.0', 5], ['', 5], ['h2', 12], ['h3', 12]];
  for (const [protocol, slots] of cases) assert.equal(uploadSlots(protocol), slots, protocol);
});
