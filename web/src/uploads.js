// The upload batch: one compact row per file (details on demand), settings applied to
// the whole batch or the selected files, tus uploads with progress, reconnection and
// resuming, and the outcome the server reports for each file once it has filed it.
import * as tus from 'tus-js-client';
import * as api from './api.js';
import { dirOf, freeNameFrom, joinPath, nextToStart, sameFileKey, sending, skipPath, summaryText, totals } from './batch.js';
import { blobReader, captureDate } from './capture.js';
import { announce, byId, h, nextId, setFlag, setText } from './dom.js';
import { SpeedMeter, humanDuration, humanSize, userText } from './format.js';
import { cleanPath, cleanSubdir, composeFinalName, localDate, lostCharacters, subdirError, transliterate, trimSpace } from './naming.js';
import * as tabs from './tabs.js';

// Bounded so that a proxy's body limit is rarely hit and a dropped connection costs little.
const chunkSize = 8 * 1024 * 1024;
const maxActive = 3;
const retryDelays = [0, 1000, 3000, 5000];
// After the quick retries, the server is asked again this often until it answers.
const probeDelays = [5000, 10000, 15000, 20000];
// How long the page waits for the server to report what it did with an upload.
const outcomeDelays = [150, 250, 400, 600, 800, 1000, 1500, 2000, 2000, 3000, 3000, 5000, 5000, 5000, 5000, 5000, 5000, 5000];
const maxFolderFiles = 5000;
const maxFolderDepth = 32;
// With more files than this, rows start folded: one line each.
const openDetailsUpTo = 3;
const addSlice = 8;

/** @typedef {'ready'|'queued'|'uploading'|'reconnecting'|'paused'|'error'|'cancelling'|'cancelled'|'filing'|'done'|'not-filed'|'unconfirmed'} State */
/** @typedef {import('tus-js-client').PreviousUpload} Previous */
/** @typedef {'photo'|'video'|'file'|'you'|'batch'} DateSource */

const endpoint = () => new URL('tus/', document.baseURI).href;
/** The key tus-js-client stores an upload's URL under, without its random part.
 * @param {File} f @param {number} size @param {number} lastModified */
const fingerprintOf = (f, size, lastModified) => ['tus-br', f.name, f.type, size, lastModified, endpoint()].join('-');
/** @param {string} key "tus::<fingerprint>::<random>" */
const fingerprintOfKey = (key) => key.slice('tus::'.length, key.lastIndexOf('::'));

const dateSourceText = /** @type {Record<DateSource, string>} */ ({
  photo: 'taken (from the photo)', video: 'recorded (from the video)', file: "the file's date", you: 'set by you', batch: 'set for the batch',
});

/** Text without the extension, which is what the description starts as. @param {string} name */
const stem = (name) => (name.lastIndexOf('.') > 0 ? name.slice(0, name.lastIndexOf('.')) : name);

/** Runs at most `n` of the given tasks at a time. @param {number} n */
function pool(n) {
  /** @type {(() => Promise<void>)[]} */
  const waiting = [];
  let running = 0;
  const next = () => {
    while (running < n && waiting.length > 0) {
      const task = /** @type {() => Promise<void>} */ (waiting.shift());
      running++;
      void task().catch(() => {}).finally(() => { running--; next(); });
    }
  };
  return (/** @type {() => Promise<void>} */ task) => { waiting.push(task); next(); };
}
const readDates = pool(4);

/** @param {number} ms */
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** What the server said, in the user's terms. @param {unknown} err */
function uploadErrorText(err) {
  const res = err instanceof tus.DetailedError ? err.originalResponse : null;
  if (!res) return 'The connection to the server was lost.';
  const status = res.getStatus();
  const body = userText((res.getBody() || '').trim());
  if (status === 401) return 'Your session has ended. Log in again, then press Retry.';
  if (status === 403 && body === 'no mapping') return 'Your account has no folder on this server, so nothing can be uploaded. Ask the person who runs it to add you.';
  if (status === 400 || status === 403) return `The server refused this upload: ${body || 'no reason given'}`;
  if (status === 413) return 'The server refused this upload: it is too large.';
  return `The server answered ${status}: ${body || 'no reason given'}`;
}

/** The upload's id: the last element of its URL. @param {string} url */
const uploadId = (url) => new URL(url, document.baseURI).pathname.split('/').filter(Boolean).pop() ?? '';

class Item {
  /** @param {File} file @param {Queue} queue @param {string} relDir the file's folder inside a chosen folder */
  constructor(file, queue, relDir) {
    this.file = file;
    this.queue = queue;
    this.relDir = relDir;
    // A File's size and time are looked up on disk at each reading, so they are read once.
    this.size = file.size;
    this.lastModified = file.lastModified;
    this.key = sameFileKey({ name: file.name, size: this.size, lastModified: this.lastModified });
    /** @type {State} */
    this.state = 'ready';
    /** @type {tus.Upload | null} */
    this.upload = null;
    /** @type {Previous | null} */
    this.previous = null;
    this.meter = new SpeedMeter();
    this.sent = 0;
    this.attempt = 0;
    /** @type {api.Outcome | null} */
    this.outcome = null;
    /** @type {DateSource} */
    this.dateSource = 'file';
    this.release = tabs.hold(fingerprintOf(file, this.size, this.lastModified));
    /** @type {{dir: string, name: string} | null} the target as last checked */
    this.target = null;
    /** The name it will get as far as the page can tell: the target, or it with a suffix. */
    this.willName = '';
    /** The target path that willName was worked out for. */
    this.willFor = '';
    this.build();
  }

  build() {
    const f = this.file;
    const b = this.queue.batchValues();
    /** @param {string} label @param {Record<string, any>} props */
    const field = (label, props) => {
      const id = nextId('f');
      const input = h('input', { id, ...props });
      input.addEventListener('input', () => {
        if (input === this.date) this.setDateSource('you');
        this.queue.recheck();
      });
      return { el: h('div', { class: 'field' }, h('label', { for: id }, label), input), input };
    };
    const desc = field('Description', { name: 'desc', required: true, value: b.desc || stem(f.name), autocomplete: 'off' });
    const date = field('Date', { name: 'date', type: 'date', value: b.date || localDate(new Date(this.lastModified || Date.now())) });
    const subdir = field('Sub-folder (optional)', { name: 'subdir', placeholder: 'e.g. Holidays/2024', autocomplete: 'off', value: joinPath(b.subdir, this.relDir) });
    this.desc = desc.input;
    this.date = date.input;
    this.subdir = subdir.input;
    this.dateSourceEl = h('span', { class: 'muted small-text', 'data-testid': 'date-source' });
    if (b.date) this.dateSource = 'batch';

    this.preview = h('output', { 'data-testid': 'final-name' });
    this.note = h('p', { class: 'muted note', 'data-testid': 'upload-note', hidden: true });
    this.notice = h('p', { class: 'notice', 'data-testid': 'upload-notice', hidden: true });
    this.warning = h('p', { class: 'warning', 'data-testid': 'upload-warning', hidden: true });
    this.error = h('p', { class: 'error', role: 'alert', 'data-testid': 'upload-error' });
    this.bar = h('progress', { max: 100, value: 0, 'aria-label': `Upload progress of ${f.name}` });
    this.percent = h('span', { class: 'percent', 'data-testid': 'upload-percent' }, '0%');
    this.status = h('span', { class: 'status', 'data-testid': 'upload-status' }, 'Ready to upload');
    this.select = h('input', { type: 'checkbox', class: 'select', 'aria-label': `Select ${f.name}`, 'data-testid': 'upload-select', onchange: () => this.queue.selectionChanged() });

    /** @param {string} key @param {string} text @param {string} label @param {() => void} onclick @param {string} [cls] */
    const button = (key, text, label, onclick, cls) => h('button', {
      type: 'button', class: `${cls ?? 'secondary'} small`, 'aria-label': `${label} ${f.name}`, 'data-testid': `upload-${key}`, onclick,
    }, text);
    this.buttons = {
      start: button('start', 'Upload', 'Upload', () => this.queue.enqueue(this), 'primary'),
      pause: button('pause', 'Pause', 'Pause upload of', () => this.pause()),
      resume: button('resume', 'Resume', 'Resume upload of', () => this.queue.enqueue(this), 'primary'),
      retry: button('retry', 'Retry', 'Retry upload of', () => this.queue.enqueue(this), 'primary'),
      cancel: button('cancel', 'Cancel', 'Cancel upload of', () => void this.cancel(), 'danger'),
      remove: button('remove', 'Remove', 'Remove', () => this.queue.remove(this)),
    };
    this.details = h('details', { class: 'item-details', 'data-testid': 'upload-details' },
      h('summary', {}, 'Details', h('span', { class: 'visually-hidden' }, ` of ${f.name}`)),
      h('div', { class: 'fields' }, desc.el, h('div', { class: 'field' }, date.el, this.dateSourceEl), subdir.el));

    this.el = h('li', { class: 'upload-item', 'data-testid': 'upload-item', 'data-file-name': f.name },
      h('div', { class: 'item-line' },
        this.select,
        h('span', { class: 'file-name', title: this.relDir ? `${this.relDir}/${f.name}` : f.name }, f.name),
        h('span', { class: 'muted size' }, humanSize(this.size)),
        h('span', { class: 'progress-row' }, this.bar, this.percent),
        h('span', { class: 'row actions' }, ...Object.values(this.buttons))),
      h('div', { class: 'item-line second' },
        h('span', { class: 'preview' }, h('span', { class: 'muted' }, 'Will be saved as '), this.preview),
        this.status,
        this.details),
      this.notice, this.warning, this.note, this.error);
    this.setDateSource(this.dateSource);
    this.update();
    void this.findPrevious();
    if (!b.date) readDates(() => this.readCaptureDate());
  }

  /** @param {DateSource} source */
  setDateSource(source) {
    this.dateSource = source;
    this.dateSourceEl.textContent = dateSourceText[source];
  }

  /** The date the photo or video was taken, unless the user has set one meanwhile. */
  async readCaptureDate() {
    if (this.state !== 'ready' || this.dateSource !== 'file') return;
    const found = await captureDate(blobReader(this.file), this.size).catch(() => null);
    if (!found || this.state !== 'ready' || this.dateSource !== 'file' || this.previous) return;
    this.date.value = found.date;
    this.setDateSource(found.source);
    this.queue.recheck();
  }

  /** An upload of this same file that a reload or a closed browser interrupted. */
  async findPrevious() {
    const probe = new tus.Upload(this.file, { endpoint: endpoint() });
    const found = await probe.findPreviousUploads();
    if (found.length === 0 || this.state !== 'ready') return;
    found.sort((a, b) => Date.parse(b.creationTime) - Date.parse(a.creationTime));
    this.previous = found[0];
    const m = this.previous.metadata ?? {};
    this.desc.value = m.desc ?? this.desc.value;
    this.date.value = m.date ?? this.date.value;
    this.subdir.value = m.subdir ?? '';
    this.setDateSource('you');
    this.note.textContent = 'An earlier upload of this file was interrupted. It will continue where it stopped, unless you change the fields.';
    this.note.hidden = false;
    this.queue.recheck();
    this.queue.resumableChanged();
  }

  /** The description as it is sent: transliterated, so that preview and filed name agree. */
  sentDesc() { return transliterate(this.desc.value); }

  /** Where the server files the upload, relative to the user's folder. */
  computeTarget() {
    const r = composeFinalName(this.date.value, this.sentDesc(), this.file.name);
    if ('error' in r) return r;
    return { name: r.name, dir: cleanPath(cleanSubdir(this.subdir.value)) };
  }

  /**
   * Re-checks the fields, the preview and which controls are offered.
   * @param {string} [warning] what the queue found about the name being taken
   */
  update(warning = this.warning.textContent ?? '') {
    const editable = this.state === 'ready';
    for (const input of [this.desc, this.date, this.subdir]) setFlag(input, 'disabled', !editable);
    const t = this.computeTarget();
    this.target = 'error' in t ? null : t;
    const noDesc = trimSpace(this.desc.value) === '';
    const problem = noDesc ? 'Please enter a description.' : subdirError(this.subdir.value) || ('error' in t ? t.error : '');
    if (this.desc.getAttribute('aria-invalid') !== String(noDesc)) this.desc.setAttribute('aria-invalid', String(noDesc));
    if (editable) {
      // The name the batch check expects, while it is about this same target.
      if ('error' in t) setText(this.preview, '—');
      else {
        const base = joinPath(t.dir, t.name);
        setText(this.preview, this.willFor === base && this.willName ? joinPath(t.dir, this.willName) : base);
      }
      setText(this.error, problem);
      if (problem && !this.details.open) this.details.open = true;
      const sent = this.sentDesc();
      const lost = lostCharacters(sent);
      const parts = [];
      if (sent !== this.desc.value) parts.push(`Written as “${trimSpace(sent)}”: names keep to the letters A to Z.`);
      if (lost.length > 0) parts.push(`These characters become "_": ${lost.join(' ')}`);
      setText(this.notice, parts.join(' '));
      setFlag(this.notice, 'hidden', parts.length === 0);
      setText(this.warning, warning);
    }
    // Once sent, the server's own word counts: the warning made before goes.
    setFlag(this.warning, 'hidden', !editable || this.warning.textContent === '');
    const b = this.buttons;
    const s = this.state;
    setFlag(b.start, 'hidden', s !== 'ready');
    setFlag(b.start, 'disabled', problem !== '');
    setFlag(b.pause, 'hidden', !['uploading', 'queued', 'reconnecting'].includes(s));
    setFlag(b.resume, 'hidden', s !== 'paused');
    setFlag(b.retry, 'hidden', s !== 'error');
    setFlag(b.cancel, 'hidden', !['queued', 'uploading', 'reconnecting', 'paused', 'error'].includes(s));
    setFlag(b.remove, 'hidden', !['ready', 'cancelled', 'done', 'not-filed', 'unconfirmed'].includes(s));
    setFlag(this.select, 'disabled', !editable);
    if (!editable) setFlag(this.select, 'checked', false);
    if (this.el.dataset.state !== s) this.el.dataset.state = s;
    return problem === '';
  }

  /** @param {State} state @param {string} [status] */
  set(state, status) {
    const was = this.state;
    this.state = state;
    if (status !== undefined) this.status.textContent = status;
    this.update();
    this.queue.changed(was !== state);
  }

  metadata() {
    return {
      desc: this.sentDesc(),
      date: this.date.value,
      subdir: this.subdir.value,
      filename: this.file.name,
      filetype: this.file.type || 'application/octet-stream',
    };
  }

  /** Called by the queue when a slot is free. */
  async begin() {
    // The state changes first so that the queue counts this slot as taken.
    this.set('uploading', 'Starting…');
    if (!this.upload) this.upload = await this.createUpload();
    if (this.state !== 'uploading') return;
    this.meter.reset();
    this.upload.start();
  }

  async createUpload() {
    const metadata = this.metadata();
    const upload = new tus.Upload(this.file, {
      endpoint: endpoint(),
      metadata,
      chunkSize,
      retryDelays,
      removeFingerprintOnSuccess: true,
      onProgress: (sent, total) => this.progress(sent, total),
      onSuccess: () => void this.succeeded(),
      onError: (err) => this.failed(err),
      onShouldRetry: (err, attempt) => {
        const status = err instanceof tus.DetailedError ? err.originalResponse?.getStatus() ?? 0 : 0;
        const retry = status === 0 || status >= 500 || status === 409 || status === 423;
        if (retry && this.state === 'uploading') this.reconnecting(attempt + 1);
        else if (retry && this.state === 'reconnecting') this.reconnecting(this.attempt + 1);
        return retry;
      },
    });
    const prev = this.previous;
    if (prev) {
      const m = prev.metadata ?? {};
      const same = ['desc', 'date', 'subdir'].every((k) => (m[k] ?? '') === metadata[/** @type {'desc'} */ (k)]);
      if (same) upload.resumeFromPreviousUpload(prev);
      else await forget(prev);
    }
    return upload;
  }

  /** The server cannot be reached; the upload goes on by itself once it answers. @param {number} attempt */
  reconnecting(attempt) {
    this.attempt = attempt;
    const text = `Reconnecting… (attempt ${attempt})`;
    if (this.state !== 'reconnecting') this.set('reconnecting', text);
    else this.status.textContent = text;
  }

  /** @param {number} sent @param {number} total */
  progress(sent, total) {
    if (this.state === 'reconnecting') {
      this.attempt = 0;
      this.set('uploading');
    }
    if (this.state !== 'uploading') return;
    this.sent = sent;
    this.meter.add(sent);
    const pct = total > 0 ? Math.floor((sent / total) * 100) : 100;
    this.bar.value = pct;
    this.percent.textContent = `${pct}%`;
    const rate = this.meter.rate();
    const parts = [`${humanSize(sent)} of ${humanSize(total)}`];
    if (rate > 0) parts.push(`${humanSize(rate)}/s`, `${humanDuration((total - sent) / rate)} left`);
    this.status.textContent = sent >= total ? 'Finishing…' : parts.join(' · ');
    this.queue.changed(false);
  }

  async succeeded() {
    this.bar.value = 100;
    this.percent.textContent = '100%';
    this.sent = this.size;
    this.attempt = 0;
    this.release();
    this.set('filing', 'Uploaded. Waiting for the server to file it…');
    this.queue.pump();
    const id = this.upload?.url ? uploadId(this.upload.url) : '';
    for (const wait of outcomeDelays) {
      if (this.state !== 'filing') return;
      let outcome;
      try {
        outcome = id ? await api.uploadOutcome(id) : null;
      } catch (err) {
        if (err instanceof api.ApiError && err.status === 401) {
          this.queue.deps.onUnauthorized();
          return this.finish('unconfirmed', 'Uploaded, but your session ended before the server said where it was filed.');
        }
        if (err instanceof api.ApiError && err.status === 404) break;
        // The server may be restarting; ask again.
        outcome = null;
      }
      if (outcome?.state === 'filed') {
        this.outcome = outcome;
        const note = outcome.renamed ? ' (a file of that name was there already, so a number was added)' : '';
        this.preview.textContent = outcome.path;
        return this.finish('done', `Saved as ${outcome.path}${note}`, outcome.path);
      }
      if (outcome?.state === 'not filed') {
        this.outcome = outcome;
        this.preview.textContent = '—';
        return this.finish('not-filed', `Uploaded but not filed: ${userText(outcome.reason || 'no reason given')}`);
      }
      await sleep(wait);
    }
    this.finish('unconfirmed', 'Uploaded, but the server has not said where it filed it.');
  }

  /** @param {State} state @param {string} status @param {string} [filedAs] */
  finish(state, status, filedAs) {
    this.set(state, status);
    announce(`${this.file.name}: ${status}`);
    if (filedAs) this.queue.deps.onFiled(filedAs);
    this.queue.finished(filedAs);
  }

  /** @param {unknown} err */
  failed(err) {
    const res = err instanceof tus.DetailedError ? err.originalResponse : null;
    const status = res?.getStatus() ?? 0;
    if (this.state === 'paused' || this.state === 'cancelling' || this.state === 'cancelled') return;
    if (status === 0 || status >= 500) {
      void this.probe();
      return;
    }
    this.set('error', 'Stopped');
    this.error.textContent = uploadErrorText(err);
    announce(`Upload of ${this.file.name} failed`);
    if (status === 401) this.queue.deps.onUnauthorized();
    this.queue.pump();
  }

  /** Asks the server again, slowly, until it answers; the `online` event cuts the wait short. */
  async probe() {
    const attempt = this.attempt + 1;
    this.reconnecting(attempt);
    const wait = probeDelays[Math.min(attempt - retryDelays.length - 1, probeDelays.length - 1)] ?? probeDelays[0];
    const stop = new AbortController();
    await Promise.race([sleep(wait), new Promise((r) => window.addEventListener('online', r, { once: true, signal: stop.signal }))]);
    stop.abort();
    if (this.state !== 'reconnecting') return;
    this.upload?.start();
  }

  pause() {
    if (this.state === 'queued') {
      this.set('paused', 'Paused');
      return;
    }
    void this.upload?.abort(false);
    this.set('paused', `Paused at ${this.percent.textContent}`);
    this.queue.pump();
  }

  async cancel() {
    this.set('cancelling', 'Cancelling…');
    this.queue.pump();
    try {
      // Terminating deletes the partial upload on the server and its stored URL here.
      await this.upload?.abort(true);
      this.set('cancelled', 'Cancelled');
    } catch {
      this.set('cancelled', 'Cancelled, but the server could not delete the partial upload');
    }
    this.release();
    this.error.textContent = '';
    this.queue.resumableChanged();
  }
}

/** Deletes an interrupted upload on the server and forgets it here. @param {Previous} prev */
async function forget(prev) {
  if (prev.uploadUrl) {
    try {
      await tus.Upload.terminate(prev.uploadUrl, { retryDelays: null });
    } catch (err) {
      const status = err instanceof tus.DetailedError ? err.originalResponse?.getStatus() ?? 0 : 0;
      // Gone already (404) is forgotten; anything else keeps the link so it can be resumed.
      if (status !== 404) throw err;
    }
  }
  await tus.defaultOptions.urlStorage.removeUpload(prev.urlStorageKey);
}

class Queue {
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
  }

  batchValues() {
    return { desc: byId('batch-desc').value, date: byId('batch-date').value, subdir: cleanSubdir(byId('batch-subdir').value) };
  }

  /** Adds files in slices, a frame each, so that hundreds of them never hold the page up.
   * @param {{file: File, relDir: string}[]} found */
  async add(found) {
    const open = this.items.length + found.length <= openDetailsUpTo;
    // Files added after a batch has ended start the next one: its speed and time left.
    if (totals(this.items).running === 0) this.batchStarted = false;
    for (let i = 0; i < found.length; i += addSlice) {
      if (i > 0) await new Promise((r) => requestAnimationFrame(r));
      const rows = document.createDocumentFragment();
      for (const { file, relDir } of found.slice(i, i + addSlice)) {
        const item = new Item(file, this, relDir);
        item.details.open = open;
        this.items.push(item);
        rows.append(item.el);
      }
      this.list.append(rows);
    }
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
      if (!item.target || item.state === 'not-filed' || item.state === 'unconfirmed') continue;
      const { dir, name } = item.target;
      const inFolder = taken.get(dir) ?? (await this.listing(dir));
      const inBatch = batch.get(dir) ?? new Set();
      batch.set(dir, inBatch);
      if (item.outcome?.state === 'filed') {
        inBatch.add(item.outcome.path.split('/').pop() ?? name);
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
      if (same) notes.push(`This is the same file as one above (same name, size and time).`);
      if (will !== name) {
        notes.push(inFolder.has(name)
          ? `A file named ${name} is already there: this one will be saved as ${will}.`
          : `Another file in this batch gets the same name: this one will be saved as ${will}.`);
      }
      if (item.el.dataset.duplicate !== String(notes.length > 0)) item.el.dataset.duplicate = String(notes.length > 0);
      item.update(notes.join(' '));
    }
  }

  selectionChanged() {
    const n = this.items.filter((i) => i.select.checked).length;
    setText(byId('batch-apply'), n > 0 ? `Apply to ${n} selected` : 'Apply to all files');
  }

  /** Sets the batch's description, date and folder on the selected files, or on all. */
  applyBatch() {
    const b = this.batchValues();
    const chosen = this.items.filter((i) => i.select.checked && i.state === 'ready');
    const targets = chosen.length > 0 ? chosen : this.items.filter((i) => i.state === 'ready');
    for (const item of targets) {
      if (trimSpace(b.desc) !== '') item.desc.value = b.desc;
      if (b.date) {
        item.date.value = b.date;
        item.setDateSource('batch');
      }
      item.subdir.value = joinPath(b.subdir, item.relDir);
    }
    announce(`Applied to ${targets.length === 1 ? '1 file' : `${targets.length} files`}`);
    this.recheck();
  }

  /** @param {Item} item */
  enqueue(item) {
    if (!item.update() && item.state === 'ready') return;
    item.error.textContent = '';
    if (!this.batchStarted) {
      this.batchStarted = true;
      this.meter.reset();
    }
    item.set('queued', 'Waiting for a free slot…');
    this.pump();
  }

  pump() {
    for (const item of nextToStart(this.items, maxActive)) void item.begin();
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
  remove(item) {
    this.items = this.items.filter((i) => i !== item);
    item.el.remove();
    item.release();
    this.recheck();
    this.changed(true);
    this.resumableChanged();
  }

  startAll() {
    for (const item of this.items) if (item.state === 'ready' && item.update()) this.enqueue(item);
  }

  clearFinished() {
    for (const item of [...this.items]) if (['done', 'cancelled', 'not-filed', 'unconfirmed'].includes(item.state)) this.remove(item);
  }

  /** Stops every transfer without deleting anything on the server, so it can be resumed later. */
  stopAll() {
    for (const item of this.items) if (['uploading', 'queued', 'reconnecting'].includes(item.state)) item.pause();
  }

  clear() {
    this.stopAll();
    for (const item of [...this.items]) this.remove(item);
  }

  /** Uploads that would stop if the user left: sent, waiting, paused or stopped by an error. */
  unfinished() {
    return this.items.filter((i) => ['queued', 'uploading', 'reconnecting', 'paused', 'error'].includes(i.state)).length;
  }

  /** The overall progress, on the next frame. @param {boolean} structural whether states changed */
  changed(structural) {
    if (structural) {
      setFlag(byId('queue-actions'), 'hidden', this.items.length === 0);
      setFlag(byId('upload-all'), 'disabled', !this.items.some((i) => i.state === 'ready'));
      setFlag(byId('batch-apply'), 'hidden', this.items.length === 0);
      this.selectionChanged();
    }
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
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
    const pct = t.bytes > 0 ? Math.floor((t.sent / t.bytes) * 100) : 100;
    byId('batch-bar').value = pct;
    const parts = [`${t.finished} of ${t.files} files`, `${humanSize(t.sent)} of ${humanSize(t.bytes)}`];
    const rate = this.meter.rate();
    if (active && rate > 0) parts.push(`${humanSize(rate)}/s`, `${humanDuration((t.bytes - t.sent) / rate)} left`);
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

/** Lists interrupted uploads that no live tab works on. */
async function renderResumable() {
  const box = byId('resumable');
  if (!tus.canStoreURLs) return;
  const all = await tus.defaultOptions.urlStorage.findAllUploads();
  const mine = all.filter((p) => p.urlStorageKey.startsWith('tus::tus-br-') && p.urlStorageKey.includes(`-${endpoint()}::`));
  const held = mine.length > 0 ? await tabs.heldNames() : new Set();
  const open = mine.filter((p) => !held.has(fingerprintOfKey(p.urlStorageKey)));
  box.hidden = open.length === 0;
  if (open.length === 0) {
    box.replaceChildren();
    return;
  }
  const message = h('p', { class: 'error', role: 'alert' });
  box.replaceChildren(
    h('h3', {}, 'Unfinished uploads'),
    h('p', { class: 'muted' }, 'Choose the same file again to continue where it stopped.'),
    message,
    h('ul', {}, ...open.map((p) => {
      const name = p.metadata?.filename ?? 'unknown file';
      return h('li', { 'data-testid': 'resumable-upload', 'data-file-name': name },
        h('span', {}, `${name} (${humanSize(p.size ?? 0)}) — “${p.metadata?.desc ?? ''}”`), ' ',
        h('button', {
          type: 'button', class: 'secondary small', 'aria-label': `Forget unfinished upload of ${name}`, 'data-testid': 'resumable-forget',
          onclick: async () => {
            try {
              const done = await tabs.whileUnheld(fingerprintOfKey(p.urlStorageKey), () => forget(p));
              if (!done) message.textContent = `${name} is being uploaded in another tab, so it is kept.`;
            } catch {
              message.textContent = `The server could not delete the unfinished upload of ${name}; it is kept.`;
            }
            tabs.announceChange();
          },
        }, 'Forget'));
    })));
}

let resumableTimer = 0;
/** Renders the box soon, and once more a moment later: a closing tab lets go of its locks
 * only after its last message. */
function scheduleResumable() {
  clearTimeout(resumableTimer);
  resumableTimer = window.setTimeout(() => {
    void renderResumable();
    resumableTimer = window.setTimeout(() => void renderResumable(), 1500);
  }, 50);
}

/** Every file under a dropped folder, with its folder path; hidden files and clutter left out.
 * @param {FileSystemEntry} entry @param {{file: File, relDir: string}[]} out @param {{skipped: number}} stats
 * @param {number} depth */
async function walk(entry, out, stats, depth) {
  if (out.length >= maxFolderFiles || depth > maxFolderDepth) return;
  const rel = entry.fullPath.replace(/^\/+/, '');
  if (skipPath(rel)) {
    stats.skipped++;
    return;
  }
  if (entry.isFile) {
    const file = await new Promise((resolve) => /** @type {FileSystemFileEntry} */ (entry).file(resolve, () => resolve(null)));
    if (file) out.push({ file: /** @type {File} */ (file), relDir: dirOf(rel) });
    return;
  }
  if (!entry.isDirectory) return;
  const reader = /** @type {FileSystemDirectoryEntry} */ (entry).createReader();
  // readEntries gives a directory in pieces; it gives an empty list at the end.
  for (;;) {
    const batch = await new Promise((resolve) => reader.readEntries(resolve, () => resolve([])));
    if (batch.length === 0) break;
    for (const child of batch) await walk(child, out, stats, depth + 1);
    if (out.length >= maxFolderFiles) break;
  }
}

/** A folder that the browser hands over as a File cannot be read; files can. @param {File} f */
async function readable(f) {
  if (f.type !== '' || f.size === 0) return true;
  try {
    await f.slice(0, 1).arrayBuffer();
    return true;
  } catch {
    return false;
  }
}

/**
 * Wires the drop zone, the pickers, paste and the batch controls.
 * @param {{onFiled: (path: string) => void, onUnauthorized: () => void}} deps
 */
export function createUploads(deps) {
  const q = new Queue(deps);
  const notice = byId('add-notice');

  /** @param {{file: File, relDir: string}[]} found @param {number} skipped */
  const addFound = async (found, skipped) => {
    const ok = [];
    const folders = [];
    for (const f of found) (await readable(f.file) ? ok : folders).push(f);
    const parts = [];
    if (skipped > 0) parts.push(`${skipped === 1 ? '1 hidden or system file was' : `${skipped} hidden or system files were`} left out.`);
    if (folders.length > 0) {
      parts.push(`${folders.map((f) => f.file.name).join(', ')}: a folder cannot be uploaded as a file. ` +
        'Drop the folder on the page, or use Choose a folder.');
    }
    notice.textContent = parts.join(' ');
    await q.add(ok);
  };

  /** @param {Iterable<File>} files */
  const fromFiles = (files) => {
    const found = [];
    let skipped = 0;
    for (const file of files) {
      const rel = file.webkitRelativePath || file.name;
      if (skipPath(rel)) skipped++;
      else found.push({ file, relDir: dirOf(rel) });
    }
    return addFound(found, skipped);
  };

  const input = byId('file-input');
  input.addEventListener('change', () => {
    void fromFiles([...(input.files ?? [])]);
    input.value = '';
  });
  const folderInput = byId('folder-input');
  folderInput.addEventListener('change', () => {
    void fromFiles([...(folderInput.files ?? [])]);
    folderInput.value = '';
  });

  const zone = byId('drop-zone');
  // Dropping anywhere on the page must not make the browser open the file instead.
  for (const type of ['dragover', 'drop']) document.addEventListener(type, (e) => e.preventDefault());
  zone.addEventListener('dragover', (e) => {
    e.preventDefault();
    zone.classList.add('over');
  });
  zone.addEventListener('dragleave', () => zone.classList.remove('over'));
  zone.addEventListener('drop', (e) => {
    e.preventDefault();
    zone.classList.remove('over');
    const dt = e.dataTransfer;
    if (!dt) return;
    const entries = [...dt.items].filter((i) => i.kind === 'file').map((i) => i.webkitGetAsEntry?.()).filter(Boolean);
    if (entries.length === 0) {
      void fromFiles([...dt.files]);
      return;
    }
    void (async () => {
      /** @type {{file: File, relDir: string}[]} */
      const found = [];
      const stats = { skipped: 0 };
      for (const entry of /** @type {FileSystemEntry[]} */ (entries)) await walk(entry, found, stats, 0);
      // Folders come in the file system's order; people expect their names' order.
      const pathOf = (/** @type {{file: File, relDir: string}} */ f) => `${f.relDir}/${f.file.name}`;
      found.sort((a, b) => (pathOf(a) < pathOf(b) ? -1 : pathOf(a) > pathOf(b) ? 1 : 0));
      await addFound(found, stats.skipped);
      if (found.length >= maxFolderFiles) notice.textContent += ` Only the first ${maxFolderFiles} files were taken.`;
    })();
  });

  document.addEventListener('paste', (e) => {
    const files = [...(e.clipboardData?.files ?? [])];
    if (files.length === 0 || byId('app-view').hidden) return;
    e.preventDefault();
    void fromFiles(files);
  });

  const subdir = byId('batch-subdir');
  subdir.addEventListener('input', () => { q.subdirTouched = true; });
  byId('batch-apply').addEventListener('click', () => q.applyBatch());
  byId('upload-all').addEventListener('click', () => q.startAll());
  byId('clear-finished').addEventListener('click', () => q.clearFinished());

  window.addEventListener('beforeunload', (e) => {
    if (!sending(q.items)) return;
    e.preventDefault();
    // Older browsers show the prompt only when returnValue is set.
    e.returnValue = '';
  });
  tabs.onChange(scheduleResumable);
  window.addEventListener('focus', scheduleResumable);

  return {
    stopAll: () => q.stopAll(),
    clear: () => q.clear(),
    unfinished: () => q.unfinished(),
    showResumable: scheduleResumable,
    /** The library shows a folder: uploads go there unless the user typed another. @param {string} path @param {string[]} names */
    folderShown(path, names) {
      if (!q.subdirTouched) subdir.value = path;
      q.knownListing(path, names);
    },
  };
}
