// Logout in Chromium over plain HTTP under a name that is not localhost (which a
// browser would treat as secure): with VANDREL_COOKIE_INSECURE=1 the session cookie has
// no Secure flag, and the clearing cookie must not have one either, or the browser
// ignores it and the session survives logout.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { findChromium, launch } from './lib/browser.js';
import { startServer, startStandin } from './lib/harness.js';

const chromiumPath = findChromium();
const skip = chromiumPath ? false : 'no Chromium found (set VANDREL_CHROMIUM or put chromium on PATH)';
const host = 'vandrel.test';

let standin;
let server;
let browser;

before(async () => {
  if (!chromiumPath) return;
  standin = await startStandin();
  server = await startServer({ jellyfinUrl: standin.url, env: { VANDREL_COOKIE_INSECURE: '1' } });
  browser = await launch(chromiumPath, [`--host-resolver-rules=MAP ${host} 127.0.0.1`]);
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await standin?.stop();
});

/** In the page: one same-origin API call; gives its status. */
function call([method, path, body]) {
  return fetch(path, { method, headers: body ? { 'Content-Type': 'application/json' } : {}, body })
    .then((r) => r.status);
}

test('after logout over plain HTTP the session is gone', { timeout: 30000, skip }, async () => {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    const origin = `http://${host}:${server.port}`;
    await page.goto(`${origin}/`);
    const session = async () => (await context.cookies(origin)).filter((c) => c.name === 'vandrel_session');

    const login = JSON.stringify({ username: 'alice', password: 'secret' });
    assert.equal(await page.evaluate(call, ['POST', '/api/login', login]), 200);
    const [cookie] = await session();
    assert.ok(cookie, 'the login cookie was stored');
    assert.equal(cookie.secure, false);
    assert.equal(await page.evaluate(call, ['GET', '/api/whoami']), 200);

    assert.equal(await page.evaluate(call, ['POST', '/api/logout']), 200);
    assert.deepEqual(await session(), []);
    assert.equal(await page.evaluate(call, ['GET', '/api/whoami']), 401);

    // The media server was told to end the session's token.
    const logouts = (await standin.requests()).filter((r) => r.path === '/Sessions/Logout');
    assert.equal(logouts.length, 1);
    assert.equal(logouts[0].status, 204);
  } finally {
    await context.close();
  }
});
