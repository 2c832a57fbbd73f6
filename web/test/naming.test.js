import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import {
  changedName, cleanPath, cleanSubdir, composeFinalName, extensionOf, finalNameRe, localDate, lostCharacters, renameError,
  renameTarget, sanitizeDesc, subdirError, transliterate,
} from '../src/naming.js';

// The same table the server's unit tests run.
const shared = JSON.parse(readFileSync(new URL('../../tests/naming_cases.json', import.meta.url), 'utf8'));
const [ty, tm, td] = shared.today.split('-').map(Number);
const today = new Date(ty, tm - 1, td, 12, 0, 0);
const dateOnly = /^\d{4}-\d{2}-\d{2}$/;

test('the shared table: composed names and errors', () => {
  assert.ok(shared.compose.length > 30);
  for (const c of shared.compose) {
    const got = composeFinalName(c.date, c.desc, c.filename, today);
    const label = JSON.stringify([c.date, c.desc, c.filename]);
    if (c.error) assert.equal('code' in got ? got.code : got.name, c.error, label);
    else assert.deepEqual(got, { name: c.name }, label);
  }
});

test('the shared table: descriptions and patterns', () => {
  for (const c of shared.sanitize) assert.equal(sanitizeDesc(c.in), c.out, JSON.stringify(c.in));
  for (const c of shared.finalName) assert.equal(finalNameRe.test(c.name), c.match, JSON.stringify(c.name));
  for (const c of shared.dateOnly) assert.equal(dateOnly.test(c.text), c.match, JSON.stringify(c.text));
});

test('errors are told in words', () => {
  const got = composeFinalName('2023-02-29', 'x', 'a.png', today);
  assert.match(got.error, /date does not exist/);
  assert.match(composeFinalName('2024-03-09', 'x', 'clip.mpeg4video', today).error, /extension ".mpeg4video"/);
});

test('transliteration keeps descriptions readable', () => {
  const cases = [
    ['Día de playa — été', 'Dia de playa - ete', '2024.03.09.Dia_de_playa_-_ete.jpg'],
    ['Straße in Köln', 'Strasse in Koln', '2024.03.09.Strasse_in_Koln.jpg'],
    ['Ærøskøbing', 'AEroskobing', '2024.03.09.AEroskobing.jpg'],
    ['Łódź – Gdańsk', 'Lodz - Gdansk', '2024.03.09.Lodz_-_Gdansk.jpg'],
    ['Þórsmörk, ðað', 'Thorsmork, dad', '2024.03.09.Thorsmork__dad.jpg'],
    ['Crème brûlée', 'Creme brulee', '2024.03.09.Creme_brulee.jpg'],
    // Decomposed input (as macOS file names come) gives the same.
    ['Cafe\u0301', 'Cafe', '2024.03.09.Cafe.jpg'],
    ['東京 2024', '東京 2024', '2024.03.09.___2024.jpg'],
    ['plain ASCII-text_1', 'plain ASCII-text_1', '2024.03.09.plain_ASCII-text_1.jpg'],
  ];
  for (const [input, want, name] of cases) {
    assert.equal(transliterate(input), want, input);
    assert.deepEqual(composeFinalName('2024-03-09', transliterate(input), 'a.jpg', today), { name }, input);
  }
});

test('the characters that become "_" are named', () => {
  assert.deepEqual(lostCharacters(transliterate('Día de playa — été')), []);
  assert.deepEqual(lostCharacters(transliterate('東京 2024 東')), ['東', '京']);
  assert.deepEqual(lostCharacters(transliterate('Tom’s party!')), ['’', '!']);
  assert.deepEqual(lostCharacters('  a b\u00a0c  '), []);
});

test('extensionOf lowers one character at a time', () => {
  assert.equal(extensionOf('a.JPG'), 'jpg');
  assert.equal(extensionOf('a.JPİ'), 'jpi');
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

test('renameError and renameTarget', () => {
  const ok = ['2024.03.09.Summer_trip.jpg', 'Holidays2024', '2024.13.45.Trip.JPG', 'README', 'Fotos Köln'];
  for (const n of ok) assert.equal(renameError(renameTarget(n)), '', n);
  const bad = ['holiday.jpg', '', '  ', '2024.03.09.Trip.', 'My.Folder'];
  for (const n of bad) assert.match(renameError(renameTarget(n)), /YYYY\.MM\.DD|enter a new name/, n);
  assert.equal(renameTarget('2024.03.09.Día_de_playa.jpg'), '2024.03.09.Dia_de_playa.jpg');
  assert.equal(renameTarget('Fotos Köln'), 'Fotos Köln', 'a folder name is not held to the rule');
  const lost = renameError(renameTarget('2024.03.09.東京.jpg'));
  assert.match(lost, /accents are dropped/);
  assert.match(lost, /東 京/);
});

test('a changed date or description, by the filing rules', () => {
  const mtime = Date.UTC(2021, 2, 4, 12) / 1000;
  const cases = [
    ['2024.07.01.Beach.jpg', { date: '2023-12-24' }, '2023.12.24.Beach.jpg'],
    ['2024.07.01.Beach_12.jpg', { date: '2023-12-24' }, '2023.12.24.Beach.jpg'],
    ['2024.07.01._2.jpg', { date: '2023-12-24' }, '2023.12.24._2.jpg'],
    ['2024.07.01.Beach_2.JPG', { desc: 'Día de playa' }, '2024.07.01.Dia_de_playa.jpg'],
    ['2024.07.01.Beach.jpg', { desc: 'Straße 東' }, '2024.07.01.Strasse__.jpg'],
    ['IMG_0001.HEIC', { date: '2020-02-29' }, '2020.02.29.IMG_0001.heic'],
    ['IMG_0001.HEIC', { desc: 'Crete' }, '2021.03.04.Crete.heic'],
  ];
  for (const [name, change, want] of cases) assert.deepEqual(changedName(name, mtime, change), { name: want }, `${name} ${JSON.stringify(change)}`);
  assert.equal(changedName('2024.07.01.Beach.jpg', mtime, { date: '2023-02-30' }).code, 'bad date');
  assert.equal(changedName('2024.07.01.Beach.jpg', mtime, { date: '24.12.2023' }).code, 'bad date');
  assert.equal(changedName('2024.07.01.Beach.jpg', mtime, { desc: '  ' }).code, 'no description');
  assert.equal(changedName('notes.longextension', mtime, { desc: 'x' }).code, 'invalid final name');
});
