import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  cleanPath, cleanSubdir, composeFinalName, extensionOf, localDate, renameError, sanitizeDesc, subdirError,
} from '../src/naming.js';

const today = new Date(2025, 8, 8, 12, 0, 0);

test('composeFinalName follows the server rules', () => {
  const cases = [
    ['2024-03-09', 'Summer trip', 'IMG_0001.JPG', '2024.03.09.Summer_trip.jpg'],
    ['', '  Birthday: cake & games!  ', 'video.mov', '2025.09.08.Birthday__cake___games_.mov'],
    ['2024-02-29', 'Leap day', 'scan.PNG', '2024.02.29.Leap_day.png'],
    ['2024-1-5', 'x', 'a.png', '2025.09.08.x.png'],
    ['yesterday', 'x', 'a.png', '2025.09.08.x.png'],
    ['12345-03-09', 'x', 'a.png', '2025.09.08.x.png'],
    ['2024-03-09\n', 'x', 'a.png', '2025.09.08.x.png'],
    ['2024-03-09', '   ', 'notes', '2024.03.09.upload.bin'],
    ['2024-03-09', 'Ünïcode Café', 'a.JPEG', '2024.03.09._n_code_Caf_.jpeg'],
    ['2024-03-09', 'a\tb', 'archive.tar.gz', '2024.03.09.a_b.gz'],
    ['2024-03-09', 'a && b', 'x.jpg', '2024.03.09.a____b.jpg'],
    ['2024-03-09', 'my   holiday', 'photos.d/README', '2024.03.09.my_holiday.bin'],
    ['2024-03-09', 'Trip', '.bashrc', '2024.03.09.Trip.bashrc'],
    ['2024-03-09', 'Trip', 'trailingdot.', '2024.03.09.Trip.bin'],
    ['2024-03-09', 'Trip', '', '2024.03.09.Trip.bin'],
    ['2024-03-09', 'x'.repeat(70), 'x.jpg', `2024.03.09.${'x'.repeat(64)}.jpg`],
    ['2024-03-09', '\u3000Trip\u0085', 'a.jpg', '2024.03.09.Trip.jpg'],
    ['2024-03-09', 'a😀b', 'a.jpg', '2024.03.09.a_b.jpg'],
  ];
  for (const [date, desc, file, want] of cases) {
    assert.deepEqual(composeFinalName(date, desc, file, today), { name: want }, `${date} ${desc} ${file}`);
  }
});

test('composeFinalName reports what the server would refuse', () => {
  const cases = [
    ['2023-02-29', 'Leap day', 'scan.png', /date does not exist/],
    ['2024-13-01', 'x', 'a.png', /date does not exist/],
    ['2024-04-31', 'x', 'a.png', /date does not exist/],
    ['2024-03-09', 'Trip', 'clip.mpeg4video', /extension ".mpeg4video"/],
    ['2024-03-09', 'Trip', 'scan.pdf-1', /extension ".pdf-1"/],
  ];
  for (const [date, desc, file, want] of cases) {
    const got = composeFinalName(date, desc, file, today);
    assert.ok('error' in got && want.test(got.error), `${date} ${file}: ${JSON.stringify(got)}`);
  }
});

test('sanitizeDesc edges', () => {
  assert.equal(sanitizeDesc('!!!'), '___');
  assert.equal(sanitizeDesc(' \t\n'), 'upload');
  assert.equal(sanitizeDesc('a-b_c'), 'a-b_c');
});

test('extensionOf', () => {
  assert.equal(extensionOf('a.JPG'), 'jpg');
  assert.equal(extensionOf('noext'), 'bin');
  assert.equal(extensionOf('dir.x/file'), 'bin');
});

test('localDate pads', () => {
  assert.equal(localDate(new Date(2024, 0, 5)), '2024-01-05');
});

test('sub-folders', () => {
  assert.equal(cleanSubdir('  /holidays/2024/ '), 'holidays/2024');
  assert.equal(cleanPath('a//./b/../c'), 'a/c');
  assert.equal(cleanPath('../x'), '../x');
  assert.equal(subdirError('a/../b'), '');
  assert.equal(subdirError('/holidays/2024/'), '');
  assert.match(subdirError('../bob'), /inside your folder/);
  assert.match(subdirError('a/../../bob'), /inside your folder/);
});

test('renameError', () => {
  const ok = ['2024.03.09.Summer_trip.jpg', 'Holidays2024', '2024.13.45.Trip.JPG', 'README'];
  for (const n of ok) assert.equal(renameError(n), '', n);
  const bad = ['holiday.jpg', '', '  ', '2024.03.09.Trip.', 'My.Folder'];
  for (const n of bad) assert.notEqual(renameError(n), '', n);
});
