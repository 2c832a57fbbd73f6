// Shared pieces of the browser tests: a server with the stand-in media server, Chromium,
// fresh pages that leave a picture behind on failure, and waiting for text.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { findChromium, launch } from './browser.js';
import { root, sleep, startServer, startStandin, waitFor } from './harness.js';

export const artifacts = path.join(root, 'tests', 'e2e', 'artifacts');
export const chromiumPath = findChromium();
export const skip = chromiumPath ? false : 'no Chromium found (set VANDREL_CHROMIUM or put chromium on PATH)';

/** Polls the locator's text until `want` (a string, trimmed, or a RegExp) matches; fails with the last text seen. */
export async function untilText(locator, want, timeout = 15000) {
  const deadline = Date.now() + timeout;
  let seen = '';
  while (Date.now() < deadline) {
    seen = (await locator.textContent({ timeout }).catch(() => '')) ?? '';
    if (typeof want === 'string' ? seen.trim() === want : want.test(seen)) return seen.trim();
    await sleep(50);
  }
  assert.fail(`expected ${want instanceof RegExp ? want : JSON.stringify(want)}, last saw ${JSON.stringify(seen)}`);
}

export const entry = (page, name) => page.locator(`[data-testid="library-entry"][data-name="${name}"]`);
export const item = (page, name, state) =>
  page.locator(`[data-testid="upload-item"][data-file-name="${name}"]${state ? `[data-state="${state}"]` : ''}`);

/** Starts the stand-in, a server and Chromium; `stop` ends them. */
export async function setUp(serverOpts = {}) {
  const standin = await startStandin();
  const server = await startServer({ jellyfinUrl: standin.url, ...serverOpts });
  const browser = await launch(chromiumPath);
  return {
    standin,
    server,
    browser,
    userRoot: path.join(server.media, 'photos', 'alice'),
    async stop() {
      await browser.close();
      await server.stop();
      await standin.stop();
    },
  };
}

/** A fresh context; on failure a picture of each of its pages is kept as `<name>-<n>.png`. */
export async function withContext(env, name, fn, { viewport = { width: 1200, height: 900 }, hasTouch = false } = {}) {
  const context = await env.browser.newContext({ viewport, locale: 'en-US', hasTouch });
  context.setDefaultTimeout(15000);
  try {
    await fn(context);
  } catch (err) {
    await fs.mkdir(artifacts, { recursive: true });
    let n = 0;
    for (const p of context.pages()) {
      await p.screenshot({ path: path.join(artifacts, `${name}-${++n}.png`), fullPage: true }).catch(() => {});
    }
    throw err;
  } finally {
    await context.close();
  }
}

/** Opens the page and logs in as alice. */
export async function logIn(page, env) {
  await page.goto(`${env.server.url}/`);
  await page.getByLabel('User name').fill('alice');
  await page.getByLabel('Password').fill('secret');
  await page.getByRole('button', { name: 'Log in' }).click();
  await untilText(page.getByTestId('whoami-name'), 'alice');
}

/** Limits the page's network to `kbps` kilobytes per second each way (0: no limit). */
export async function throttle(page, kbps) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', {
    offline: false,
    latency: 0,
    downloadThroughput: kbps > 0 ? kbps * 1024 : -1,
    uploadThroughput: kbps > 0 ? kbps * 1024 : -1,
  });
  return cdp;
}

/**
 * Whether the server reads the date from the file's bytes when asked with date=auto: one
 * upload of `photo` (taken on the day `want` names, "YYYY.MM.DD.") through the plain
 * protocol, and the outcome it reports. Gives false when it does, else why not.
 */
export async function serverReadsDates(env, photo, want) {
  const cookie = await env.server.login('alice', 'secret');
  const b64 = (s) => Buffer.from(s).toString('base64');
  const meta = [['filename', 'probe.jpg'], ['desc', 'Probe'], ['date', 'auto'], ['fallbackdate', '2001-01-01'], ['subdir', 'probe']]
    .map(([k, v]) => `${k} ${b64(v)}`).join(',');
  const res = await fetch(`${env.server.url}/tus/`, {
    method: 'POST',
    headers: {
      Cookie: cookie, 'Tus-Resumable': '1.0.0', 'Upload-Length': String(photo.length), 'Upload-Metadata': meta,
      'Content-Type': 'application/offset+octet-stream',
    },
    body: photo,
  });
  assert.equal(res.status, 201, await res.text());
  const id = new URL(res.headers.get('location'), env.server.url).pathname.split('/').pop();
  const outcome = await waitFor(async () => {
    const o = await (await fetch(`${env.server.url}/api/upload?id=${id}`, { headers: { Cookie: cookie } })).json();
    return o.state === 'pending' ? null : o;
  }, 'the probe upload to be filed');
  await fs.rm(path.join(env.userRoot, 'probe'), { recursive: true, force: true });
  if (outcome.state === 'filed' && outcome.dateSource === 'file' && outcome.path.startsWith(`probe/${want}`)) return false;
  return `the server does not read capture dates yet (date=auto gave ${JSON.stringify(outcome)})`;
}
