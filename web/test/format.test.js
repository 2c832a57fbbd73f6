import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SpeedMeter, humanDuration, humanSize, userText } from '../src/format.js';

test('humanSize', () => {
  const cases = [[0, '0 B'], [999, '999 B'], [1000, '1.0 kB'], [1536, '1.5 kB'], [20 * 1024 * 1024, '21 MB'], [3.2e9, '3.2 GB']];
  for (const [n, want] of cases) assert.equal(humanSize(n), want, String(n));
});

test('humanDuration', () => {
  const cases = [[0, '0 s'], [4.2, '5 s'], [65, '1 min 5 s'], [3725, '1 h 2 min']];
  for (const [n, want] of cases) assert.equal(humanDuration(n), want, String(n));
});

test('SpeedMeter averages over its window', () => {
  const m = new SpeedMeter(5000);
  assert.equal(m.rate(), 0);
  m.add(0, 0);
  m.add(1000, 1000);
  m.add(3000, 2000);
  assert.equal(m.rate(), 1500);
  m.add(4000, 8000); // older samples fall out of the window
  assert.equal(m.rate(), 1000 / 6);
});

test('userText hides absolute server paths', () => {
  const cases = [
    ['open /srv/media/photos/alice/x.jpg: permission denied', 'open …: permission denied'],
    ['path escape prevented: "/media/bob"', 'path escape prevented: "…"'],
    ['rename /a/b -> /c/d: file exists', 'rename … -> …: file exists'],
    ['missing desc', 'missing desc'],
    ['Holidays/2024 is not a folder', 'Holidays/2024 is not a folder'],
  ];
  for (const [input, want] of cases) assert.equal(userText(input), want, input);
});
