// GET /api/upload?id=<id> (what the server did with an upload) for the browser tests.
// A server that has the endpoint answers it itself. One without it (a build from
// before the endpoint was merged) gets this stand-in through page.route, which reads
// the upload's info file and the user's folder on disk, so that the page can still be
// tested: it says "filed" with the path it finds (suffix included) and "pending" until
// then. Tests that need the server's own answers (reasons for not filing) check
// `outcomeEndpoint` first.
import fs from 'node:fs/promises';
import path from 'node:path';
import { cleanPath, cleanSubdir, composeFinalName } from '../../../web/src/naming.js';
import { withSuffix } from '../../../web/src/batch.js';

/** Whether the server has the endpoint: without a session it answers 401, not the page. */
export async function outcomeEndpoint(server) {
  const res = await fetch(`${server.url}/api/upload?id=00000000000000000000000000000000`);
  await res.arrayBuffer();
  return res.status === 401;
}

const exists = (p) => fs.stat(p).then(() => true, () => false);

/**
 * Routes the page's outcome requests to the stand-in when the server has no endpoint.
 * @param {import('playwright-core').Page | import('playwright-core').BrowserContext} target
 * @param {{url: string, media: string}} server
 * @param {string} userRoot absolute path of the user's folder
 * @returns {Promise<boolean>} true when the stand-in answers
 */
export async function routeOutcomes(target, server, userRoot) {
  if (await outcomeEndpoint(server)) return false;
  /** @type {Map<string, string>} id -> filed path, so each file is claimed once */
  const claimed = new Map();
  await target.route(`${server.url}/api/upload?*`, async (route) => {
    const id = new URL(route.request().url()).searchParams.get('id') ?? '';
    const json = (body, status = 200) => route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });
    if (claimed.has(id)) return json(claimed.get(id));
    let info;
    try {
      info = JSON.parse(await fs.readFile(path.join(server.media, '.vandrel-tus', `${id}.info`), 'utf8'));
    } catch {
      return route.fulfill({ status: 404, body: 'upload not found\n' });
    }
    const m = info.MetaData ?? {};
    const dataLeft = await exists(path.join(server.media, '.vandrel-tus', id));
    const composed = composeFinalName((m.date ?? '').trim(), m.desc ?? '', m.filename || 'upload.bin');
    if ('error' in composed) return json(dataLeft ? { state: 'pending' } : { state: 'not filed', reason: composed.code });
    if (dataLeft) return json({ state: 'pending' });
    const dir = cleanPath(cleanSubdir(m.subdir ?? ''));
    const taken = new Set([...claimed.values()].map((o) => o.path));
    for (let n = 1; n < 1000; n++) {
      const name = n === 1 ? composed.name : withSuffix(composed.name, n);
      const rel = cleanPath(`${dir}/${name}`);
      if (!taken.has(rel) && await exists(path.join(userRoot, rel))) {
        const outcome = { state: 'filed', path: rel, renamed: n > 1 };
        claimed.set(id, outcome);
        return json(outcome);
      }
    }
    return json({ state: 'pending' });
  });
  return true;
}
