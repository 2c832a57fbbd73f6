// The upload batch: one compact row per file (details on demand), batch fields that the
// rows follow until the user edits them, tus uploads with progress, reconnection and
// resuming, files saved before or twice in the batch left out, and the outcome the
// server reports for each file once it has filed it.
import * as tus from 'tus-js-client';
import * as api from './api.js';
import { Estimator, dirOf, freeNameFrom, joinPath, nextToStart, sameFileKey, sending, skipPath, summaryText, totals } from './batch.js';
import { blobReader, captureDate } from './capture.js';
import { announce, byId, h, nextId, setFlag, setText } from './dom.js';
import { SpeedMeter, humanDuration, humanSize, userText } from './format.js';
import { cleanPath, cleanSubdir, composeFinalName, localDate, lostCharacters, subdirError, transliterate, trimSpace } from './naming.js';
import { savedStore } from './saved.js';
import { scannerWarning } from './scanner.js';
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
/** @typedef {'desc'|'date'|'subdir'} Field */

const endpoint = () => new URL('tus/', document.baseURI).href;
/** The key tus-js-client stores an upload's URL under, without its random part.
 * @param {File} f @param {number} size @param {number} lastModified */
const fingerprintOf = (f, size, lastModified) => ['tus-br', f.name, f.type, size, lastModified, endpoint()].join('-');
/** @param {string} key "tus::<fingerprint>::<random>" */
const fingerprintOfKey = (key) => key.slice('tus::'.length, key.lastIndexOf('::'));

const dateSourceText = /** @type {Record<DateSource, string>} */ ({
  photo: 'taken (from the photo)', video: 'recorded (from the video)', file: "the file's date", you: 'set by you', batch: 'set for the batch',
});
// Where the server says the filed name's date came from.
const filedDateText = /** @type {Record<string, string>} */ ({
  file: 'read from the file by the server', fallback: "no date in the file: the file's date", today: "no date in the file: today's date",
  given: 'as given',
});
const fieldText = /** @type {Record<Field, string>} */ ({ desc: 'description', date: 'date', subdir: 'folder' });
// Bytes compared at a time when two files of one size may be the same.
const compareChunk = 1024 * 1024;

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
    this.queue.changed(was !== state);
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
    // Remembered at once: a logout or reload before the server's answer must not make
    // a drop of the same folder send it again.
    if (id) this.queue.saved.sent(this.key, id, true);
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

/** Whether two files of `size` bytes hold the same bytes: their ends first, which differ
 * soonest, then the rest a piece at a time, so memory stays small for any size.
 * @param {File} a @param {File} b @param {number} size */
async function sameBytes(a, b, size) {
  const piece = async (/** @type {number} */ at, /** @type {number} */ n) => {
    const [x, y] = await Promise.all([a, b].map(async (f) => new Uint8Array(await f.slice(at, at + n).arrayBuffer())));
    if (x.length !== y.length) return false;
    for (let i = 0; i < x.length; i++) if (x[i] !== y[i]) return false;
    return true;
  };
  try {
    const tail = Math.min(size, 64 * 1024);
    if (!await piece(0, tail) || !await piece(size - tail, tail)) return false;
    for (let at = 0; at < size; at += compareChunk) if (!await piece(at, compareChunk)) return false;
    return true;
  } catch {
    // A file that cannot be read is told as such when it is sent.
    return false;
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
    this.estimator = new Estimator(maxActive);
    this.saved = savedStore(null, '');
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
        outcome = await api.uploadOutcome(known.id);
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
      /** @type {Map<number, Item[]>} */
      const bySize = new Map();
      for (const item of this.items) {
        if (!sizes.has(item.size) || item.size === 0 || item.state === 'cancelled') continue;
        bySize.set(item.size, [...(bySize.get(item.size) ?? []), item]);
      }
      for (const group of bySize.values()) {
        /** @type {Item[]} one of each content seen */
        const firsts = [];
        for (const item of group) {
          if (item.identicalTo && this.items.includes(item.identicalTo)) continue;
          let found = null;
          for (const other of firsts) {
            if (other.key === item.key || await sameBytes(other.file, item.file, item.size)) {
              found = other;
              break;
            }
          }
          if (found && found.key !== item.key) item.identicalTo = found;
          else if (!found) firsts.push(item);
        }
      }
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
        const item = new Item(file, this, relDir);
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
      const identical = item.identicalTo && this.items.includes(item.identicalTo) && !['cancelled', 'cancelling'].includes(item.identicalTo.state)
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

  /** Everything ready, except files saved before and copies of files above. */
  async startAll() {
    // Files still being compared are known to be copies or not before anything is sent.
    await this.comparing;
    await this.checkNames();
    for (const item of this.items) if (item.state === 'ready' && !item.skipped && item.update()) this.enqueue(item);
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
      setFlag(byId('upload-all'), 'disabled', !this.items.some((i) => i.state === 'ready' && !i.skipped));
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
  // The rows that have no value of their own follow the batch's fields as they are typed.
  for (const id of ['batch-desc', 'batch-date', 'batch-subdir']) byId(id).addEventListener('input', () => q.batchChanged());
  byId('batch-apply').addEventListener('click', () => q.applyBatch());
  byId('upload-all').addEventListener('click', () => void q.startAll());
  byId('clear-finished').addEventListener('click', () => q.clearFinished());

  window.addEventListener('beforeunload', (e) => {
    if (!sending(q.items)) return;
    e.preventDefault();
    // Older browsers show the prompt only when returnValue is set.
    e.returnValue = '';
  });
  window.addEventListener('pagehide', () => q.saved.flush());
  tabs.onChange(scheduleResumable);
  window.addEventListener('focus', scheduleResumable);

  return {
    stopAll: () => q.stopAll(),
    /** @param {string} username whose list of files saved before is used */
    setUser: (username) => q.setUser(username),
    clear: () => q.clear(),
    unfinished: () => q.unfinished(),
    showResumable: scheduleResumable,
    /** The library shows a folder: uploads go there unless the user typed another. @param {string} path @param {string[]} names */
    folderShown(path, names) {
      if (!q.subdirTouched && subdir.value !== path) {
        subdir.value = path;
        q.batchChanged();
      }
      q.knownListing(path, names);
    },
  };
}
