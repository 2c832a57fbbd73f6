// The batch as a whole: the rows in order, the fields they follow, which names they will
// get, files saved before or twice in the batch, as many sent at a time as the connection
// allows, and the overall progress, time left and summary.
import * as api from './api.js';
import { Estimator, StartOrder, dirOf, freeNameFrom, joinPath, summaryText, totals, uploadSlots } from './batch.js';
import { announce, byId, nextFrame, setFlag, setText } from './dom.js';
import { SpeedMeter, humanDuration, humanSize } from './format.js';
import { Item, outcomeDelays, sleep } from './item.js';
import { findCopies } from './copies.js';
import { cleanSubdir } from './naming.js';
import { Outcomes } from './outcomes.js';
import { savedStore } from './saved.js';
import { scannerWarning } from './scanner.js';
import * as tabs from './tabs.js';

const maxActive = uploadSlots(
  /** @type {PerformanceNavigationTiming | undefined} */ (performance.getEntriesByType?.('navigation')[0])?.nextHopProtocol ?? '');
// With more files than this, rows start folded: one line each.
const openDetailsUpTo = 3;
const addSlice = 8;
// How long "Upload all" queues rows before letting the page draw a frame and take input.
const queueSliceMs = 8;
/** A piece of a file's bytes. @param {File} file @param {number} at @param {number} n */
const readPiece = async (file, at, n) => new Uint8Array(await file.slice(at, at + n).arrayBuffer());

export class Queue {
  /** @param {{onFiled: (path: string) => void, onUnauthorized: () => void}} deps */
  constructor(deps) {
    this.deps = deps;
    /** @type {Item[]} */
    this.items = [];
    this.list = byId('upload-queue');
    this.meter = new SpeedMeter(8000);
    /** @type {Map<string, Promise<Set<string>>>} the names in each target folder */
    this.listings = new Map();
    this.frame = 0;
    this.checkFrame = 0;
    this.batchStarted = false;
    this.subdirTouched = false;
    this.estimator = new Estimator(maxActive);
    /** @type {StartOrder<Item>} the queued rows, first in the list first */
    this.order = new StartOrder();
    /** Rows sending now (uploading or reconnecting), counted as their states change. */
    this.active = 0;
    /** Given to each row as it is added: its place in the list. */
    this.added = 0;
    /** Whether the controls that depend on every row are to be looked at on the next frame. */
    this.structural = false;
    this.saved = savedStore(null, '');
    /** What the server did with uploads, asked for many at once. */
    this.outcomes = new Outcomes(api.uploadOutcomes);
    /** @type {Promise<void>} comparisons of files of one size, one after the other */
    this.comparing = Promise.resolve();
  }

  /** The list of files saved before is the user's own. @param {string} username */
  setUser(username) {
    let storage = null;
    try {
      storage = window.localStorage;
    } catch {
      // Storage refused (a strict privacy setting): nothing is remembered.
    }
    this.saved.flush();
    this.saved = savedStore(storage, `vandrel-saved:${username}`);
  }

  /** The batch fields changed: every row that follows them takes them on. */
  batchChanged() {
    const b = this.batchValues();
    for (const item of this.items) item.follow(b);
    this.recheck();
  }

  /** Whether this browser saved the file before, and where; asks the server about one it
   * had sent when the page went away before the answer. @param {Item} item */
  async checkSaved(item) {
    const known = this.saved.get(item.key);
    if (!known) return;
    // Left out of "Upload all" from the start, until it is known.
    item.checking = true;
    item.showSkip();
    this.changed(true);
    if (known.path) {
      const names = await this.listing(dirOf(known.path));
      if (names.has(known.path.split('/').pop() ?? '')) item.savedAs = known.path;
      // Deleted or renamed since: it is uploaded like any other.
      else this.saved.forget(item.key);
      item.checking = false;
      item.showSkip();
      this.recheck();
      this.changed(true);
      return;
    }
    // Not filed, or unknown to the server: sent again. Any other answer keeps the entry.
    let gone = false;
    for (const wait of outcomeDelays) {
      let outcome = null;
      try {
        outcome = await this.outcomes.ask(known.id);
      } catch (err) {
        gone = err instanceof api.ApiError && err.status === 404;
        // The server restarting is asked again; a refusal (an ended session) is not.
        if (!(err instanceof api.ApiError) || err.status !== 0) break;
      }
      if (outcome && (outcome.state === 'filed' || outcome.state === 'already in library')) {
        this.saved.filed(item.key, outcome.path);
        item.savedAs = outcome.path;
        break;
      }
      if (outcome && outcome.state === 'not filed') {
        gone = true;
        break;
      }
      // Not sent whole: unless it was filed, it is to be resumed (or sent) as usual.
      if (!known.whole || item.state !== 'ready') break;
      await sleep(wait);
    }
    if (gone) this.saved.forget(item.key);
    item.checking = false;
    item.showSkip();
    this.recheck();
    this.changed(true);
  }

  /** Files of one size in the batch are compared byte by byte, and a copy of a file above
   * under another name is flagged before anything is sent. @param {Item[]} added */
  findIdentical(added) {
    const sizes = new Set(added.map((i) => i.size));
    const job = async () => {
      const group = this.items.filter((i) => sizes.has(i.size) && i.size > 0 && i.state !== 'cancelled');
      const copies = await findCopies(group, readPiece, (i) => Boolean(i.identicalTo && !i.identicalTo.removed));
      for (const [item, first] of copies) item.identicalTo = first;
      this.recheck();
    };
    this.comparing = this.comparing.then(job, job);
  }

  batchValues() {
    return { desc: byId('batch-desc').value, date: byId('batch-date').value, subdir: cleanSubdir(byId('batch-subdir').value) };
  }

  /** Adds files in slices, a frame each, so that hundreds of them never hold the page up.
   * @param {{file: File, relDir: string}[]} found */
  async add(found) {
    const open = this.items.length + found.length <= openDetailsUpTo;
    /** @type {Item[]} */
    const added = [];
    // Files added after a batch has ended start the next one: its speed and time left.
    if (totals(this.items).running === 0) this.batchStarted = false;
    for (let i = 0; i < found.length; i += addSlice) {
      if (i > 0) await new Promise((r) => requestAnimationFrame(r));
      const rows = document.createDocumentFragment();
      for (const { file, relDir } of found.slice(i, i + addSlice)) {
        const item = new Item(file, this, relDir, this.added++);
        item.details.open = open;
        this.items.push(item);
        rows.append(item.el);
        added.push(item);
        void this.checkSaved(item);
      }
      this.list.append(rows);
    }
    this.findIdentical(added);
    if (found.length > 0) {
      byId('batch-summary').textContent = '';
      announce(found.length === 1 ? `Added ${found[0].file.name}` : `Added ${found.length} files`);
    }
    this.recheck();
    this.changed(true);
    this.resumableChanged();
  }

  /** The names in a folder of the user's, read once per batch. @param {string} dir */
  listing(dir) {
    let p = this.listings.get(dir);
    if (!p) {
      p = api.list(dir).then((rows) => new Set(rows.map((r) => r.Name)), () => new Set());
      this.listings.set(dir, p);
    }
    return p;
  }

  /** What the library shows of a folder is the freshest word on its names. @param {string} dir @param {string[]} names */
  knownListing(dir, names) {
    this.listings.set(dir, Promise.resolve(new Set(names)));
    this.recheck();
  }

  /** Re-checks every row on the next frame: previews, and names taken in the folder or the batch. */
  recheck() {
    if (this.checkFrame) return;
    this.checkFrame = requestAnimationFrame(() => {
      this.checkFrame = 0;
      void this.checkNames();
    });
  }

  async checkNames() {
    for (const item of this.items) {
      if (item.state !== 'ready') continue;
      const t = item.computeTarget();
      item.target = 'error' in t ? null : t;
    }
    const dirs = [...new Set(this.items.map((i) => i.target?.dir).filter((d) => d !== undefined))];
    const taken = new Map(await Promise.all(dirs.map(async (d) => /** @type {[string, Set<string>]} */ ([d, await this.listing(d ?? '')]))));
    /** @type {Map<string, Set<string>>} names the batch itself will use, per folder */
    const batch = new Map();
    /** @type {Map<string, Item>} */
    const firstOf = new Map();
    /** @type {Map<string, number>} */
    const nextSuffix = new Map();
    for (const item of this.items) {
      if (item.state === 'cancelled' || item.state === 'cancelling') continue;
      const same = firstOf.get(item.key);
      if (!same) firstOf.set(item.key, item);
      const identical = item.identicalTo && !item.identicalTo.removed && !['cancelled', 'cancelling'].includes(item.identicalTo.state)
        ? item.identicalTo : null;
      if (item.state === 'ready') {
        const dup = same ?? identical;
        if (item.dupOf !== dup) {
          item.dupOf = dup;
          item.showSkip();
          this.changed(true);
        }
      }
      if (!item.target || item.state === 'not-filed' || item.state === 'unconfirmed') continue;
      const { dir, name } = item.target;
      const inFolder = taken.get(dir) ?? (await this.listing(dir));
      const inBatch = batch.get(dir) ?? new Set();
      batch.set(dir, inBatch);
      if (item.outcome?.state === 'filed' || item.outcome?.state === 'already in library') {
        inBatch.add(item.outcome.path.split('/').pop() ?? name);
        continue;
      }
      if (item.state === 'ready' && item.skipped) {
        // Left out, so it takes no name; what it is a copy of is said in its warning.
        const notes = [];
        if (same) notes.push('This is the same file as one above (same name, size and time).');
        else if (identical) notes.push(`This file has the same bytes as ${identical.file.name} above.`);
        if (item.el.dataset.duplicate !== String(notes.length > 0)) item.el.dataset.duplicate = String(notes.length > 0);
        item.willName = '';
        item.update(notes.join(' '));
        continue;
      }
      // Files on their way keep the name they were expected to get (a file may have left
      // "ready" while the folder's listing was read).
      let will = item.willName;
      if (item.state === 'ready' || !will) {
        // Many files of one name (a batch with one description and date) search on from
        // the last suffix handed out, not from the start each time.
        const key = `${dir}/${name}`;
        const [free, n] = freeNameFrom(name, { has: (x) => inFolder.has(x) || inBatch.has(x) }, nextSuffix.get(key) ?? 1);
        nextSuffix.set(key, n + 1);
        will = free;
      }
      inBatch.add(will);
      if (item.state !== 'ready') {
        if (!item.willName) item.preview.textContent = joinPath(dir, will);
        item.willName = will;
        item.willFor = joinPath(dir, name);
        continue;
      }
      item.willName = will;
      item.willFor = joinPath(dir, name);
      const notes = [];
      if (same) notes.push('This is the same file as one above (same name, size and time).');
      else if (identical) notes.push(`This file has the same bytes as ${identical.file.name} above.`);
      if (will !== name) {
        notes.push(inFolder.has(name)
          ? `A file named ${name} is already there: this one will be saved as ${will}.`
          : `Another file in this batch gets the same name: this one will be saved as ${will}.`);
      }
      if (item.el.dataset.duplicate !== String(notes.length > 0)) item.el.dataset.duplicate = String(notes.length > 0);
      const skips = scannerWarning(joinPath(dir, will));
      if (skips) notes.push(skips);
      if (item.el.dataset.scanner !== String(skips !== '')) item.el.dataset.scanner = String(skips !== '');
      item.update(notes.join(' '));
    }
  }

  selectionChanged() {
    const n = this.items.filter((i) => i.select.checked).length;
    setText(byId('batch-apply'), `Use the batch's fields for ${n} selected`);
    setFlag(byId('batch-apply'), 'hidden', n === 0);
  }

  /** The selected rows give up their own values and follow the batch's fields again. */
  applyBatch() {
    const targets = this.items.filter((i) => i.select.checked && i.state === 'ready');
    for (const item of targets) {
      item.followBatch();
      item.select.checked = false;
    }
    announce(`${targets.length === 1 ? '1 file follows' : `${targets.length} files follow`} the batch's fields`);
    this.selectionChanged();
    this.recheck();
  }

  /** @param {Item} item */
  enqueue(item) {
    if (!item.update() && item.state === 'ready') return;
    item.error.textContent = '';
    if (!this.batchStarted) {
      this.batchStarted = true;
      this.meter.reset();
      this.estimator.reset();
    }
    item.set('queued', 'Waiting for a free slot…');
    this.pump();
  }

  /** A row's state changed: the count of rows sending and the queue follow, and the page
   * on the next frame. @param {Item} item @param {string} was @param {string} now */
  stateChanged(item, was, now) {
    if (item.removed) return;
    const sends = (/** @type {string} */ s) => s === 'uploading' || s === 'reconnecting';
    if (sends(was) !== sends(now)) this.active += sends(now) ? 1 : -1;
    if (now === 'queued') this.order.push(item);
    this.changed(was !== now);
  }

  /** Starts queued rows, first in the list first, while fewer than maxActive send. */
  pump() {
    while (this.active < maxActive) {
      const item = this.order.next((i) => i.state === 'queued' && !i.removed);
      if (!item) break;
      // Its state changes at once, so that it counts as sending from here on.
      void item.begin();
    }
  }

  /** @param {string} [filedAs] where the server filed it, when it did */
  finished(filedAs) {
    if (filedAs) {
      const name = filedAs.split('/').pop() ?? '';
      void this.listings.get(dirOf(filedAs))?.then((names) => names.add(name));
    }
    this.recheck();
    this.pump();
  }

  /** @param {Item} item */
  /** @param {Item} item */
  remove(item) {
    this.removeAll([item]);
  }

  /** @param {Item[]} items */
  removeAll(items) {
    const gone = new Set(items);
    for (const item of gone) {
      if (item.state === 'uploading' || item.state === 'reconnecting') this.active--;
      item.removed = true;
      item.el.remove();
      item.release();
    }
    this.items = this.items.filter((i) => !gone.has(i));
    this.recheck();
    this.changed(true);
    this.resumableChanged();
  }

  /** Everything ready, except files saved before and copies of files above. The rows are
   * queued a few milliseconds' work at a time, so that hundreds never hold the page up; the
   * first start sending at once. */
  async startAll() {
    // Files still being compared are known to be copies or not before anything is sent.
    await this.comparing;
    await this.checkNames();
    let slice = performance.now();
    for (const item of [...this.items]) {
      if (item.removed || item.state !== 'ready' || item.skipped) continue;
      if (item.update()) this.enqueue(item);
      if (performance.now() - slice >= queueSliceMs) {
        // A frame between slices: the rows changed so far are drawn, not hundreds at once.
        await nextFrame();
        slice = performance.now();
      }
    }
  }

  clearFinished() {
    this.removeAll(this.items.filter((i) => ['done', 'cancelled', 'not-filed', 'unconfirmed'].includes(i.state)));
  }

  /** Stops every transfer without deleting anything on the server, so it can be resumed later. */
  stopAll() {
    for (const item of this.items) if (['uploading', 'queued', 'reconnecting'].includes(item.state)) item.pause();
  }

  clear() {
    this.stopAll();
    this.removeAll(this.items);
  }

  /** Uploads that would stop if the user left: sent, waiting, paused or stopped by an error. */
  unfinished() {
    return this.items.filter((i) => ['queued', 'uploading', 'reconnecting', 'paused', 'error'].includes(i.state)).length;
  }

  /** The overall progress, on the next frame. @param {boolean} structural whether states changed */
  changed(structural) {
    // What depends on every row is looked at once a frame, however many rows changed
    // (hundreds at once when "Upload all" queues them).
    if (structural) this.structural = true;
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      if (this.structural) {
        this.structural = false;
        setFlag(byId('queue-actions'), 'hidden', this.items.length === 0);
        setFlag(byId('upload-all'), 'disabled', !this.items.some((i) => i.state === 'ready' && !i.skipped));
        this.selectionChanged();
      }
      this.renderProgress();
    });
  }

  renderProgress() {
    const t = totals(this.items);
    const box = byId('batch-progress');
    const active = t.running > 0;
    setFlag(box, 'hidden', !this.batchStarted || t.files === 0);
    if (box.hidden) {
      document.title = 'Vandrel';
      return;
    }
    this.meter.add(t.sent);
    this.estimator.tick(performance.now(), t.sent, this.items.some((i) => i.state === 'uploading' && i.sendStart > 0 && i.sent < i.size));
    const pct = t.bytes > 0 ? Math.floor((t.sent / t.bytes) * 100) : 100;
    byId('batch-bar').value = pct;
    const parts = [`${t.finished} of ${t.files} files`, `${humanSize(t.sent)} of ${humanSize(t.bytes)}`];
    const rate = this.meter.rate();
    const left = this.estimator.left(t.bytes - t.sent, t.files - t.finished - t.failed);
    if (active && rate > 0) parts.push(`${humanSize(rate)}/s`);
    if (active && left !== null) parts.push(`${humanDuration(left)} left`);
    const reconnecting = this.items.filter((i) => i.state === 'reconnecting').length;
    if (reconnecting > 0) parts.push('reconnecting…');
    setText(byId('batch-text'), parts.join(' · '));
    if (active) {
      document.title = `${pct}% · ${t.finished}/${t.files} – Vandrel`;
    } else if (t.finished + t.failed > 0 && this.items.every((i) => !['queued', 'uploading', 'reconnecting', 'filing'].includes(i.state))) {
      const summary = summaryText(this.items);
      if (byId('batch-summary').textContent !== summary) {
        byId('batch-summary').textContent = summary;
        document.title = `Done: ${summary.split(',')[0]} – Vandrel`;
      }
    }
  }

  resumableChanged() {
    tabs.announceChange();
  }
}
