// tus-js-client, as a Node program would use it, against the real server and the
// stand-in media server: an interrupted upload resumed from the client's stored
// URL and a parallel upload (concatenation), each also with every PATCH sent as a
// POST naming it (overridePatchMethod), and upload URLs behind a proxy.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import * as tus from 'tus-js-client';
import { exists, randomFile, sha256Of, startServer, startStandin, waitFor } from './lib/harness.js';
import { resumeStored, runUpload } from './lib/tus_client.js';

const MiB = 1024 * 1024;
const idRe = '[0-9a-f]{32}';

/** Every PATCH went as the method asked for: a POST naming it, or a PATCH. */
function assertPatchesSentAs(sent, overridePatchMethod) {
  const patches = sent.filter((r) => r.method === 'PATCH');
  assert.ok(patches.length > 0);
  for (const r of patches) assert.equal(r.sent, overridePatchMethod ? 'POST' : 'PATCH');
  for (const r of sent.filter((q) => q.method !== 'PATCH')) assert.equal(r.sent, r.method);
}

for (const overridePatchMethod of [false, true]) {
  const mode = overridePatchMethod ? ', PATCH sent as POST' : '';
  describe(`tus-js-client against the server${mode}`, () => {
    let standin;
    let server;
    let cookie;
    let work;
    const userRoot = () => path.join(server.media, 'photos', 'alice');

    before(async () => {
      standin = await startStandin();
      server = await startServer({ jellyfinUrl: standin.url });
      cookie = await server.login('alice', 'secret');
      work = await fs.mkdtemp(path.join(os.tmpdir(), 'vandrel-e2e-files-'));
    });

    after(async () => {
      await server?.stop();
      await standin?.stop();
      if (work) await fs.rm(work, { recursive: true, force: true });
    });

    /** Waits until the server has filed `name` and announced it; returns its path. */
    async function filed(name) {
      const target = path.join(userRoot(), name);
      await waitFor(() => exists(target), `${target} to be filed`);
      const update = await waitFor(async () => (await standin.requests()).find((r) =>
        r.method === 'POST' && r.path === '/Library/Media/Updated' && r.body.includes(JSON.stringify(target))),
      `the media server to be told about ${target}`);
      assert.deepEqual(JSON.parse(update.body), { Updates: [{ Path: target, UpdateType: 'Created' }] });
      return target;
    }

    test('an interrupted upload resumes from the stored URL and is filed whole', { timeout: 45000 }, async () => {
      const { file, sha256 } = await randomFile(work, 'holiday.MP4', 20 * MiB);
      const options = {
        endpoint: `${server.url}/tus/`,
        chunkSize: 5 * MiB,
        overridePatchMethod,
        headers: { Cookie: cookie },
        metadata: { desc: 'Summer trip', date: '2024-03-09', filename: 'holiday.MP4' },
        urlStorage: new tus.FileUrlStorage(path.join(work, 'tus-urls.json')),
        removeFingerprintOnSuccess: true,
      };

      const first = await runUpload(file, options, { stopWhen: (accepted) => accepted >= 10 * MiB });
      assert.equal(first.aborted, true);
      assert.match(first.upload.url, new RegExp(`^${server.url}/tus/${idRe}$`));
      assertPatchesSentAs(first.sent, overridePatchMethod);
      const head = await fetch(first.upload.url, { method: 'HEAD', headers: { Cookie: cookie } });
      assert.equal(head.headers.get('Upload-Offset'), String(10 * MiB));
      assert.equal(head.headers.get('Tus-Resumable'), '1.0.0');
      assert.equal(await exists(path.join(userRoot(), '2024.03.09.Summer_trip.mp4')), false);

      let previous;
      const second = await runUpload(file, options, { prepare: async (upload) => { previous = await resumeStored(upload); } });
      assert.equal(previous.uploadUrl, first.upload.url);
      assert.equal(second.upload.url, first.upload.url);
      // It asks where it stopped and carries on from there, without a new creation.
      assert.deepEqual(second.sent.map((r) => [r.method, r.offset]),
        [['HEAD', undefined], ['PATCH', String(10 * MiB)], ['PATCH', String(15 * MiB)]]);
      assertPatchesSentAs(second.sent, overridePatchMethod);

      const target = await filed('2024.03.09.Summer_trip.mp4');
      assert.equal(await sha256Of(target), sha256);
      assert.deepEqual(await options.urlStorage.findAllUploads(), []);
    });

    test('a parallel upload is concatenated and filed whole', { timeout: 45000 }, async () => {
      const { file, sha256 } = await randomFile(work, 'scan.TIFF', 20 * MiB + 12345);
      const { sent } = await runUpload(file, {
        endpoint: `${server.url}/tus/`,
        chunkSize: 5 * MiB,
        parallelUploads: 3,
        overridePatchMethod,
        headers: { Cookie: cookie },
        metadata: { desc: 'Old photos', date: '1999-12-31', filename: 'scan.TIFF' },
      });
      assertPatchesSentAs(sent, overridePatchMethod);
      const creations = sent.filter((r) => r.method === 'POST');
      assert.deepEqual(creations.map((r) => r.concat.split(';')[0]), ['partial', 'partial', 'partial', 'final']);
      const final = creations[3].concat;
      assert.match(final, new RegExp(`^final;${server.url}/tus/${idRe}( ${server.url}/tus/${idRe}){2}$`));

      const target = await filed('1999.12.31.Old_photos.tiff');
      assert.equal(await sha256Of(target), sha256);
      // The parts carry no description, so they stay in the store instead of being filed.
      const names = await fs.readdir(userRoot());
      assert.deepEqual(names.filter((n) => n.startsWith('1999.')), ['1999.12.31.Old_photos.tiff']);
    });
  });
}

describe('upload URLs with VANDREL_PUBLIC_URL', () => {
  const base = 'https://media.example.com/prefix';
  const cases = [
    { name: 'set', publicUrl: base, want: base },
    { name: 'set with a trailing slash', publicUrl: `${base}/`, want: base },
    { name: 'unset', publicUrl: undefined, want: null },
  ];
  let standin;
  before(async () => { standin = await startStandin(); });
  after(async () => { await standin?.stop(); });

  for (const c of cases) {
    test(`Location and final-upload parts when ${c.name}`, { timeout: 20000 }, async () => {
      const server = await startServer({ jellyfinUrl: standin.url, env: c.publicUrl ? { VANDREL_PUBLIC_URL: c.publicUrl } : {} });
      try {
        const cookie = await server.login('alice', 'secret');
        const want = c.want ?? server.url;
        // Forwarded headers must not change the URLs.
        const headers = { Cookie: cookie, 'X-Forwarded-Proto': 'http', 'X-Forwarded-Host': 'proxy.invalid' };
        const create = async (extra, body) => {
          const res = await fetch(`${server.url}/tus/`, { method: 'POST', headers: { ...headers, ...extra }, body });
          assert.equal(res.status, 201, await res.text());
          const location = res.headers.get('Location');
          assert.match(location, new RegExp(`^${want.replace(/[.]/g, '\\.')}/tus/${idRe}$`));
          return location;
        };

        // The server refuses creations it could never file; a folder in the final's way keeps
        // it in the store, so that its bytes can still be read back.
        const meta = `desc ${btoa('Joined')},date ${btoa('2024-01-01')},filename ${btoa('j.txt')}`;
        await fs.mkdir(path.join(server.media, 'photos', 'alice', '2024.01.01.Joined.txt'), { recursive: true });
        await create({ 'Upload-Length': '10', 'Upload-Metadata': meta });
        const chunk = { 'Content-Type': 'application/offset+octet-stream', 'Upload-Concat': 'partial', 'Upload-Length': '3' };
        const parts = [await create(chunk, 'abc'), await create(chunk, 'def')];
        const final = await create({ 'Upload-Concat': `final;${parts.join(' ')}`, 'Upload-Metadata': meta });

        // The parts live behind the proxy's base; ask this server for the final upload by its ID.
        const id = final.split('/').pop();
        const head = await fetch(`${server.url}/tus/${id}`, { method: 'HEAD', headers });
        assert.equal(head.status, 200);
        assert.equal(head.headers.get('Upload-Concat'), `final;${parts.join(' ')}`);
        assert.equal(head.headers.get('Upload-Offset'), '6');
        const get = await fetch(`${server.url}/tus/${id}`, { headers });
        assert.equal(await get.text(), 'abcdef');
      } finally {
        await server.stop();
      }
    });
  }
});
