// Debian's nginx and Caddy in front of the server, configured from the shipped files
// (deploy/nginx/vandrel.conf, deploy/caddy/Caddyfile) with a self-signed certificate
// made by openssl; and a server process that keeps its folders and port across a
// restart.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs/promises';
import { accessSync, constants } from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { end, freePort, listens, root, waitFor } from './harness.js';

export const shippedSite = path.join(root, 'deploy', 'nginx', 'vandrel.conf');
export const shippedCaddyfile = path.join(root, 'deploy', 'caddy', 'Caddyfile');
const binary = process.env.VANDREL_BIN || path.join(root, 'build', 'vandrel');

/** The first of `names` that is an executable on PATH (or an absolute path); null when none. */
export function findProgram(...names) {
  const dirs = [...(process.env.PATH ?? '').split(path.delimiter), '/usr/sbin', '/sbin'].filter(Boolean);
  for (const name of names) {
    for (const candidate of path.isAbsolute(name) ? [name] : dirs.map((d) => path.join(d, name))) {
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  return null;
}

/** A self-signed certificate for 127.0.0.1 in `dir`; returns the paths and the PEM text. */
export async function makeCertificate(dir) {
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost'], { stdio: 'ignore' });
  return { cert, key, pem: await fs.readFile(cert, 'utf8') };
}

/** Replaces `from` in `text`, which must be there exactly once. */
function replaceOnce(text, from, to) {
  const parts = text.split(from);
  if (parts.length !== 2) throw new Error(`the site file should hold ${JSON.stringify(from)} once, holds it ${parts.length - 1} times`);
  return parts.join(to);
}

/**
 * The shipped site file with the test's certificate, and (unless `keepListen`) on
 * 127.0.0.1:`port` in front of the server on `upstreamPort`, without the port-80
 * redirect. `rewriteHost` drops the Host line, so nginx sends its own (the
 * upstream's name) instead of the browser's.
 */
export async function siteFor({ cert, key, port, upstreamPort, keepListen = false, rewriteHost = false }) {
  let site = await fs.readFile(shippedSite, 'utf8');
  site = replaceOnce(site, 'ssl_certificate /etc/letsencrypt/live/media.example.com/fullchain.pem;', `ssl_certificate ${cert};`);
  site = replaceOnce(site, 'ssl_certificate_key /etc/letsencrypt/live/media.example.com/privkey.pem;', `ssl_certificate_key ${key};`);
  if (!keepListen) {
    const redirect = /server \{\n    listen 80;\n[\s\S]*?\n\}\n/;
    if (!redirect.test(site)) throw new Error('the site file has no port-80 server block');
    site = site.replace(redirect, '');
    site = replaceOnce(site, 'listen 443 ssl http2;', `listen 127.0.0.1:${port} ssl http2;`);
    site = replaceOnce(site, '    listen [::]:443 ssl http2;\n', '');
    site = replaceOnce(site, 'server 127.0.0.1:8080;', `server 127.0.0.1:${upstreamPort};`);
  }
  if (rewriteHost) site = replaceOnce(site, '    proxy_set_header Host $host;\n', '');
  return site;
}

/** A main nginx.conf in `dir` around `site`, with every path of its own inside `dir`. */
async function writeConf(dir, site) {
  await fs.writeFile(path.join(dir, 'site.conf'), site);
  // As root the workers run as nobody: they must reach their temporary folders.
  const user = process.getuid?.() === 0 ? 'user nobody nogroup;\n' : '';
  const conf = `${user}worker_processes 1;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log info;
events { worker_connections 256; }
http {
    access_log ${dir}/access.log;
    client_body_temp_path ${dir}/body;
    proxy_temp_path ${dir}/proxy;
    fastcgi_temp_path ${dir}/fastcgi;
    uwsgi_temp_path ${dir}/uwsgi;
    scgi_temp_path ${dir}/scgi;
    include ${dir}/site.conf;
}
`;
  const file = path.join(dir, 'nginx.conf');
  await fs.writeFile(file, conf);
  await fs.chmod(dir, 0o755);
  return file;
}

/** `nginx -t` on `site`; returns { status, output }. */
export async function nginxTest(nginx, dir, site) {
  const conf = await writeConf(dir, site);
  const r = spawnSync(nginx, ['-t', '-p', dir, '-c', conf, '-e', path.join(dir, 'error.log')], { encoding: 'utf8' });
  return { status: r.status, output: `${r.stdout}${r.stderr}` };
}

/** nginx in the foreground on `site`, its files in `dir`; waits until `port` answers. */
export async function startNginx(nginx, dir, site, port) {
  const conf = await writeConf(dir, site);
  const child = spawn(nginx, ['-p', dir, '-c', conf, '-e', path.join(dir, 'error.log'), '-g', 'daemon off;'],
    { stdio: ['ignore', 'ignore', 'inherit'] });
  const errorLog = () => fs.readFile(path.join(dir, 'error.log'), 'utf8').catch(() => '');
  await waitFor(async () => {
    if (child.exitCode !== null) throw new Error(`nginx exited at start-up:\n${await errorLog()}`);
    return listens(child.pid, port);
  }, 'nginx to listen');
  return { pid: child.pid, errorLog, stop: () => end(child) };
}

/**
 * The shipped Caddyfile on https://127.0.0.1:`port` with the test's certificate, in
 * front of the server on `upstreamPort`; Caddy's own admin endpoint and automatic
 * certificates off.
 */
export async function caddyfileFor({ cert, key, port, upstreamPort }) {
  let site = await fs.readFile(shippedCaddyfile, 'utf8');
  site = replaceOnce(site, 'media.example.com {\n', `https://127.0.0.1:${port} {\n\tbind 127.0.0.1\n\ttls ${cert} ${key}\n`);
  site = replaceOnce(site, 'reverse_proxy 127.0.0.1:8080 {', `reverse_proxy 127.0.0.1:${upstreamPort} {`);
  return `{\n\tadmin off\n\tauto_https off\n\tgrace_period 1s\n}\n\n${site}`;
}

const caddyEnv = (dir) => ({ PATH: process.env.PATH ?? '/usr/bin:/bin', HOME: dir, XDG_DATA_HOME: path.join(dir, 'data'), XDG_CONFIG_HOME: path.join(dir, 'config') });

/** `caddy validate` on the Caddyfile `file`; returns { status, output }. */
export function caddyValidate(caddy, dir, file) {
  const r = spawnSync(caddy, ['validate', '--config', file, '--adapter', 'caddyfile'], { encoding: 'utf8', cwd: dir, env: caddyEnv(dir) });
  return { status: r.status, output: `${r.stdout}${r.stderr}` };
}

/** Caddy on the Caddyfile text `site`, its files in `dir`; waits until `port` answers. */
export async function startCaddy(caddy, dir, site, port) {
  const file = path.join(dir, 'Caddyfile');
  await fs.writeFile(file, site);
  const logFile = path.join(dir, 'caddy.log');
  const log = await fs.open(logFile, 'a');
  const child = spawn(caddy, ['run', '--config', file, '--adapter', 'caddyfile'],
    { cwd: dir, env: caddyEnv(dir), stdio: ['ignore', log.fd, log.fd] });
  await log.close();
  const errorLog = () => fs.readFile(logFile, 'utf8').catch(() => '');
  await waitFor(async () => {
    if (child.exitCode !== null) throw new Error(`caddy exited at start-up:\n${await errorLog()}`);
    return listens(child.pid, port);
  }, 'caddy to listen');
  return { pid: child.pid, errorLog, stop: () => end(child) };
}

/**
 * The server on a fixed port over fixed folders (made here), so that it can be
 * stopped and started again as a restart would.
 */
export async function serverProcess({ dir, jellyfinUrl, publicUrl, env = {} }) {
  const media = path.join(dir, 'media');
  await fs.mkdir(path.join(media, '.vandrel-tus'), { recursive: true });
  await fs.mkdir(path.join(media, 'photos', 'alice'), { recursive: true });
  const userMapFile = path.join(dir, 'user-map.yaml');
  await fs.writeFile(userMapFile, 'map:\n  alice: photos/alice\n');
  const port = await freePort();
  const logFile = path.join(dir, 'server.log');
  let child = null;
  const server = {
    port,
    media,
    store: path.join(media, '.vandrel-tus'),
    userRoot: path.join(media, 'photos', 'alice'),
    readLog: () => fs.readFile(logFile, 'utf8').catch(() => ''),
    async start() {
      const log = await fs.open(logFile, 'a');
      child = spawn(binary, [], {
        cwd: dir,
        stdio: ['ignore', log.fd, log.fd],
        env: {
          PATH: process.env.PATH ?? '/usr/bin:/bin',
          TZ: 'UTC',
          VANDREL_MEDIA_ROOT: media,
          VANDREL_USER_MAP_FILE: userMapFile,
          VANDREL_SESSION_KEY: 'proxy-session-key-for-the-e2e-tests',
          VANDREL_BIND: `127.0.0.1:${port}`,
          VANDREL_PUBLIC_URL: publicUrl,
          JELLYFIN_URL: jellyfinUrl,
          ...env,
        },
      });
      await log.close();
      await waitFor(async () => {
        if (child.exitCode !== null) throw new Error(`vandrel exited at start-up:\n${await server.readLog()}`);
        return listens(child.pid, port);
      }, 'vandrel to listen');
    },
    stop: async () => { if (child) await end(child); },
  };
  await server.start();
  return server;
}

/** One HTTPS request that trusts `ca`; resolves with { status, headers, body }. */
export function request(url, { method = 'GET', headers = {}, body, ca }) {
  return new Promise((resolve, reject) => {
    const req = https.request(url, { method, headers, ca, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

/**
 * Starts a request that trusts `ca` and sends its body chunked, piece by piece, as
 * `next()` asks; `cut()` drops the connection mid-body.
 */
export function chunkedRequest(url, { method, headers = {}, ca }) {
  const req = https.request(url, { method, headers, ca, agent: false });
  req.on('error', () => {});
  return {
    write: (piece) => new Promise((resolve) => { if (!req.write(piece)) req.once('drain', resolve); else resolve(); }),
    cut: () => req.destroy(),
  };
}

/**
 * The server, and the proxy that `startProxy(port, upstreamPort)` starts in front of it on
 * a port picked just before. Tests running beside this one may take either port in between,
 * so when one is taken both are started again on others.
 */
export async function serverBehindProxy({ dir, jellyfinUrl, startProxy }) {
  for (let attempt = 1; ; attempt += 1) {
    const port = await freePort();
    const base = `https://127.0.0.1:${port}`;
    let server;
    try {
      server = await serverProcess({ dir, jellyfinUrl, publicUrl: base });
      return { base, port, server, proxy: await startProxy(port, server.port) };
    } catch (e) {
      await server?.stop();
      if (attempt >= 3 || !/address already in use/i.test(String(e))) throw e;
    }
  }
}
