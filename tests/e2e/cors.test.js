// tus-js-client in Chromium on a page of another origin (another loopback port) whose
// origin is in VANDREL_CORS_ORIGINS: it logs in with the user's cookie and uploads
// across origins, in the default mode (with request ids), in parallel mode
// (concatenation) and with a deferred length. A page of an origin not in the list gets
// nowhere.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import fs from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { findChromium, launch } from './lib/browser.js';
import { exists, startServer, startStandin, waitFor } from './lib/harness.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const tusBundle = path.join(here, 'node_modules', 'tus-js-client', 'dist', 'tus.min.js');
const chromiumPath = findChromium();
const skip = chromiumPath ? false : 'no Chromium found (set VANDREL_CHROMIUM or put chromium on PATH)';

/** A page server on its own loopback port: an empty page and the tus-js-client bundle. */
async function startPageServer() {
  const bundle = await fs.readFile(tusBundle);
  const srv = http.createServer((req, res) => {
    if (req.url === '/tus.min.js') {
      res.writeHead(200, { 'Content-Type': 'text/javascript' });
      return res.end(bundle);
    }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><title>elsewhere</title><script src="/tus.min.js"></script>');
  });
  srv.listen(0, '127.0.0.1');
  await once(srv, 'listening');
  return { url: `http://127.0.0.1:${srv.address().port}`, close: () => new Promise((r) => srv.close(r)) };
}

/** In the page: logs in across origins with credentials; gives the status or the fetch error. */
function pageLogin(api) {
  return fetch(`${api}/api/login`, {
    method: 'POST',
    credentials: 'include',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username: 'alice', password: 'secret' }),
  }).then((r) => r.status, (e) => `error: ${e.message}`);
}

/** In the page: one tus upload of `size` pseudo-random bytes; resolves with what the client saw. */
function pageUpload({ api, size, name, options }) {
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i++) bytes[i] = (i * 2654435761) >>> 24;
  const file = new Blob([bytes], { type: 'image/jpeg' });
  const sent = [];
  return new Promise((resolve) => {
    const upload = new window.tus.Upload(file, {
      endpoint: `${api}/tus/`,
      chunkSize: 1024 * 1024,
      retryDelays: null,
      metadata: { desc: name, date: '2024-03-09', filename: `${name}.jpg` },
      ...options,
      onBeforeRequest: (req) => {
        req.getUnderlyingObject().withCredentials = true;
        sent.push({ method: req.getMethod(), concat: req.getHeader('Upload-Concat') ?? null,
          defer: req.getHeader('Upload-Defer-Length') ?? null, requestId: req.getHeader('X-Request-ID') ?? null });
      },
      onSuccess: () => resolve({ ok: true, url: upload.url, sent }),
      onError: (err) => resolve({ ok: false, error: String(err), sent }),
    });
    upload.start();
  });
}

describe('a tus client on another origin', { skip }, () => {
  let standin;
  let server;
  let pages;
  let stranger;
  let browser;

  before(async () => {
    if (!chromiumPath) return;
    pages = await startPageServer();
    stranger = await startPageServer();
    standin = await startStandin();
    server = await startServer({ jellyfinUrl: standin.url, env: { VANDREL_CORS_ORIGINS: pages.url } });
    browser = await launch(chromiumPath);
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    await standin?.stop();
    await pages?.close();
    await stranger?.close();
  });

  async function withPage(origin, fn) {
    const context = await browser.newContext();
    const page = await context.newPage();
    page.setDefaultTimeout(15000);
    try {
      await page.goto(`${origin}/`);
      await page.waitForFunction(() => typeof window.tus?.Upload === 'function');
      return await fn(page);
    } finally {
      await context.close();
    }
  }

  const modes = [
    { name: 'Default_mode', options: { addRequestId: true }, check: (sent) => {
      assert.ok(sent.some((r) => r.method === 'PATCH'));
      assert.ok(sent.every((r) => /^[0-9a-f-]{36}$/.test(r.requestId)), JSON.stringify(sent));
    } },
    { name: 'Parallel_mode', options: { parallelUploads: 2 }, check: (sent) => {
      assert.equal(sent.filter((r) => r.method === 'POST' && r.concat === 'partial').length, 2, JSON.stringify(sent));
      assert.ok(sent.some((r) => r.concat?.startsWith('final;')), JSON.stringify(sent));
    } },
    { name: 'Deferred_length', options: { uploadLengthDeferred: true }, check: (sent) => {
      assert.equal(sent[0].defer, '1', JSON.stringify(sent));
    } },
  ];

  for (const mode of modes) {
    test(`uploads in ${mode.name.replace('_', ' ').toLowerCase()}`, { timeout: 60000 }, async () => {
      const size = 3 * 1024 * 1024 + 17;
      const result = await withPage(pages.url, async (page) => {
        assert.equal(await page.evaluate(pageLogin, server.url), 200);
        return page.evaluate(pageUpload, { api: server.url, size, name: mode.name, options: mode.options });
      });
      assert.ok(result.ok, `${result.error} after ${JSON.stringify(result.sent)}`);
      assert.match(result.url, new RegExp(`^${server.url}/tus/[0-9a-f]{32}$`));
      mode.check(result.sent);
      const target = path.join(server.media, 'photos', 'alice', `2024.03.09.${mode.name}.jpg`);
      await waitFor(() => exists(target), `${target} to be filed`);
      assert.equal((await fs.stat(target)).size, size);
    });
  }

  test('a page of an origin not in the list can neither log in nor upload', { timeout: 30000 }, async () => {
    const cookie = await server.login();
    const result = await withPage(stranger.url, async (page) => {
      // The cookie of a session made elsewhere is in this browser too; its requests still fail.
      await page.context().addCookies([{ name: 'vandrel_session', value: cookie.split('=')[1], url: server.url }]);
      const login = await page.evaluate(pageLogin, server.url);
      const upload = await page.evaluate(pageUpload, { api: server.url, size: 1000, name: 'Stranger', options: {} });
      return { login, upload };
    });
    assert.match(String(result.login), /^error: /);
    assert.equal(result.upload.ok, false);
    assert.equal(await exists(path.join(server.media, 'photos', 'alice', '2024.03.09.Stranger.jpg')), false);
  });
});
