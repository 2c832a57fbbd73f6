import { test } from 'node:test';
import assert from 'node:assert/strict';
import { maxSaved, savedStore } from '../src/saved.js';

/** A Storage that holds at most `limit` characters, as browsers refuse a full one. */
function memoryStorage(limit = Infinity) {
  const m = new Map();
  return {
    getItem: (k) => (m.has(k) ? m.get(k) : null),
    setItem: (k, v) => {
      if (v.length > limit) throw new Error('QuotaExceededError');
      m.set(k, String(v));
    },
    raw: m,
  };
}

test('saved files: sent, then filed, kept across a new store on the same storage', () => {
  const st = memoryStorage();
  const a = savedStore(st, 'k');
  a.sent('IMG_1.JPG\u00001000\u00005', 'abc', false);
  assert.deepEqual({ ...a.get('IMG_1.JPG\u00001000\u00005'), t: 0 }, { id: 'abc', t: 0 });
  a.sent('IMG_1.JPG\u00001000\u00005', 'abc', true);
  a.flush();
  assert.deepEqual({ ...savedStore(st, 'k').get('IMG_1.JPG\u00001000\u00005'), t: 0 }, { id: 'abc', whole: true, t: 0 });
  a.filed('IMG_1.JPG\u00001000\u00005', 'Trip/2024.01.01.Trip.jpg');
  a.flush();
  const b = savedStore(st, 'k');
  assert.equal(b.get('IMG_1.JPG\u00001000\u00005')?.path, 'Trip/2024.01.01.Trip.jpg');
  assert.equal(b.get('IMG_1.JPG\u00001000\u00005')?.id, undefined);
  assert.equal(savedStore(st, 'other user').get('IMG_1.JPG\u00001000\u00005'), undefined);
  b.forget('IMG_1.JPG\u00001000\u00005');
  b.flush();
  assert.equal(savedStore(st, 'k').get('IMG_1.JPG\u00001000\u00005'), undefined);
});

test('saved files: bounded, the oldest go first; a file filed again counts as new', () => {
  const st = memoryStorage();
  const s = savedStore(st, 'k');
  for (let i = 0; i < maxSaved + 10; i++) {
    s.filed(`f${i}`, `p${i}`);
    if (i === maxSaved) s.filed('f0', 'p0 again');
  }
  s.flush();
  const t = savedStore(st, 'k');
  assert.equal(t.get('f0')?.path, 'p0 again');
  assert.equal(t.get('f1'), undefined);
  assert.equal(t.get(`f${maxSaved + 9}`)?.path, `p${maxSaved + 9}`);
  assert.equal(JSON.parse(st.raw.get('k')).e.length, maxSaved);
});

test('saved files: a broken or foreign list, a full storage and no storage are no list and no error', () => {
  for (const raw of ['{', 'null', '[]', '{"v":1,"e":[[1,{}],["x",null],["y",{"path":3}],"z"]}', '{"v":99,"e":[["a",{"path":"p"}]]}']) {
    const st = memoryStorage();
    st.setItem('k', raw);
    const s = savedStore(st, 'k');
    assert.equal(s.get('a'), undefined, raw);
    assert.equal(s.get('y'), undefined, raw);
  }
  const full = savedStore(memoryStorage(10), 'k');
  full.filed('a', 'p');
  full.flush();
  assert.equal(full.get('a')?.path, 'p', 'kept for this page at least');
  const none = savedStore(null, 'k');
  none.filed('a', 'p');
  none.flush();
  assert.equal(none.get('a')?.path, 'p');
});
