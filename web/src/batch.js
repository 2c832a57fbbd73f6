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
 * @typedef {{size: number, sent: number, state: string, skipped?: boolean,
 *   outcome?: {state: string, reason?: string, dateSource?: string, path?: string} | null}} Part
 */

const running = new Set(['queued', 'uploading', 'reconnecting', 'filing']);

/**
 * What a batch adds up to. Files the user took out (cancelled) do not count.
 * @param {Part[]} parts
 */
export function totals(parts) {
  const t = { files: 0, finished: 0, saved: 0, notFiled: 0, unconfirmed: 0, failed: 0, running: 0, bytes: 0, sent: 0 };
  for (const p of parts) {
    if (p.state === 'cancelled' || p.state === 'cancelling' || (p.skipped && p.state === 'ready')) continue;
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
  const known = parts.filter((p) => p.state === 'done' && p.outcome?.state === 'already in library').length;
  const out = [`${t.saved - known} saved`];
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
  if (known > 0) out.push(`${known} already in your library`);
  if (t.unconfirmed > 0) out.push(`${t.unconfirmed} uploaded without word from the server`);
  if (t.failed > 0) out.push(`${t.failed} failed`);
  const skipped = parts.filter((p) => p.skipped && p.state === 'ready').length;
  if (skipped > 0) out.push(`${skipped} skipped (saved before or the same as another file)`);
  let text = out.join(', ');
  const filed = (/** @type {string} */ source) => parts.filter((p) => p.state === 'done' && p.outcome?.state === 'filed' && p.outcome.dateSource === source).length;
  const undated = filed('fallback');
  const today = filed('today');
  if (undated > 0) text += `. ${undated === 1 ? '1 file had' : `${undated} files had`} no date in them: named by their file date`;
  if (today > 0) text += `. ${today === 1 ? '1 file had' : `${today} files had`} no date in them: named by today's date`;
  return text;
}

/**
 * The time a batch has left, from its bytes and its files together. Sending takes the
 * link; each file also costs a fixed time of its own (its creation, and the wait while
 * the server files it) during which its slot sends nothing. Both are measured as the
 * batch goes: the link's rate only over the time something was being sent, so that
 * files waiting to be filed do not make it look slow, and a file's own time from the
 * files finished. Either one alone can be the bound (one big video, or hundreds of
 * small photos); the larger of the two is the estimate.
 */
export class Estimator {
  /** @param {number} slots how many files are sent at once */
  constructor(slots) {
    this.slots = slots;
    this.reset();
  }

  reset() {
    this.busy = 0;
    this.busyBytes = 0;
    this.last = -1;
    this.lastSent = 0;
    this.sending = false;
    this.overheads = 0;
    this.overheadCount = 0;
  }

  /**
   * What the batch has sent by `now`, and whether bytes are flowing from then on.
   * @param {number} now ms @param {number} sent bytes of the batch sent so far @param {boolean} sending
   */
  tick(now, sent, sending) {
    if (this.last >= 0 && this.sending && now > this.last) {
      this.busy += now - this.last;
      this.busyBytes += Math.max(0, sent - this.lastSent);
    }
    this.last = now;
    this.lastSent = sent;
    this.sending = sending;
  }

  /** A file took `ms` beyond its bytes' own sending. @param {number} ms */
  fileOverhead(ms) {
    this.overheads += Math.max(0, ms);
    this.overheadCount++;
  }

  /** Seconds left, or null until there is enough to tell.
   * @param {number} bytesLeft @param {number} filesLeft */
  left(bytesLeft, filesLeft) {
    if (this.busy < 500 || this.busyBytes <= 0) return null;
    const rate = this.busyBytes / (this.busy / 1000);
    const perFile = this.overheadCount > 0 ? this.overheads / this.overheadCount / 1000 : 0;
    // Fewer files than slots wait side by side, not in turn.
    return Math.max(bytesLeft / rate, (filesLeft * perFile) / Math.max(1, Math.min(this.slots, filesLeft)));
  }
}

/** Whether anything in the batch is still being sent, so leaving the page would stop it.
 * @param {Part[]} parts */
export const sending = (parts) => parts.some((p) => p.state === 'queued' || p.state === 'uploading' || p.state === 'reconnecting');

/** Files sent at once, by the protocol the page came over (its navigation's
 * `nextHopProtocol`). A browser keeps six connections to one origin over HTTP/1.1: one
 * stays free for the page's own calls (outcomes, the library), so that they never wait
 * behind a file. Over HTTP/2 or 3 (behind the shipped nginx or Caddy) requests share one
 * connection, and more files at once hide more of each one's round trips; nginx lets a
 * client have 32 requests under /tus/ at once. @param {string} protocol */
export const uploadSlots = (protocol) => (protocol === 'h2' || protocol === 'h3' ? 12 : 5);

/** The parts to start now: queued ones, in order, up to `maxActive` running at once.
 * @template {Part} T @param {T[]} parts @param {number} maxActive @returns {T[]} */
export function nextToStart(parts, maxActive) {
  const active = parts.filter((p) => p.state === 'uploading' || p.state === 'reconnecting').length;
  return parts.filter((p) => p.state === 'queued').slice(0, Math.max(0, maxActive - active));
}

/**
 * The queued parts in the order of the list (each part's `seq`, given as it is added), the
 * first of them at hand: a heap, so that queuing a part and starting the next cost log n,
 * never a pass over a list of hundreds. A part that left the queue meanwhile (paused,
 * cancelled) stays in until it comes up, and is passed over then.
 * @template {{seq: number}} T
 */
export class StartOrder {
  constructor() {
    /** @type {T[]} */
    this.heap = [];
    /** @type {Set<T>} */
    this.members = new Set();
  }

  /** @param {T} p */
  push(p) {
    if (this.members.has(p)) return;
    this.members.add(p);
    const h = this.heap;
    h.push(p);
    let i = h.length - 1;
    while (i > 0) {
      const up = (i - 1) >> 1;
      if (h[up].seq <= h[i].seq) break;
      [h[up], h[i]] = [h[i], h[up]];
      i = up;
    }
  }

  /** The first part for which `wants` holds, taken out; those before it are dropped.
   * @param {(p: T) => boolean} wants @returns {T | null} */
  next(wants) {
    const h = this.heap;
    while (h.length > 0) {
      const top = h[0];
      const last = /** @type {T} */ (h.pop());
      if (h.length > 0) {
        h[0] = last;
        let i = 0;
        for (;;) {
          const l = 2 * i + 1;
          const r = l + 1;
          let m = i;
          if (l < h.length && h[l].seq < h[m].seq) m = l;
          if (r < h.length && h[r].seq < h[m].seq) m = r;
          if (m === i) break;
          [h[m], h[i]] = [h[i], h[m]];
          i = m;
        }
      }
      this.members.delete(top);
      if (wants(top)) return top;
    }
    return null;
  }
}
