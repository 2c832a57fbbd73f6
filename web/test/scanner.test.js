import { test } from 'node:test';
import assert from 'node:assert/strict';
import { scannerSkips, scannerWarning } from '../src/scanner.js';

test('names the media server scanner skips, and names it takes', () => {
  const skipped = [
    ['2024.01.01.sample.jpg', /sample\.jpg/], ['2024.01.01.SAMPLE.mkv', /sample\.mkv/], ['Trip/2024.01.01.Minta.webm', /minta\.webm/],
    ['subs/2024.01.01.Trip.jpg', /"subs"/], ['Holidays/Metadata/2024.01.01.Trip.jpg', /"Metadata"/], ['a/SAMPLE/b/x.jpg', /"SAMPLE"/],
    ['.hidden/2024.01.01.Trip.jpg', /begins with a dot/], ['a/.snapshot/x.jpg', /begins with a dot/], ['.x.jpg', /begins with a dot/],
    ['lost+found/x.jpg', /lost\+found/], ['@eaDir/x.jpg', /@eaDir/], ['$RECYCLE.BIN/x.jpg', /RECYCLE/],
    ['System Volume Information/x.jpg', /System Volume/], ['x.trickplay/a.jpg', /trickplay/], ['2024.01.01.Trip.bts', /\.bts/],
    ['2024.01.01.Trip.SYNC', /\.sync/], ['small.jpg', /small\.jpg/], ['Trip/AlbumArt.JPG', /albumart\.jpg/],
  ];
  for (const [p, why] of skipped) assert.match(scannerSkips(p), why, p);
  const kept = ['2024.01.01.Trip.jpg', 'Trip/2024.01.01.samples.jpg', '2024.01.01.sample_trip.jpg', 'Samples/2024.01.01.Trip.jpg',
    '2024.01.01.sample.trickplay2', 'subtitles/x.jpg', 'my.metadata/x.jpg', '2024.01.01.sample.toolong'];
  for (const p of kept) assert.equal(scannerSkips(p), '', p);
  assert.match(scannerWarning('subs/x.jpg'), /scanner skips this name .* saved but not shown in the library/);
  assert.equal(scannerWarning('x.jpg'), '');
});
