// The shipped proxy configurations (deploy/nginx/vandrel.conf, deploy/caddy/Caddyfile),
// run by Debian's nginx and Caddy on loopback with a certificate made here, in front
// of the real server: `nginx -t` and `caddy validate`; tus-js-client through each with
// its default options (one PATCH of the whole file) and with 8 MiB chunks; an upload
// cut off mid-chunk, whose bytes that came are kept and resumed; a HEAD while the
// server is down, which must make the client wait instead of starting over; and the
// page in Chromium behind nginx rewriting Host.
import assert from 'node:assert/strict';
import { statSync } from 'node:fs';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import * as tus from 'tus-js-client';
import { randomFile, sha256Of, sleep, startStandin, waitFor, exists } from './lib/harness.js';
import {
  caddyValidate, caddyfileFor, chunkedRequest, findProgram, makeCertificate, nginxTest, request, serverBehindProxy,
  shippedCaddyfile, siteFor, startCaddy, startNginx,
} from './lib/proxy.js';
import { resumeStored, runUpload } from './lib/tus_client.js';

const MiB = 1024 * 1024;
const idRe = '[0-9a-f]{32}';
const nginx = findProgram('nginx');
const caddy = findProgram('caddy');
const openssl = findProgram('openssl');
const missing = (name, program) => (program && openssl ? false : `${name} or openssl not found (scripts/install-deps installs them)`);

/** Each proxy: how to check its shipped file, how to start it, what a HEAD gets while the server is down. */
const proxies = [
  {
    name: 'nginx',
    skip: missing('nginx', nginx),
    check: async (dir, certificate) => {
      const { status, output } = await nginxTest(nginx, dir, await siteFor({ ...certificate, keepListen: true }));
      assert.equal(status, 0, output);
      assert.match(output, /syntax is ok/);
      assert.match(output, /test is successful/);
    },
    start: async (dir, certificate, port, upstreamPort) =>
      startNginx(nginx, dir, await siteFor({ ...certificate, port, upstreamPort }), port),
    // It answers at once, with 423 (retry later) instead of 502.
    whileDown: 'answers 423',
  },
  {
    name: 'Caddy',
    skip: missing('caddy', caddy),
    check: async (dir) => {
      const { status, output } = caddyValidate(caddy, dir, shippedCaddyfile);
      assert.equal(status, 0, output);
      assert.match(output, /Valid configuration/);
    },
    start: async (dir, certificate, port, upstreamPort) =>
      startCaddy(caddy, dir, await caddyfileFor({ ...certificate, port, upstreamPort }), port),
    // It waits for the server to come back (lb_try_duration) and then answers.
    whileDown: 'waits',
  },
];

for (const proxyKind of proxies) describe(`tus-js-client through ${proxyKind.name}`, { skip: proxyKind.skip }, () => {
  let dir;
  let certificate;
  let standin;
  let server;
  let proxy;
  let base;
  let cookie;
  let httpStack;
  let work;

  before(async () => {
    dir = await fs.mkdtemp(path.join(os.tmpdir(), 'vandrel-proxy-'));
    // nginx's workers (nobody, when run as root) reach their temporary files beneath it.
    await fs.chmod(dir, 0o755);
    work = path.join(dir, 'files');
    await fs.mkdir(work);
    certificate = await makeCertificate(dir);
    httpStack = new tus.DefaultHttpStack({ ca: certificate.pem });
    standin = await startStandin();
    const proxyDir = path.join(dir, 'proxy');
    await fs.mkdir(proxyDir);
    ({ base, server, proxy } = await serverBehindProxy({
      dir, jellyfinUrl: standin.url,
      startProxy: (port, upstreamPort) => proxyKind.start(proxyDir, certificate, port, upstreamPort),
    }));
    const login = await request(`${base}/api/login`, {
      method: 'POST',
      ca: certificate.pem,
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ username: 'alice', password: 'secret' }),
    });
    assert.equal(login.status, 200, login.body);
    // Through TLS the cookie keeps its Secure flag.
    assert.match(login.headers['set-cookie'][0], /; *Secure/i);
    cookie = login.headers['set-cookie'][0].split(';')[0];
  });

  after(async () => {
    await proxy?.stop();
    await server?.stop();
    await standin?.stop();
    if (dir) await fs.rm(dir, { recursive: true, force: true });
  });

  const options = (extra = {}) => ({
    endpoint: `${base}/tus/`,
    headers: { Cookie: cookie },
    httpStack,
    ...extra,
  });

  async function filed(name, sha256) {
    const target = path.join(server.userRoot, name);
    await waitFor(() => exists(target), `${target} to be filed`, 20000);
    assert.equal(await sha256Of(target), sha256);
  }

  test(`${proxyKind.name} accepts the shipped file`, async () => {
    const checkDir = path.join(dir, 'check');
    await fs.mkdir(checkDir);
    await proxyKind.check(checkDir, certificate);
  });

  test('the metrics and the debug endpoints stay off the public site', async () => {
    for (const p of ['/metrics', '/metrics/', '/debug/env', '/debug/write-test', '/debug']) {
      const res = await request(`${base}${p}`, { ca: certificate.pem, headers: { Cookie: cookie } });
      assert.equal(res.status, 404, p);
      assert.doesNotMatch(res.body, /vandrel_/, p);
    }
    // The page and the API still go through.
    const page = await request(`${base}/`, { ca: certificate.pem });
    assert.equal(page.status, 200);
    const me = await request(`${base}/api/whoami`, { ca: certificate.pem, headers: { Cookie: cookie } });
    assert.equal(me.status, 200, me.body);
  });

  test('default options: the whole file in one PATCH, with https:// upload URLs', { timeout: 60000 }, async () => {
    const { file, sha256 } = await randomFile(work, 'whole.MP4', 24 * MiB + 5);
    const { upload, sent } = await runUpload(file, options({ metadata: { desc: 'In one go', date: '2024-01-02', filename: 'whole.MP4' } }));
    assert.match(upload.url, new RegExp(`^${base}/tus/${idRe}$`));
    assert.deepEqual(sent.map((r) => [r.method, r.offset, r.status]), [['POST', undefined, 201], ['PATCH', '0', 204]]);
    await filed('2024.01.02.In_one_go.mp4', sha256);
  });

  test('8 MiB chunks', { timeout: 60000 }, async () => {
    const { file, sha256 } = await randomFile(work, 'chunks.mov', 20 * MiB + 1234);
    const { upload, sent } = await runUpload(file, options({ chunkSize: 8 * MiB, metadata: { desc: 'In chunks', date: '2024-01-03', filename: 'chunks.mov' } }));
    assert.match(upload.url, new RegExp(`^${base}/tus/${idRe}$`));
    assert.deepEqual(sent.map((r) => [r.method, r.offset, r.status]),
      [['POST', undefined, 201], ['PATCH', '0', 204], ['PATCH', String(8 * MiB), 204], ['PATCH', String(16 * MiB), 204]]);
    await filed('2024.01.03.In_chunks.mov', sha256);
  });

  test('a PATCH cut off mid-body keeps the bytes that came, and the client resumes from them', { timeout: 60000 }, async () => {
    // Large enough that the cut always comes before the last byte, however fast the machine.
    const total = 128 * MiB;
    const { file, sha256 } = await randomFile(work, 'cut.mp4', total);
    const urlStorage = new tus.FileUrlStorage(path.join(work, 'cut-urls.json'));
    const opts = options({ urlStorage, metadata: { desc: 'Cut off', date: '2024-01-04', filename: 'cut.mp4' } });
    // Cut the one PATCH once the server has written a few MiB of it.
    let cut = false;
    const first = await runUpload(file, opts, {
      onProgress: (bytes, upload, abort) => {
        const id = upload.url?.split('/').pop();
        if (!id || cut) return;
        const size = (() => { try { return statSync(path.join(server.store, id)).size; } catch { return 0; } })();
        if (size >= 4 * MiB || bytes >= total / 4) {
          cut = true;
          abort();
        }
      },
    });
    assert.equal(first.aborted, true);
    const id = first.upload.url.split('/').pop();

    // Once the server has seen the connection go, it answers with what it kept.
    const { offset } = await waitFor(async () => {
      const head = await request(first.upload.url, { method: 'HEAD', ca: certificate.pem, headers: { Cookie: cookie, 'Tus-Resumable': '1.0.0' } });
      return head.status === 200 && { offset: Number(head.headers['upload-offset']) };
    }, 'the cut upload to be unlocked');
    assert.ok(offset > 0 && offset < total, `offset ${offset}`);
    assert.equal(offset, statSync(path.join(server.store, id)).size);

    const second = await runUpload(file, { ...opts, retryDelays: [200, 500, 1000] }, {
      prepare: resumeStored,
    });
    assert.equal(second.upload.url, first.upload.url);
    assert.deepEqual(second.sent.map((r) => [r.method, r.offset, r.status]), [['HEAD', undefined, 200], ['PATCH', String(offset), 204]]);
    await filed('2024.01.04.Cut_off.mp4', sha256);
  });

  test('a chunked PATCH streams through, and what came before a cut is kept', { timeout: 60000 }, async () => {
    const b64 = (t) => Buffer.from(t).toString('base64');
    const meta = `desc ${b64('Chunked')},date ${b64('2024-01-06')},filename ${b64('c.bin')}`;
    const created = await request(`${base}/tus/`, {
      method: 'POST',
      ca: certificate.pem,
      headers: { Cookie: cookie, 'Tus-Resumable': '1.0.0', 'Upload-Length': String(64 * MiB), 'Upload-Metadata': meta },
    });
    assert.equal(created.status, 201, created.body);
    const id = created.headers.location.split('/').pop();
    const size = () => { try { return statSync(path.join(server.store, id)).size; } catch { return 0; } };
    // No Content-Length: the proxy must pass the body on as it comes (nginx does so only
    // with HTTP/1.1 to the server), or nothing reaches the server before the end.
    const patch = chunkedRequest(`${base}/tus/${id}`, {
      method: 'PATCH',
      ca: certificate.pem,
      headers: { Cookie: cookie, 'Tus-Resumable': '1.0.0', 'Upload-Offset': '0', 'Content-Type': 'application/offset+octet-stream' },
    });
    const piece = Buffer.alloc(256 * 1024, 7);
    for (let sent = 0; size() < 2 * MiB; sent += piece.length) {
      assert.ok(sent < 48 * MiB, `only ${size()} bytes reached the server of ${sent} sent`);
      await patch.write(piece);
      await sleep(5);
    }
    patch.cut();
    const { offset } = await waitFor(async () => {
      const head = await request(`${base}/tus/${id}`, { method: 'HEAD', ca: certificate.pem, headers: { Cookie: cookie, 'Tus-Resumable': '1.0.0' } });
      return head.status === 200 && { offset: Number(head.headers['upload-offset']) };
    }, 'the cut upload to be unlocked');
    assert.ok(offset >= 2 * MiB, `offset ${offset}`);
    assert.equal(offset, size());
  });

  test(`while the server is down, HEAD ${proxyKind.whileDown} and the client does not start over`, { timeout: 60000 }, async () => {
    const { file, sha256 } = await randomFile(work, 'restart.mp4', 20 * MiB);
    const urlStorage = new tus.FileUrlStorage(path.join(work, 'restart-urls.json'));
    const opts = options({ urlStorage, chunkSize: 8 * MiB, metadata: { desc: 'Across a restart', date: '2024-01-05', filename: 'restart.mp4' } });
    const first = await runUpload(file, opts, { stopWhen: (accepted) => accepted >= 8 * MiB });
    assert.equal(first.aborted, true);

    await server.stop();
    const head = () => request(first.upload.url, { method: 'HEAD', ca: certificate.pem, headers: { Cookie: cookie, 'Tus-Resumable': '1.0.0' } });
    if (proxyKind.whileDown === 'answers 423') {
      const down = await head();
      assert.equal(down.status, 423);
      assert.equal(down.headers['retry-after'], '5');
    } else {
      const waiting = head();
      await sleep(1000);
      await server.start();
      const answer = await waiting;
      assert.equal(answer.status, 200);
      assert.equal(answer.headers['upload-offset'], String(8 * MiB));
      await server.stop();
    }

    // The server comes back while the client is retrying: behind nginx once it has been told
    // 423; Caddy holds the request while it tries the server again, so a while later.
    let refused;
    const refusal = new Promise((resolve) => { refused = resolve; });
    const restarted = (proxyKind.whileDown === 'answers 423' ? refusal : sleep(1500)).then(() => server.start());
    const second = await runUpload(file, { ...opts, retryDelays: [300, 600, 1000, 1000, 2000, 2000, 4000] }, {
      prepare: resumeStored,
      onAnswer: (r) => { if (r.status === 423) refused(); },
    });
    await restarted;
    assert.equal(second.upload.url, first.upload.url);
    if (proxyKind.whileDown === 'answers 423') {
      assert.ok(second.sent.some((r) => r.method === 'HEAD' && r.status === 423), JSON.stringify(second.sent));
    }
    assert.deepEqual(second.sent.filter((r) => r.status !== 423).map((r) => [r.method, r.offset, r.status]),
      [['HEAD', undefined, 200], ['PATCH', String(8 * MiB), 204], ['PATCH', String(16 * MiB), 204]]);
    await filed('2024.01.05.Across_a_restart.mp4', sha256);
  });
});

// playwright-core needs node 20; the tus tests above run on older ones too.
const { findChromium, launch } = Number(process.versions.node.split('.')[0]) >= 20
  ? await import('./lib/browser.js') : { findChromium: () => null };
const chromiumPath = findChromium();
describe('the page in Chromium through nginx that rewrites Host', { skip: missing('nginx', nginx) || (chromiumPath ? false : 'no Chromium found (or node older than 20)') }, () => {
  let dir;
  let standin;
  let server;
  let proxy;
  let browser;
  let base;

  before(async () => {
    dir = await fs.mkdtemp(path.join(os.tmpdir(), 'vandrel-proxy-page-'));
    await fs.chmod(dir, 0o755);
    const certificate = await makeCertificate(dir);
    standin = await startStandin();
    const proxyDir = path.join(dir, 'proxy');
    await fs.mkdir(proxyDir);
    ({ base, server, proxy } = await serverBehindProxy({
      dir, jellyfinUrl: standin.url,
      startProxy: async (port, upstreamPort) =>
        startNginx(nginx, proxyDir, await siteFor({ ...certificate, port, upstreamPort, rewriteHost: true }), port),
    }));
    browser = await launch(chromiumPath);
  });

  after(async () => {
    await browser?.close();
    await proxy?.stop();
    await server?.stop();
    await standin?.stop();
    if (dir) await fs.rm(dir, { recursive: true, force: true });
  });

  test('log in and upload', { timeout: 60000 }, async () => {
    const context = await browser.newContext({ ignoreHTTPSErrors: true, locale: 'en-US' });
    const page = await context.newPage();
    page.setDefaultTimeout(20000);
    const pageErrors = [];
    page.on('pageerror', (err) => pageErrors.push(err.message));
    try {
      await page.goto(`${base}/`);
      await page.getByLabel('User name').fill('alice');
      await page.getByLabel('Password').fill('secret');
      await page.getByRole('button', { name: 'Log in' }).click();
      await page.getByTestId('whoami-name').filter({ hasText: 'alice' }).waitFor();

      const file = path.join(dir, 'beach.JPG');
      const bytes = (await randomFile(dir, 'beach.JPG', 10 * MiB)).sha256;
      await page.getByLabel('Choose files').setInputFiles([file]);
      const item = page.locator('[data-testid="upload-item"][data-file-name="beach.JPG"]');
      await item.getByLabel('Description').fill('Through the proxy');
      await item.getByLabel('Date').fill('2024-02-03');
      await page.getByTestId('upload-all').click();
      // What the page shows once done is the page's own tests' business; here the file
      // on disk is what counts.
      const target = path.join(server.userRoot, '2024.02.03.Through_the_proxy.jpg');
      await waitFor(() => exists(target), `${target} to be filed`, 20000);
      assert.equal(await sha256Of(target), bytes);
      assert.deepEqual(pageErrors, []);
    } catch (err) {
      const artifacts = path.join(path.dirname(new URL(import.meta.url).pathname), 'artifacts');
      await fs.mkdir(artifacts, { recursive: true });
      await page.screenshot({ path: path.join(artifacts, 'proxy-page.png'), fullPage: true }).catch(() => {});
      throw err;
    } finally {
      await context.close();
    }
  });
});
