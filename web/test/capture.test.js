import { test } from 'node:test';
import assert from 'node:assert/strict';
import { captureDate, exifDate, tiffDate } from '../src/capture.js';
import { heic, jpeg, mp4, tiff } from './samples.js';

const reader = (buf) => async (offset, length) => new Uint8Array(buf.subarray(offset, offset + length));
const dateOf = (buf) => captureDate(reader(buf), buf.length);
const localYmd = (d) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;

test('EXIF dates in JPEG, either byte order, the best tag first', async () => {
  assert.deepEqual(await dateOf(jpeg({ original: '2023:07:15 14:03:22', modified: '2024:01:02 10:00:00' })),
    { date: '2023-07-15', source: 'photo' });
  assert.deepEqual(await dateOf(jpeg({ original: '2019:12:31 23:59:59', le: false })), { date: '2019-12-31', source: 'photo' });
  assert.deepEqual(await dateOf(jpeg({ digitized: '2021:02:03 01:02:03', modified: '2022:01:01 00:00:00' })),
    { date: '2021-02-03', source: 'photo' });
  assert.deepEqual(await dateOf(jpeg({ modified: '2022:05:06 00:00:00' })), { date: '2022-05-06', source: 'photo' });
});

test('blank or impossible EXIF dates give no date', async () => {
  assert.equal(await dateOf(jpeg({ original: '    :  :     :  :  ' })), null);
  assert.equal(await dateOf(jpeg({ original: '2023:02:30 00:00:00' })), null);
  assert.equal(await dateOf(jpeg({})), null);
  assert.equal(exifDate('0000:00:00 00:00:00'), null);
  assert.equal(exifDate('2024:02:29 12:00:00'), '2024-02-29');
});

test('raw files are TIFF structures', async () => {
  assert.deepEqual(await dateOf(tiff({ original: '2018:06:01 08:00:00' })), { date: '2018-06-01', source: 'photo' });
  assert.deepEqual(await dateOf(tiff({ original: '2018:06:01 08:00:00', le: false })), { date: '2018-06-01', source: 'photo' });
});

test('the movie header of MP4 and MOV, before or after the media data', async () => {
  const created = new Date(Date.UTC(2022, 7, 20, 12, 0, 0));
  for (const opts of [{}, { moovLast: false }, { version: 1 }, { brand: 'qt  ' }]) {
    assert.deepEqual(await dateOf(mp4({ created, ...opts })), { date: localYmd(created), source: 'video' }, JSON.stringify(opts));
  }
  // A large media box ahead of the header is skipped, not read.
  const big = mp4({ created, mdatSize: 3 * 1024 * 1024 });
  let read = 0;
  const counting = async (o, n) => { read += Math.min(n, big.length - o); return new Uint8Array(big.subarray(o, o + n)); };
  assert.deepEqual(await captureDate(counting, big.length), { date: localYmd(created), source: 'video' });
  assert.ok(read < 400 * 1024, `read ${read} bytes`);
  assert.equal(await dateOf(mp4({ created: new Date(Date.UTC(1904, 0, 1)) })), null, 'a zero creation time is no date');
});

test('HEIC: the Exif item that iloc places behind the image', async () => {
  assert.deepEqual(await dateOf(heic({ original: '2024:08:01 19:30:00' })), { date: '2024-08-01', source: 'photo' });
});

test('broken and hostile files give no date and do not throw', async () => {
  const good = jpeg({ original: '2023:07:15 14:03:22' });
  for (let cut = 0; cut < good.length; cut += 7) assert.equal(await dateOf(good.subarray(0, cut)) === undefined, false);
  const hostile = Buffer.from(good);
  hostile.writeUInt32LE(0xfffffff0, 2 + 18 + 4 + 6 + 4); // IFD0 offset far outside the file
  assert.equal(await dateOf(hostile), null);
  const loop = Buffer.concat([Buffer.from([0, 0, 0, 8]), Buffer.from('ftyp'), Buffer.alloc(64)]);
  assert.equal(await dateOf(loop), null);
  assert.equal(tiffDate(new Uint8Array([0x49, 0x49, 42, 0])), null);
  assert.equal(await dateOf(Buffer.from('just some text, not a photo at all')), null);
  const movie = mp4({ created: new Date() });
  for (let cut = 0; cut < movie.length; cut += 97) await dateOf(movie.subarray(0, cut));
});
