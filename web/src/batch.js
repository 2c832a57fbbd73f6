// The parts of the upload batch that need no page: which files of a folder to take,
// which names are taken, what the batch adds up to and how its end is told.
import { cleanPath } from './naming.js';

const clutter = new Set(['.ds_store', 'thumbs.db', 'desktop.ini', 'ehthumbs.db']);

/** True for a path inside a folder that is not worth uploading: hidden files and folders
 * (a part beginning with ".") and the clutter operating systems leave behind.
 * @param {string} relPath "Folder/sub/name.jpg" */
export function skipPath(relPath) {
  const parts = relPath.split('/').filter(Boolean);
  return parts.some((p) => p.startsWith('.')) || clutter.has((parts.at(-1) ?? '').toLowerCase());
}

/** The folder part of a relative path ("" for a name alone). @param {string} relPath */
export function dirOf(relPath) {
  const parts = relPath.split('/').filter(Boolean);
  return parts.slice(0, -1).join('/');
}

/** @param {...string} parts */
export const joinPath = (...parts) => cleanPath(parts.filter(Boolean).join('/'));

/** The name the server gives a final name when it is taken: "…Trip.jpg" -> "…Trip_2.jpg",
 * the description shortened to keep it within 64 characters.
 * @param {string} finalName @param {number} n */
export function withSuffix(finalName, n) {
  const dot = finalName.lastIndexOf('.');
  const suffix = `_${n}`;
  const desc = finalName.slice(11, dot).slice(0, 64 - suffix.length);
  return finalName.slice(0, 11) + desc + suffix + finalName.slice(dot);
}

/** The name a file will get in a folder that holds `taken`.
 * @param {string} finalName @param {{has: (name: string) => boolean}} taken */
export function freeName(finalName, taken) {
  return freeNameFrom(finalName, taken, 2)[0];
}

/** The same, trying suffixes from `from` on (the suffixes below it are known to be taken);
 * gives the name and the suffix it has (1 for none).
 * @param {string} finalName @param {{has: (name: string) => boolean}} taken @param {number} from
 * @returns {[string, number]} */
export function freeNameFrom(finalName, taken, from) {
  if (from <= 2 && !taken.has(finalName)) return [finalName, 1];
  for (let n = Math.max(2, from); n < 10000; n++) {
    const name = withSuffix(finalName, n);
    if (!taken.has(name)) return [name, n];
  }
  return [finalName, 1];
}

/** Files that are the same file chosen twice look alike in name, size and time.
 * @param {{name: string, size: number, lastModified: number}} f */
export const sameFileKey = (f) => `${f.name}\u0000${f.size}\u0000${f.lastModified}`;

/**
 * @typedef {{size: number, sent: number, state: string, outcome?: {state: string, reason?: string} | null}} Part
 */

const running = new Set(['queued', 'uploading', 'reconnecting', 'filing']);

/**
 * What a batch adds up to. Files the user took out (cancelled) do not count.
 * @param {Part[]} parts
 */
export function totals(parts) {
  const t = { files: 0, finished: 0, saved: 0, notFiled: 0, unconfirmed: 0, failed: 0, running: 0, bytes: 0, sent: 0 };
  for (const p of parts) {
    if (p.state === 'cancelled' || p.state === 'cancelling') continue;
    t.files++;
    t.bytes += p.size;
    t.sent += ['done', 'not-filed', 'filing', 'unconfirmed'].includes(p.state) ? p.size : Math.min(p.sent, p.size);
    if (p.state === 'done') { t.finished++; t.saved++; }
    else if (p.state === 'not-filed') { t.finished++; t.notFiled++; }
    else if (p.state === 'unconfirmed') { t.finished++; t.unconfirmed++; }
    else if (p.state === 'error') t.failed++;
    if (running.has(p.state)) t.running++;
  }
  return t;
}

/**
 * The line that ends a batch: "318 saved, 2 not filed: a description is missing (2)".
 * @param {Part[]} parts
 */
export function summaryText(parts) {
  const t = totals(parts);
  const out = [`${t.saved} saved`];
  if (t.notFiled > 0) {
    /** @type {Map<string, number>} */
    const reasons = new Map();
    for (const p of parts) {
      if (p.state !== 'not-filed') continue;
      const r = p.outcome?.reason || 'no reason given';
      reasons.set(r, (reasons.get(r) ?? 0) + 1);
    }
    const why = [...reasons].map(([r, n]) => (n > 1 ? `${r} (${n})` : r)).join('; ');
    out.push(`${t.notFiled} not filed: ${why}`);
  }
  if (t.unconfirmed > 0) out.push(`${t.unconfirmed} uploaded without word from the server`);
  if (t.failed > 0) out.push(`${t.failed} failed`);
  return out.join(', ');
}

/** Whether anything in the batch is still being sent, so leaving the page would stop it.
 * @param {Part[]} parts */
export const sending = (parts) => parts.some((p) => p.state === 'queued' || p.state === 'uploading' || p.state === 'reconnecting');

/** The parts to start now: queued ones, in order, up to `maxActive` running at once.
 * @template {Part} T @param {T[]} parts @param {number} maxActive @returns {T[]} */
export function nextToStart(parts, maxActive) {
  const active = parts.filter((p) => p.state === 'uploading' || p.state === 'reconnecting').length;
  return parts.filter((p) => p.state === 'queued').slice(0, Math.max(0, maxActive - active));
}
