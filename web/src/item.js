// One file of the batch: its row (fields, preview, progress, controls), the date the page
// reads from it, its tus upload with reconnection and resuming, and the outcome the server
// reports once it has filed it.
import * as tus from 'tus-js-client';
import * as api from './api.js';
import { joinPath, sameFileKey } from './batch.js';
import { blobReader, captureDate } from './capture.js';
import { announce, h, nextId, setFlag, setText } from './dom.js';
import { SpeedMeter, humanDuration, humanSize, userText } from './format.js';
import { cleanPath, cleanSubdir, composeFinalName, localDate, lostCharacters, subdirError, transliterate, trimSpace } from './naming.js';
import { endpoint, fingerprintOf, forget } from './resumable.js';
import * as tabs from './tabs.js';

// Bounded so that a proxy's body limit is rarely hit and a dropped connection costs little.
const chunkSize = 8 * 1024 * 1024;
// A file up to this size goes with its creation (one request instead of two: tus's
// creation-with-upload). Its upload URL comes only with the answer, so such a file cut off
// (paused, reloaded, a lost connection) is sent again from its start instead of resumed: a
// little at most, which larger files, created first, never lose.
export const withCreationUpTo = 1024 * 1024;
const retryDelays = [0, 1000, 3000, 5000];
// After the quick retries, the server is asked again this often until it answers.
const probeDelays = [5000, 10000, 15000, 20000];
// How long the page waits for the server to report what it did with an upload.
export const outcomeDelays = [150, 250, 400, 600, 800, 1000, 1500, 2000, 2000, 3000, 3000, 5000, 5000, 5000, 5000, 5000, 5000, 5000];

/** @typedef {'ready'|'queued'|'uploading'|'reconnecting'|'paused'|'error'|'cancelling'|'cancelled'|'filing'|'done'|'not-filed'|'unconfirmed'} State */
/** @typedef {import('tus-js-client').PreviousUpload} Previous */
/** @typedef {'photo'|'video'|'file'|'you'|'batch'} DateSource */
/** @typedef {'desc'|'date'|'subdir'} Field */
/** @typedef {import('./queue.js').Queue} Queue */

const dateSourceText = /** @type {Record<DateSource, string>} */ ({
  photo: 'taken (from the photo)', video: 'recorded (from the video)', file: "the file's date", you: 'set by you', batch: 'set for the batch',
});
// Where the server says the filed name's date came from.
const filedDateText = /** @type {Record<string, string>} */ ({
  file: 'read from the file by the server', fallback: "no date in the file: the file's date", today: "no date in the file: today's date",
  given: 'as given',
});
const fieldText = /** @type {Record<Field, string>} */ ({ desc: 'description', date: 'date', subdir: 'folder' });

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
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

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
export class Item {
  /** @param {File} file @param {Queue} queue @param {string} relDir the file's folder inside a chosen folder
   * @param {number} seq its place in the batch's list */
  constructor(file, queue, relDir, seq) {
    this.file = file;
    this.seq = seq;
    /** Taken out of the batch. */
    this.removed = false;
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
    /** The date the page found for the file itself, and where: sent as the fallback. */
    this.ownDate = localDate(new Date(this.lastModified || Date.now()));
    /** @type {DateSource} */
    this.ownSource = 'file';
    /** @type {Promise<void> | null} */
    this.reading = null;
    /** The fields the user has set on this row; the others follow the batch's. */
    this.edited = { desc: false, date: false, subdir: false };
    /** Where an earlier batch of this browser saved this same file, once confirmed. */
    this.savedAs = '';
    /** Whether the page still asks the server about an earlier upload of it. */
    this.checking = false;
    /** @type {Item | null} the same file, or one of identical bytes, earlier in the batch */
    this.dupOf = null;
    /** @type {Item | null} an earlier row found to hold identical bytes */
    this.identicalTo = null;
    /** @type {string | null | undefined} the fingerprint of its ends, once read (null: unreadable) */
    this.ends = undefined;
    /** Times for the estimate: when this file took its slot, and its bytes' sending. */
    this.began = 0;
    this.sendStart = 0;
    this.sendEnd = 0;
    this.release = tabs.hold(fingerprintOf(file, this.size, this.lastModified));
    /** @type {{dir: string, name: string} | null} the target as last checked */
    this.target = null;
    /** The name it will get as far as the page can tell: the target, or it with a suffix. */
    this.willName = '';
    /** The target path that willName was worked out for. */
    this.willFor = '';
    /** @type {{key: string, target: {error: string} | {name: string, dir: string}} | null} */
    this.targetFor = null;
    /** @type {{seen: string, ok: boolean} | null} what the row was last drawn from */
    this.shown = null;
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
        const which = /** @type {Field} */ (props.name);
        this.edited[which] = true;
        if (input === this.date) this.setDateSource('you');
        this.showEdited();
        this.queue.recheck();
      });
      return { el: h('div', { class: 'field' }, h('label', { for: id }, label), input), input };
    };
    const desc = field('Description', { name: 'desc', required: true, value: trimSpace(b.desc) ? b.desc : stem(f.name), autocomplete: 'off' });
    const date = field('Date', { name: 'date', type: 'date', value: b.date || this.ownDate });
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
    this.serverWarning = h('p', { class: 'warning', 'data-testid': 'upload-server-warning', hidden: true });
    this.editedNote = h('span', { class: 'muted small-text', 'data-testid': 'upload-edited', hidden: true });
    this.followButton = h('button', {
      type: 'button', class: 'secondary small', hidden: true, 'data-testid': 'upload-follow', 'aria-label': `Use the batch's fields for ${f.name}`,
      onclick: () => this.followBatch(),
    }, "Use the batch's");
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
      again: button('again', 'Upload anyway', 'Upload anyway', () => this.queue.enqueue(this)),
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
        this.editedNote, this.followButton,
        this.details),
      this.notice, this.warning, this.serverWarning, this.note, this.error);
    this.setDateSource(this.dateSource);
    this.update();
    void this.findPrevious();
    readDates(() => this.readOwnDate());
  }

  /** Says which fields this row keeps as the user set them. */
  showEdited() {
    const own = /** @type {Field[]} */ (Object.keys(this.edited)).filter((k) => this.edited[k]);
    const text = own.length > 0 ? `Keeps its own ${own.map((k) => fieldText[k]).join(', ')}` : '';
    setText(this.editedNote, text);
    setFlag(this.editedNote, 'hidden', text === '');
    setFlag(this.followButton, 'hidden', text === '' || this.state !== 'ready' || this.previous !== null);
    const flag = String(own.length > 0);
    if (this.el && this.el.dataset.edited !== flag) this.el.dataset.edited = flag;
  }

  /** The batch's description, date rule and folder, for each field the user has not set here.
   * @param {{desc: string, date: string, subdir: string}} b */
  follow(b) {
    if (this.state !== 'ready') return;
    if (!this.edited.desc) this.desc.value = trimSpace(b.desc) ? b.desc : stem(this.file.name);
    if (!this.edited.date) {
      this.date.value = b.date || this.ownDate;
      this.setDateSource(b.date ? 'batch' : this.ownSource);
    }
    if (!this.edited.subdir) this.subdir.value = joinPath(b.subdir, this.relDir);
  }

  /** Forgets the row's own values: it follows the batch again. */
  followBatch() {
    this.edited = { desc: false, date: false, subdir: false };
    this.follow(this.queue.batchValues());
    this.showEdited();
    this.queue.recheck();
  }

  /** @param {DateSource} source */
  setDateSource(source) {
    this.dateSource = source;
    this.dateSourceEl.textContent = dateSourceText[source];
  }

  /** Reads, once, the date the photo or video was taken, as far as the page can tell: the
   * preview shows it, and the server takes it when it finds none itself. */
  readOwnDate() {
    this.reading ??= (async () => {
      const found = await captureDate(blobReader(this.file), this.size).catch(() => null);
      if (!found) return;
      this.ownDate = found.date;
      this.ownSource = found.source;
      if (this.state !== 'ready' || this.dateSource !== 'file' || this.previous) return;
      this.date.value = found.date;
      this.setDateSource(found.source);
      this.queue.recheck();
    })();
    return this.reading;
  }

  /** Whether the server is to read the date from the file: the user and the batch gave none. */
  dateIsAuto() {
    return this.dateSource === 'file' || this.dateSource === 'photo' || this.dateSource === 'video';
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
    this.subdir.value = m.subdir ?? '';
    if (m.date === 'auto') {
      this.date.value = m.fallbackdate || this.ownDate;
      this.setDateSource(this.ownSource);
    } else {
      this.date.value = m.date ?? this.date.value;
      this.setDateSource('you');
    }
    // The batch's fields no longer change it: changing one would start it again.
    this.edited = { desc: true, date: true, subdir: true };
    this.showEdited();
    this.note.textContent = 'An earlier upload of this file was interrupted. It will continue where it stopped, unless you change the fields.';
    this.note.hidden = false;
    this.queue.recheck();
    this.queue.resumableChanged();
  }

  /** Left out of "Upload all": saved before, being asked about, or a copy of a file above. */
  get skipped() {
    return this.savedAs !== '' || this.checking || this.dupOf !== null;
  }

  /** The row's word on why it is left out, while it is. */
  showSkip() {
    const ready = this.state === 'ready';
    let text = '';
    if (ready && this.savedAs) text = `Already saved as ${this.savedAs}: left out.`;
    else if (ready && this.checking) text = 'Sent before from this browser: asking the server where it was filed…';
    else if (ready && this.dupOf) {
      text = this.dupOf.key === this.key ? `The same file as ${this.dupOf.file.name} above: left out.`
        : `Identical to ${this.dupOf.file.name} above: left out.`;
    }
    if (ready) setText(this.status, text || 'Ready to upload');
    const flag = String(ready && this.skipped);
    if (this.el.dataset.skipped !== flag) this.el.dataset.skipped = flag;
    this.update();
  }

  /** The description as it is sent: transliterated, so that preview and filed name agree. */
  sentDesc() { return transliterate(this.desc.value); }

  /** Where the server files the upload, relative to the user's folder. Worked out again only
   * when a field (or, for a row without a date, the day) changed: the batch's check asks every
   * row each time one changes. */
  computeTarget() {
    const key = `${this.date.value}\0${this.desc.value}\0${this.subdir.value}\0${this.date.value ? '' : new Date().toDateString()}`;
    if (this.targetFor?.key === key) return this.targetFor.target;
    const r = composeFinalName(this.date.value, this.sentDesc(), this.file.name);
    /** @type {{error: string} | {name: string, dir: string}} */
    const target = 'error' in r ? { error: r.error } : { name: r.name, dir: cleanPath(cleanSubdir(this.subdir.value)) };
    this.targetFor = { key, target };
    return target;
  }

  /**
   * Re-checks the fields, the preview and which controls are offered.
   * @param {string} [warning] what the queue found about the name being taken
   */
  update(warning = this.warning.textContent ?? '') {
    // Nothing it shows changed since it was last drawn (the batch's check runs it for every
    // row whenever one changes): the row stays as it is. What it was drawn from is taken after
    // the drawing, so that the texts the drawing set count as seen.
    if (this.shown?.seen === this.shownFrom(warning)) return this.shown.ok;
    const ok = this.render(warning);
    this.shown = { seen: this.shownFrom(warning), ok };
    return ok;
  }

  /** What the row's drawing depends on, as one string. @param {string} warning */
  shownFrom(warning) {
    return [this.state, this.desc.value, this.date.value, this.subdir.value, warning, this.willFor, this.willName,
      this.skipped, this.checking, this.details.open, this.error.textContent, this.notice.textContent,
      this.preview.textContent, this.warning.textContent].join('\0');
  }

  /** @param {string} warning */
  render(warning) {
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
    setFlag(b.start, 'hidden', s !== 'ready' || this.skipped);
    setFlag(b.start, 'disabled', problem !== '');
    setFlag(b.again, 'hidden', s !== 'ready' || !this.skipped || this.checking);
    setFlag(b.again, 'disabled', problem !== '');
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
    this.queue.stateChanged(this, was, state);
  }

  metadata() {
    /** @type {Record<string, string>} */
    const m = {
      desc: this.sentDesc(),
      // Unless a date was set, the server reads it from the file's own bytes, which it has
      // whole, and takes the page's reading (or the file's date) when it finds none.
      date: this.dateIsAuto() ? 'auto' : this.date.value,
      subdir: this.subdir.value,
      filename: this.file.name,
      filetype: this.file.type || 'application/octet-stream',
    };
    if (this.dateIsAuto()) m.fallbackdate = this.ownDate;
    return m;
  }

  /** Called by the queue when a slot is free. */
  async begin() {
    // The state changes first so that the queue counts this slot as taken.
    this.set('uploading', 'Starting…');
    this.began = performance.now();
    this.sendStart = 0;
    this.showEdited();
    if (!this.upload) {
      // The page's own reading is the fallback; it takes a moment at most.
      await this.readOwnDate();
      if (this.state !== 'uploading') return;
      this.upload = await this.createUpload();
    }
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
      uploadDataDuringCreation: this.size <= withCreationUpTo,
      retryDelays,
      removeFingerprintOnSuccess: true,
      onProgress: (sent, total) => this.progress(sent, total),
      // Remembered before the last byte: a page closed just after it, before the answer,
      // must still find out that the server filed it.
      onUploadUrlAvailable: () => {
        const id = upload.url ? uploadId(upload.url) : '';
        if (id && !this.queue.saved.get(this.key)?.whole) this.queue.saved.sent(this.key, id, false);
      },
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
    if (!this.sendStart) this.sendStart = performance.now();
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
    this.sendEnd = performance.now();
    this.release();
    this.set('filing', 'Uploaded. Waiting for the server to file it…');
    this.queue.pump();
    const id = this.upload?.url ? uploadId(this.upload.url) : '';
    // Done with: what it holds (its requests, their answers) goes, so that a batch of
    // hundreds keeps little of each file once it is sent.
    this.upload = null;
    // Remembered at once: a logout or reload before the server's answer must not make
    // a drop of the same folder send it again.
    if (id) this.queue.saved.sent(this.key, id, true);
    for (const wait of outcomeDelays) {
      if (this.state !== 'filing') return;
      let outcome;
      try {
        outcome = id ? await this.queue.outcomes.ask(id) : null;
      } catch (err) {
        if (err instanceof api.ApiError && err.status === 401) {
          this.queue.deps.onUnauthorized();
          return this.finish('unconfirmed', 'Uploaded, but your session ended before the server said where it was filed.');
        }
        if (err instanceof api.ApiError && err.status === 404) break;
        // The server may be restarting; ask again.
        outcome = null;
      }
      if (outcome?.state === 'filed' || outcome?.state === 'already in library') {
        this.outcome = outcome;
        this.filed(outcome);
        if (outcome.state === 'already in library') return this.finish('done', `Already in your library as ${outcome.path}: not saved again`);
        const note = outcome.renamed ? ' (a file of that name was there already, so a number was added)' : '';
        return this.finish('done', `Saved as ${outcome.path}${note}`, outcome.path);
      }
      if (outcome?.state === 'not filed') {
        this.outcome = outcome;
        this.preview.textContent = '—';
        this.queue.saved.forget(this.key);
        return this.finish('not-filed', `Uploaded but not filed: ${userText(outcome.reason || 'no reason given')}`);
      }
      await sleep(wait);
    }
    this.finish('unconfirmed', 'Uploaded, but the server has not said where it filed it.');
  }

  /** What the row shows of a filed outcome: the name, where its date came from, and the
   * server's warning. @param {{path: string, dateSource?: string, warning?: string}} outcome */
  filed(outcome) {
    this.preview.textContent = outcome.path;
    this.queue.saved.filed(this.key, outcome.path);
    const from = outcome.dateSource ? filedDateText[outcome.dateSource] : '';
    if (from) this.dateSourceEl.textContent = from;
    const m = /^(?:.*\/)?(\d{4})\.(\d{2})\.(\d{2})\./.exec(outcome.path);
    if (m) this.date.value = `${m[1]}-${m[2]}-${m[3]}`;
    setText(this.serverWarning, outcome.warning ? `The server warns: ${userText(outcome.warning)}` : '');
    setFlag(this.serverWarning, 'hidden', !outcome.warning);
    if (this.sendStart && this.sendEnd) this.queue.estimator.fileOverhead(performance.now() - this.began - (this.sendEnd - this.sendStart));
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
