import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ApiError } from '../src/api.js';
import { Outcomes, maxIds } from '../src/outcomes.js';

/** A stand-in for GET api/uploads: the requests it was given, each held until released. */
function server(answers) {
  const requests = [];
  const fetchMany = (ids) => new Promise((resolve, reject) => {
    requests.push({ ids, answer: () => resolve(Object.fromEntries(ids.map((id) => [id, answers[id] ?? { state: 'unknown' }]))), fail: reject });
  });
  return { requests, fetchMany };
}

const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
const turn = () => new Promise((r) => setImmediate(r));

test('outcomes: questions asked together go in one request; each gets its own answer', async () => {
  const s = server({
    a: { state: 'filed', path: 'x/a.jpg', renamed: false },
    b: { state: 'pending' },
    c: { state: 'unknown' },
    d: { state: 'error' },
    e: { state: 'not filed', reason: 'a file or folder in the way' },
  });
  const o = new Outcomes(s.fetchMany);
  const asked = ['a', 'b', 'c', 'd', 'e', 'a'].map((id) => settle(o.ask(id)));
  await turn();
  assert.equal(s.requests.length, 1);
  assert.deepEqual(s.requests[0].ids, ['a', 'b', 'c', 'd', 'e'], 'an id asked twice is sent once');
  s.requests[0].answer();
  const got = await Promise.all(asked);
  assert.deepEqual(got[0], { ok: { state: 'filed', path: 'x/a.jpg', renamed: false } });
  assert.deepEqual(got[5], got[0]);
  assert.deepEqual(got[1], { ok: { state: 'pending' } });
  assert.deepEqual(got[4], { ok: { state: 'not filed', reason: 'a file or folder in the way' } });
  // As the single form: unknown is 404, unreadable 500.
  assert.ok(got[2].err instanceof ApiError && got[2].err.status === 404);
  assert.ok(got[3].err instanceof ApiError && got[3].err.status === 500);
});

test('outcomes: one request at a time; what is asked meanwhile goes next, at most maxIds a request', async () => {
  const s = server({});
  const o = new Outcomes(s.fetchMany);
  const first = settle(o.ask('first'));
  await turn();
  const later = Array.from({ length: maxIds + 5 }, (_, i) => settle(o.ask(`id${i}`)));
  await turn();
  assert.equal(s.requests.length, 1, 'nothing more while one is on its way');
  s.requests[0].answer();
  await first;
  await turn();
  assert.equal(s.requests.length, 2);
  assert.equal(s.requests[1].ids.length, maxIds);
  assert.equal(s.requests[1].ids[0], 'id0');
  s.requests[1].answer();
  await turn();
  assert.deepEqual(s.requests[2].ids, ['id100', 'id101', 'id102', 'id103', 'id104']);
  s.requests[2].answer();
  for (const r of await Promise.all(later)) assert.equal(r.err.status, 404);
  // Idle again: the next question starts a request of its own.
  const again = settle(o.ask('again'));
  await turn();
  assert.equal(s.requests.length, 4);
  s.requests[3].answer();
  assert.equal((await again).err.status, 404);
});

test('outcomes: a failed request fails every question it carried, and only those', async () => {
  const s = server({ b: { state: 'pending' } });
  const o = new Outcomes(s.fetchMany);
  const a = settle(o.ask('a'));
  await turn();
  const b = settle(o.ask('b'));
  s.requests[0].fail(new ApiError(401, 'unauthorized'));
  assert.equal((await a).err.status, 401);
  await turn();
  s.requests[1].answer();
  assert.deepEqual(await b, { ok: { state: 'pending' } });
});
