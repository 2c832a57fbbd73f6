// tus-js-client when the answer to its completing PATCH is lost: the server has stored
// every byte and filed the upload, but the client never hears so. Asking again must
// tell it that the upload is complete, so that no second copy is uploaded and filed.
// And as the page sends a small file, with its creation: when that answer is lost the
// client has no upload URL to ask, sends the file again, and the server files no second
// copy.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import * as tus from 'tus-js-client';
import { exists, randomFile, sha256Of, startServer, startStandin, waitFor } from './lib/harness.js';
import { resumeStored, runUpload } from './lib/tus_client.js';

const MiB = 1024 * 1024;

/**
 * A loopback proxy in front of the server. Once armed with an offset, it cuts the
 * client's connection instead of passing on the first answer of status `cutStatus` that
 * reports that offset: the request reached the server, its answer never reaches the client.
 */
async function startCuttingProxy(serverPort) {
  const state = { cutAt: null, cutStatus: '204', cut: 0 };
  const sockets = new Set();
  const proxy = net.createServer((client) => {
    const upstream = net.connect(serverPort, '127.0.0.1');
    sockets.add(client).add(upstream);
    const end = () => { client.destroy(); upstream.destroy(); };
    client.on('error', end).on('close', end);
    upstream.on('error', end).on('close', end);
    client.pipe(upstream);
    upstream.on('data', (data) => {
      const head = data.toString('latin1');
      if (state.cutAt !== null && head.startsWith(`HTTP/1.1 ${state.cutStatus} `) && head.includes(`\r\nUpload-Offset: ${state.cutAt}\r\n`)) {
        state.cutAt = null;
        state.cut += 1;
        end();
        return;
      }
      client.write(data);
    });
  });
  proxy.listen(0, '127.0.0.1');
  await new Promise((resolve) => proxy.once('listening', resolve));
  return {
    url: `http://127.0.0.1:${proxy.address().port}`,
    state,
    close: () => new Promise((resolve) => {
      for (const s of sockets) s.destroy();
      proxy.close(resolve);
    }),
  };
}

describe('a lost answer to the completing PATCH', () => {
  let standin;
  let server;
  let proxy;
  let cookie;
  let work;
  const userRoot = () => path.join(server.media, 'photos', 'alice');

  before(async () => {
    standin = await startStandin();
    server = await startServer({ jellyfinUrl: standin.url });
    proxy = await startCuttingProxy(server.port);
    cookie = await server.login('alice', 'secret');
    work = await fs.mkdtemp(path.join(os.tmpdir(), 'vandrel-e2e-lost-'));
  });

  after(async () => {
    await proxy?.close();
    await server?.stop();
    await standin?.stop();
    if (work) await fs.rm(work, { recursive: true, force: true });
  });

  async function outcomeOf(url) {
    const id = url.split('/').pop();
    const res = await fetch(`${server.url}/api/upload?id=${id}`, { headers: { Cookie: cookie } });
    assert.equal(res.status, 200);
    return res.json();
  }

  const cases = [
    { name: 'the client retries on its own', desc: 'Retried', retry: true },
    { name: 'the client starts again from its stored URL', desc: 'Resumed', retry: false },
  ];
  for (const c of cases) {
    test(`${c.name}: one file in the folder`, { timeout: 45000 }, async () => {
      const size = 3 * MiB + 1234;
      const { file, sha256 } = await randomFile(work, `${c.desc}.JPG`, size);
      const name = `2024.08.01.${c.desc}.jpg`;
      const options = {
        endpoint: `${proxy.url}/tus/`,
        chunkSize: MiB,
        headers: { Cookie: cookie },
        metadata: { desc: c.desc, date: '2024-08-01', filename: `${c.desc}.JPG` },
        urlStorage: new tus.FileUrlStorage(path.join(work, `${c.desc}-urls.json`)),
        retryDelays: c.retry ? [100, 500, 1000, 2000] : null,
      };
      const cutBefore = proxy.state.cut;
      proxy.state.cutStatus = '204';
      proxy.state.cutAt = size;

      const first = await runUpload(file, options, { settle: true });
      assert.equal(proxy.state.cut, cutBefore + 1, 'the answer to the completing PATCH was cut');
      const filed = path.join(userRoot(), name);
      await waitFor(() => exists(filed), `${filed} to be filed`);
      let second = first;
      if (c.retry) {
        assert.equal(first.error, null, String(first.error));
        // Its retry asked where the upload stands and learnt that it is complete.
        assert.deepEqual(first.sent.slice(-2).map((r) => [r.method, r.offset]), [['PATCH', String(3 * MiB)], ['HEAD', undefined]]);
      } else {
        assert.notEqual(first.error, null);
        second = await runUpload(file, options, { prepare: resumeStored, settle: true });
        assert.equal(second.error, null, String(second.error));
        assert.deepEqual(second.sent.map((r) => [r.method, r.offset]), [['HEAD', undefined]]);
      }
      assert.equal(second.upload.url, first.upload.url);

      assert.equal(await sha256Of(filed), sha256);
      const names = (await fs.readdir(userRoot())).filter((n) => n.includes(c.desc));
      assert.deepEqual(names, [name]);
      assert.deepEqual(await outcomeOf(first.upload.url),
        { state: 'filed', path: name, renamed: false, dateSource: 'given' });
      // The store holds only the filed upload's info file and its outcome.
      const store = await fs.readdir(path.join(server.media, '.vandrel-tus'));
      const id = first.upload.url.split('/').pop();
      assert.deepEqual(store.filter((n) => n.startsWith(id)).sort(), [`${id}.info`, `${id}.outcome`]);
    });
  }

  test('a small file sent with its creation: sent again, and not filed twice', { timeout: 45000 }, async () => {
    const size = 300 * 1024 + 17;
    const { file, sha256 } = await randomFile(work, 'Small.JPG', size);
    const name = '2024.08.02.Small.jpg';
    const options = {
      endpoint: `${proxy.url}/tus/`,
      chunkSize: 8 * MiB,
      uploadDataDuringCreation: true,
      headers: { Cookie: cookie },
      metadata: { desc: 'Small', date: '2024-08-02', filename: 'Small.JPG' },
      urlStorage: new tus.FileUrlStorage(path.join(work, 'small-urls.json')),
      retryDelays: [100, 500, 1000, 2000],
    };
    const cutBefore = proxy.state.cut;
    proxy.state.cutStatus = '201';
    proxy.state.cutAt = size;
    const { upload, sent, error } = await runUpload(file, options, { settle: true });
    assert.equal(error, null, String(error));
    assert.equal(proxy.state.cut, cutBefore + 1, 'the answer to the creation was cut');
    // No URL to ask: the whole file went again with a second creation, and nothing else.
    assert.deepEqual(sent.map((r) => [r.method, r.status]), [['POST', undefined], ['POST', 201]]);
    const filed = path.join(userRoot(), name);
    assert.equal(await sha256Of(filed), sha256);
    const outcome = await waitFor(async () => {
      const o = await outcomeOf(upload.url);
      return o.state === 'pending' ? null : o;
    }, 'the second upload to be dealt with');
    assert.deepEqual(outcome, { state: 'already in library', path: name });
    const names = (await fs.readdir(userRoot())).filter((n) => n.includes('Small'));
    assert.deepEqual(names, [name]);
  });
});
