// A batch of uploads with tus-js-client, for the live package test (tests/package):
//   node upload_batch.js <endpoint> <cookie> <count> <bytes> [<certificate>]
// With a certificate (PEM), the endpoint is an https:// one that the certificate vouches
// for, and its host name is taken to be this machine (the proxy on loopback). Sends
// <count> uploads of <bytes> random bytes each, four at a time, in 64 KiB chunks, and
// retries as a tus client does (HEAD, then on from the offset the server has) when the
// server goes away meanwhile. Prints one JSON line per finished upload, in the order they
// finish: {"n", "url", "sha256", "name", "resumed"} (resumed: how many HEADs it sent to
// learn where to go on from); a line {"error"} for one that failed for good.
import { createHash, randomBytes } from 'node:crypto';
import dns from 'node:dns';
import { readFileSync } from 'node:fs';
import * as tus from 'tus-js-client';

const [endpoint, cookie, count, bytes, certificate] = process.argv.slice(2);
const httpStack = certificate
  ? new tus.DefaultHttpStack({
    ca: readFileSync(certificate),
    lookup: (_host, options, callback) => dns.lookup('127.0.0.1', options, callback),
  })
  : undefined;

function one(n) {
  const data = randomBytes(Number(bytes));
  const name = `batch_${n}`;
  let resumed = 0;
  return new Promise((resolve) => {
    const upload = new tus.Upload(data, {
      endpoint,
      chunkSize: 64 * 1024,
      // Bounded: 20 tries over about 15 s, enough for a restart, never for ever.
      retryDelays: Array(20).fill(750),
      headers: { Cookie: cookie },
      httpStack,
      metadata: { desc: name, date: '2024-06-01', filename: `${name}.bin` },
      removeFingerprintOnSuccess: true,
      onBeforeRequest: (req) => {
        if (req.getMethod() === 'HEAD') resumed += 1;
      },
      onSuccess: () => {
        const sha256 = createHash('sha256').update(data).digest('hex');
        console.log(JSON.stringify({ n, url: upload.url, sha256, name, resumed }));
        resolve();
      },
      onError: (err) => {
        console.log(JSON.stringify({ n, error: String(err) }));
        resolve();
      },
    });
    upload.start();
  });
}

let next = 0;
async function worker() {
  while (next < Number(count)) await one(next++);
}
await Promise.all([worker(), worker(), worker(), worker()]);
