// Starts the real server and the stand-in media server on free loopback ports,
// each with its own temporary folders, and ends them by pid when a test is done.
import { spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { once } from 'node:events';
import { createReadStream } from 'node:fs';
import fs from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const binary = process.env.VANDREL_BIN || path.join(root, 'build', 'vandrel');
const standinScript = path.join(root, 'tools', 'standin_jellyfin', 'standin_jellyfin.py');

export const defaultUsers = 'alice:secret:admin,Bob:pw';
export const defaultUserMap = 'map:\n  alice: photos/alice\n  Bob: family/bob\n';

/** A port that was free a moment ago; the server binds it itself. */
export async function freePort() {
  const srv = net.createServer();
  srv.listen(0, '127.0.0.1');
  await once(srv, 'listening');
  const { port } = /** @type {net.AddressInfo} */ (srv.address());
  srv.close();
  await once(srv, 'close');
  return port;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Polls `probe` until it returns something truthy, or fails after `timeout` ms. */
export async function waitFor(probe, what, timeout = 10000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

/**
 * Whether the process `pid` itself holds a listening socket on the port. A connection that
 * succeeds proves less: a test running beside may have taken the port before the process
 * could bind it, and the connection then reaches that test's listener.
 */
export async function listens(pid, port) {
  const listening = new Set();
  for (const name of ['tcp', 'tcp6']) {
    const table = await fs.readFile(`/proc/net/${name}`, 'utf8').catch(() => '');
    for (const line of table.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length > 9 && f[3] === '0A' && parseInt(f[1].split(':').pop(), 16) === port) listening.add(f[9]);
    }
  }
  if (listening.size === 0) return false;
  const fds = await fs.readdir(`/proc/${pid}/fd`).catch(() => []);
  for (const fd of fds) {
    const target = await fs.readlink(`/proc/${pid}/fd/${fd}`).catch(() => '');
    const m = /^socket:\[(\d+)\]$/.exec(target);
    if (m && listening.has(m[1])) return true;
  }
  return false;
}

/** Ends a child by its pid: SIGTERM, then SIGKILL if it lingers. */
export async function end(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = once(child, 'exit');
  process.kill(child.pid, 'SIGTERM');
  const timer = setTimeout(() => { if (child.exitCode === null) process.kill(child.pid, 'SIGKILL'); }, 5000);
  await exited;
  clearTimeout(timer);
}

/** The stand-in media server; it prints its port on its first line. */
export async function startStandin({ users = defaultUsers } = {}) {
  const child = spawn(process.env.VANDREL_PYTHON || 'python3', [standinScript, '--port', '0', '--users', users, '--quiet'],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const [first] = await Promise.race([
    once(lines, 'line'),
    once(child, 'exit').then(() => { throw new Error('the stand-in media server did not start'); }),
  ]);
  lines.close();
  child.stdout.resume();
  const url = `http://127.0.0.1:${Number(first.trim().split(':').pop())}`;
  return {
    url,
    pid: child.pid,
    /** The media-server calls it received (its own control calls left out). */
    async requests() {
      const res = await fetch(`${url}/_standin/requests`);
      return (await res.json()).filter((r) => !r.path.startsWith('/_standin'));
    },
    stop: () => end(child),
  };
}

/**
 * One vandrel process with its own media root, upload store and user map.
 * @param {{jellyfinUrl?: string, env?: Record<string, string | null>, userMap?: string}} opts
 */
export async function startServer({ jellyfinUrl, env = {}, userMap = defaultUserMap } = {}) {
  const tmp = await fs.mkdtemp(path.join(os.tmpdir(), 'vandrel-e2e-'));
  const media = path.join(tmp, 'media');
  await fs.mkdir(path.join(media, '.vandrel-tus'), { recursive: true });
  const userMapFile = path.join(tmp, 'user-map.yaml');
  await fs.writeFile(userMapFile, userMap);
  let port = await freePort();
  const log = await fs.open(path.join(tmp, 'server.log'), 'a');
  const fullEnv = {
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    TZ: process.env.TZ ?? 'UTC',
    VANDREL_MEDIA_ROOT: media,
    VANDREL_USER_MAP_FILE: userMapFile,
    VANDREL_SESSION_KEY: 'e2e-session-key-for-the-browser-tests',
    VANDREL_COOKIE_INSECURE: '1',
    VANDREL_BIND: `127.0.0.1:${port}`,
    ...(jellyfinUrl ? { JELLYFIN_URL: jellyfinUrl } : {}),
    ...env,
  };
  // A variable given as null is left out altogether.
  for (const [k, v] of Object.entries(fullEnv)) if (v === null) delete fullEnv[k];
  const readLog = () => fs.readFile(path.join(tmp, 'server.log'), 'utf8').catch(() => '');
  const run = async () => {
    const c = spawn(binary, [], { cwd: tmp, stdio: ['ignore', log.fd, log.fd], env: fullEnv });
    await waitFor(async () => {
      if (c.exitCode !== null) throw new Error(`vandrel exited at start-up:\n${await readLog()}`);
      return listens(c.pid, port);
    }, 'vandrel to listen');
    return c;
  };
  let child;
  // The port was free a moment ago; a test running beside this one (or a connection it made)
  // may hold it by now, and then another is tried.
  for (let attempt = 1; ; attempt += 1) {
    try {
      child = await run();
      break;
    } catch (err) {
      if (attempt < 3 && /bind: address already in use/.test(String(err))) {
        port = await freePort();
        fullEnv.VANDREL_BIND = `127.0.0.1:${port}`;
        continue;
      }
      await log.close();
      await fs.rm(tmp, { recursive: true, force: true });
      throw err;
    }
  }
  const url = `http://127.0.0.1:${port}`;
  return {
    url,
    port,
    media,
    get pid() { return child.pid; },
    readLog,
    /** Logs in and returns the session cookie as "name=value". */
    async login(username = 'alice', password = 'secret') {
      const res = await fetch(`${url}/api/login`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ username, password }),
      });
      if (res.status !== 200) throw new Error(`login failed: ${res.status} ${await res.text()}`);
      const setCookie = res.headers.getSetCookie?.()[0] ?? res.headers.get('set-cookie') ?? '';
      return setCookie.split(';')[0];
    },
    /** Ends the process, as a crash or an outage would, and leaves its folders. */
    async kill() {
      await end(child);
    },
    /** Starts it again on the same port with the same folders. */
    async restart() {
      await end(child);
      child = await run();
    },
    async stop() {
      await end(child);
      await log.close();
      await fs.rm(tmp, { recursive: true, force: true });
    },
  };
}

/** Writes `size` random bytes to a new file in `dir`; returns its path and SHA-256. */
export async function randomFile(dir, name, size) {
  const file = path.join(dir, name);
  const block = 1024 * 1024;
  const hash = createHash('sha256');
  const fh = await fs.open(file, 'w');
  for (let left = size; left > 0; left -= block) {
    const buf = randomBytes(Math.min(block, left));
    hash.update(buf);
    await fh.write(buf);
  }
  await fh.close();
  return { file, sha256: hash.digest('hex') };
}

export async function sha256Of(file) {
  const hash = createHash('sha256');
  for await (const chunk of createReadStream(file)) hash.update(chunk);
  return hash.digest('hex');
}

export async function exists(file) {
  return fs.stat(file).then(() => true, () => false);
}
