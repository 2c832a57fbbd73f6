import { test } from 'node:test';
import assert from 'node:assert/strict';
import { endBytes, findCopies, fingerprint } from '../src/copies.js';

// In-memory files, each a byte array, read through a counter of the bytes read.
function files(contents) {
  const stats = { bytes: 0 };
  const read = async (file, at, n) => {
    if (file.unreadable) throw new Error('unreadable');
    stats.bytes += n;
    return file.bytes.subarray(at, at + n);
  };
  const entries = contents.map((bytes, i) => ({ key: `f${i}`, size: bytes.length, file: { bytes } }));
  return { entries, read, stats };
}

function filled(size, seed) {
  const b = new Uint8Array(size);
  let x = seed * 2654435761 >>> 0;
  for (let i = 0; i < size; i++) { x = Math.imul(x ^ (x >>> 13), 0x5bd1e995) + i >>> 0; b[i] = x & 0xff; }
  return b;
}

test('fingerprints tell different bytes apart and agree on the same', () => {
  const a = filled(1000, 1);
  const b = a.slice(); b[500] ^= 1;
  assert.equal(fingerprint([a]), fingerprint([a.slice()]));
  assert.notEqual(fingerprint([a]), fingerprint([b]));
  assert.notEqual(fingerprint([a.subarray(0, 10), a.subarray(10)]), fingerprint([a.subarray(0, 11)]), 'parts are not hashed alone');
});

test('many distinct files of one size are read once each, not once a pair', async () => {
  const size = 3 * endBytes;
  const { entries, read, stats } = files(Array.from({ length: 300 }, (_, i) => filled(size, i + 1)));
  const copies = await findCopies(entries, read);
  assert.equal(copies.size, 0);
  assert.equal(stats.bytes, 300 * 2 * endBytes);
});

test('copies are found: the first of each content stands, the same file is no copy of itself', async () => {
  const size = 3 * endBytes + 7;
  const one = filled(size, 1);
  const middle = one.slice(); middle[endBytes + 3] ^= 0xff;  // same ends, other middle
  const { entries, read } = files([one, filled(size, 2), one.slice(), middle, one.slice(), filled(10, 3), filled(10, 3)]);
  entries[4].key = entries[0].key;  // the first file chosen twice: the same file, not a copy
  const copies = await findCopies(entries, read);
  assert.deepEqual([...copies].map(([e, first]) => [e.key, first.key]), [['f2', 'f0'], ['f6', 'f5']]);
});

test('a file alone with its size is not read', async () => {
  const { entries, read, stats } = files([filled(100, 1), filled(101, 2), filled(102, 1)]);
  assert.equal((await findCopies(entries, read)).size, 0);
  assert.equal(stats.bytes, 0);
});

test('unreadable files and known copies are left as they are; fingerprints are read once', async () => {
  const a = filled(100, 1);
  const { entries, read, stats } = files([a, a.slice(), a.slice(), a.slice()]);
  entries[1].file.unreadable = true;
  const known = (e) => e.key === 'f2';
  assert.deepEqual([...(await findCopies(entries, read, known))].map(([e, f]) => [e.key, f.key]), [['f3', 'f0']]);
  const before = stats.bytes;
  await findCopies([entries[0], entries[3]], read);
  assert.equal(stats.bytes - before, 2 * 100, 'only the byte-by-byte comparison is read again');
});
