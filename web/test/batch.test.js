import { test } from 'node:test';
import assert from 'node:assert/strict';
import { dirOf, freeName, freeNameFrom, joinPath, nextToStart, sameFileKey, sending, skipPath, summaryText, totals, withSuffix } from '../src/batch.js';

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
  assert.equal(sending(parts), true);
  assert.equal(sending(parts.filter((p) => !['uploading', 'reconnecting', 'queued'].includes(p.state))), false);
  assert.deepEqual(nextToStart(parts, 3), [parts[6]]);
  assert.deepEqual(nextToStart(parts, 2), []);
  assert.deepEqual(nextToStart(parts, 5), [parts[6], parts[7]]);
});
