// The upload queue: one card per chosen file with its metadata fields, the
// name it will be filed under, and a tus upload with progress and controls.
import * as tus from 'tus-js-client';
import { announce, byId, h, nextId } from './dom.js';
import { SpeedMeter, humanDuration, humanSize } from './format.js';
import { cleanPath, cleanSubdir, composeFinalName, localDate, subdirError, trimSpace } from './naming.js';

// Bounded so that a proxy's body limit is rarely hit and a dropped connection costs little.
const chunkSize = 8 * 1024 * 1024;
const maxActive = 3;
const retryDelays = [0, 1000, 3000, 5000, 10000, 20000, 30000];

/** @typedef {'ready'|'queued'|'uploading'|'paused'|'error'|'cancelling'|'cancelled'|'done'} State */
/** @typedef {import('tus-js-client').PreviousUpload} Previous */

const endpoint = () => new URL('tus/', document.baseURI).href;

/** Text without the extension, which is what the description starts as. @param {string} name */
const stem = (name) => (name.lastIndexOf('.') > 0 ? name.slice(0, name.lastIndexOf('.')) : name);

/** Where the server files the upload, relative to the user's folder. @param {Item} item */
function target(item) {
  const r = composeFinalName(item.date.value, item.desc.value, item.file.name);
  if ('error' in r) return r;
  return { name: r.name, dir: cleanPath(cleanSubdir(item.subdir.value)) };
}

/** @param {unknown} err */
function uploadErrorText(err) {
  const res = err instanceof tus.DetailedError ? err.originalResponse : null;
  if (!res) return 'The connection to the server was lost, and retrying did not help.';
  if (res.getStatus() === 401) return 'Your session has ended. Log in again, then press Retry.';
  return `The server answered ${res.getStatus()}: ${(res.getBody() || '').trim() || 'no reason given'}`;
}

class Item {
  /** @param {File} file @param {Queue} queue */
  constructor(file, queue) {
    this.file = file;
    this.queue = queue;
    /** @type {State} */
    this.state = 'ready';
    /** @type {tus.Upload | null} */
    this.upload = null;
    /** @type {Previous | null} */
    this.previous = null;
    this.meter = new SpeedMeter();
    this.filedAs = '';
    this.build();
  }

  build() {
    const f = this.file;
    /** @param {string} label @param {Record<string, any>} props */
    const field = (label, props) => {
      const id = nextId('f');
      const input = h('input', { id, ...props });
      input.addEventListener('input', () => this.update());
      return { el: h('div', { class: 'field' }, h('label', { for: id }, label), input), input };
    };
    const desc = field('Description', { name: 'desc', required: true, value: stem(f.name), autocomplete: 'off' });
    const date = field('Date', { name: 'date', type: 'date', value: localDate(new Date(f.lastModified || Date.now())) });
    const subdir = field('Sub-folder (optional)', { name: 'subdir', placeholder: 'e.g. Holidays/2024', autocomplete: 'off' });
    this.desc = desc.input;
    this.date = date.input;
    this.subdir = subdir.input;

    this.preview = h('output', { 'data-testid': 'final-name' });
    this.note = h('p', { class: 'muted note', 'data-testid': 'upload-note', hidden: true });
    this.error = h('p', { class: 'error', role: 'alert', 'data-testid': 'upload-error' });
    this.bar = h('progress', { max: 100, value: 0, 'aria-label': `Upload progress of ${f.name}` });
    this.percent = h('span', { class: 'percent', 'data-testid': 'upload-percent' }, '0%');
    this.status = h('span', { 'data-testid': 'upload-status' }, 'Ready to upload');
    this.progressRow = h('div', { class: 'progress-row' }, this.bar, this.percent);

    /** @param {string} key @param {string} text @param {string} label @param {() => void} onclick @param {string} [cls] */
    const button = (key, text, label, onclick, cls) => h('button', {
      type: 'button', class: cls ?? 'secondary', 'aria-label': `${label} ${f.name}`, 'data-testid': `upload-${key}`, onclick,
    }, text);
    this.buttons = {
      start: button('start', 'Upload', 'Upload', () => this.queue.enqueue(this), 'primary'),
      pause: button('pause', 'Pause', 'Pause upload of', () => this.pause()),
      resume: button('resume', 'Resume', 'Resume upload of', () => this.queue.enqueue(this), 'primary'),
      retry: button('retry', 'Retry', 'Retry upload of', () => this.queue.enqueue(this), 'primary'),
      cancel: button('cancel', 'Cancel', 'Cancel upload of', () => void this.cancel(), 'danger'),
      remove: button('remove', 'Remove', 'Remove', () => this.queue.remove(this)),
    };

    this.el = h('li', { class: 'upload-item', 'data-testid': 'upload-item', 'data-file-name': f.name },
      h('div', { class: 'row spread' }, h('strong', { class: 'file-name' }, f.name), h('span', { class: 'muted' }, humanSize(f.size))),
      h('div', { class: 'fields' }, desc.el, date.el, subdir.el),
      h('p', { class: 'preview' }, 'Will be saved as ', this.preview),
      this.note, this.error,
      this.progressRow,
      h('p', { class: 'status muted' }, this.status),
      h('div', { class: 'row actions' }, ...Object.values(this.buttons)));
    this.update();
    void this.findPrevious();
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
    this.note.textContent = 'An earlier upload of this file was interrupted. It will continue where it stopped, unless you change the fields.';
    this.note.hidden = false;
    this.update();
    void renderResumable();
  }

  /** Re-checks the fields, the preview and which controls are offered. */
  update() {
    const editable = this.state === 'ready';
    for (const input of [this.desc, this.date, this.subdir]) input.disabled = !editable;
    const t = target(this);
    const problem = trimSpace(this.desc.value) === '' ? 'Please enter a description.' : subdirError(this.subdir.value) || ('error' in t ? t.error : '');
    this.desc.setAttribute('aria-invalid', String(trimSpace(this.desc.value) === ''));
    this.preview.textContent = 'error' in t ? '—' : cleanPath(`${t.dir}/${t.name}`);
    if (editable) this.error.textContent = problem;
    const b = this.buttons;
    const s = this.state;
    b.start.hidden = s !== 'ready';
    b.start.disabled = problem !== '';
    b.pause.hidden = s !== 'uploading' && s !== 'queued';
    b.resume.hidden = s !== 'paused';
    b.retry.hidden = s !== 'error';
    b.cancel.hidden = !['queued', 'uploading', 'paused', 'error'].includes(s);
    b.remove.hidden = !['ready', 'cancelled', 'done'].includes(s);
    this.el.dataset.state = s;
    this.progressRow.hidden = s === 'ready';
    return problem === '';
  }

  /** @param {State} state @param {string} [status] */
  set(state, status) {
    this.state = state;
    if (status !== undefined) this.status.textContent = status;
    this.update();
    this.queue.changed();
  }

  metadata() {
    return {
      desc: this.desc.value,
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
    const t = target(this);
    this.filedAs = 'error' in t ? '' : cleanPath(`${t.dir}/${t.name}`);
    const metadata = this.metadata();
    const upload = new tus.Upload(this.file, {
      endpoint: endpoint(),
      metadata,
      chunkSize,
      retryDelays,
      removeFingerprintOnSuccess: true,
      onProgress: (sent, total) => this.progress(sent, total),
      onSuccess: () => this.succeeded(),
      onError: (err) => this.failed(err),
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

  /** @param {number} sent @param {number} total */
  progress(sent, total) {
    if (this.state !== 'uploading') return;
    this.meter.add(sent);
    const pct = total > 0 ? Math.floor((sent / total) * 100) : 100;
    this.bar.value = pct;
    this.percent.textContent = `${pct}%`;
    const rate = this.meter.rate();
    const parts = [`${humanSize(sent)} of ${humanSize(total)}`];
    if (rate > 0) parts.push(`${humanSize(rate)}/s`, `${humanDuration((total - sent) / rate)} left`);
    this.status.textContent = sent >= total ? 'Finishing…' : parts.join(' · ');
  }

  succeeded() {
    this.bar.value = 100;
    this.percent.textContent = '100%';
    this.set('done', `Done: saved as ${this.filedAs}`);
    announce(`Upload of ${this.file.name} finished`);
    this.queue.finished(this, true);
  }

  /** @param {unknown} err */
  failed(err) {
    const res = err instanceof tus.DetailedError ? err.originalResponse : null;
    this.set('error', 'Stopped');
    this.error.textContent = uploadErrorText(err);
    announce(`Upload of ${this.file.name} failed`);
    this.queue.finished(this, false, res?.getStatus() === 401);
  }

  pause() {
    if (this.state === 'queued') {
      this.set('paused', 'Paused');
      this.queue.finished(this, false);
      return;
    }
    void this.upload?.abort(false);
    this.set('paused', `Paused at ${this.percent.textContent}`);
    this.queue.finished(this, false);
  }

  async cancel() {
    const wasActive = this.state === 'uploading';
    this.set('cancelling', 'Cancelling…');
    if (wasActive) this.queue.finished(this, false);
    try {
      // Terminating deletes the partial upload on the server and its stored URL here.
      await this.upload?.abort(true);
      this.set('cancelled', 'Cancelled');
    } catch (err) {
      this.set('cancelled', 'Cancelled, but the server could not delete the partial upload');
    }
    this.error.textContent = '';
  }
}

/** Deletes an interrupted upload on the server and forgets it here. @param {Previous} prev */
async function forget(prev) {
  // The server may have dropped it already; it is forgotten here either way.
  if (prev.uploadUrl) await tus.Upload.terminate(prev.uploadUrl, { retryDelays: null }).catch(() => {});
  await tus.defaultOptions.urlStorage.removeUpload(prev.urlStorageKey);
}

class Queue {
  /** @param {{onUploaded: (item: Item) => void, onUnauthorized: () => void}} deps */
  constructor(deps) {
    this.deps = deps;
    /** @type {Item[]} */
    this.items = [];
    this.list = byId('upload-queue');
  }

  /** @param {Iterable<File>} files */
  add(files) {
    for (const file of files) {
      const item = new Item(file, this);
      this.items.push(item);
      this.list.append(item.el);
    }
    this.changed();
  }

  /** @param {Item} item */
  enqueue(item) {
    if (!item.update() && item.state === 'ready') return;
    item.error.textContent = '';
    item.set('queued', 'Waiting for a free slot…');
    this.pump();
  }

  pump() {
    const active = this.items.filter((i) => i.state === 'uploading').length;
    const next = this.items.filter((i) => i.state === 'queued').slice(0, Math.max(0, maxActive - active));
    for (const item of next) void item.begin();
  }

  /** @param {Item} item @param {boolean} ok @param {boolean} [unauthorized] */
  finished(item, ok, unauthorized = false) {
    if (ok) this.deps.onUploaded(item);
    if (unauthorized) this.deps.onUnauthorized();
    this.pump();
  }

  /** @param {Item} item */
  remove(item) {
    this.items = this.items.filter((i) => i !== item);
    item.el.remove();
    this.changed();
  }

  startAll() {
    for (const item of this.items) if (item.state === 'ready' && item.update()) this.enqueue(item);
  }

  clearFinished() {
    for (const item of [...this.items]) if (item.state === 'done' || item.state === 'cancelled') this.remove(item);
  }

  /** Stops every transfer without deleting anything on the server, so it can be resumed later. */
  stopAll() {
    for (const item of this.items) if (['uploading', 'queued'].includes(item.state)) item.pause();
  }

  clear() {
    this.stopAll();
    for (const item of [...this.items]) this.remove(item);
  }

  changed() {
    byId('queue-actions').hidden = this.items.length === 0;
    byId('upload-all').disabled = !this.items.some((i) => i.state === 'ready');
    void renderResumable();
  }
}

/** Lists interrupted uploads that no file in the queue has picked up yet. */
async function renderResumable() {
  const box = byId('resumable');
  if (!tus.canStoreURLs) return;
  const prefix = `tus::tus-br-`;
  const all = await tus.defaultOptions.urlStorage.findAllUploads();
  const mine = all.filter((p) => p.urlStorageKey.startsWith(prefix) && p.urlStorageKey.includes(`-${endpoint()}::`));
  const open = mine.filter((p) => !queue?.items.some((i) => i.previous?.urlStorageKey === p.urlStorageKey));
  box.hidden = open.length === 0;
  box.replaceChildren(
    h('h3', {}, 'Unfinished uploads'),
    h('p', { class: 'muted' }, 'Choose the same file again to continue where it stopped.'),
    h('ul', {}, ...open.map((p) => {
      const name = p.metadata?.filename ?? 'unknown file';
      return h('li', { 'data-testid': 'resumable-upload', 'data-file-name': name },
        h('span', {}, `${name} (${humanSize(p.size ?? 0)}) — “${p.metadata?.desc ?? ''}”`), ' ',
        h('button', {
          type: 'button', class: 'secondary small', 'aria-label': `Forget unfinished upload of ${name}`,
          onclick: async () => { await forget(p); void renderResumable(); },
        }, 'Forget'));
    })));
}

/** @type {Queue | null} */
let queue = null;

/**
 * Wires the drop zone, the file picker and the queue buttons.
 * @param {{onUploaded: (item: Item) => void, onUnauthorized: () => void}} deps
 */
export function createUploads(deps) {
  const q = new Queue(deps);
  queue = q;
  const input = byId('file-input');
  const zone = byId('drop-zone');
  input.addEventListener('change', () => {
    q.add(input.files ?? []);
    input.value = '';
  });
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
    q.add(e.dataTransfer?.files ?? []);
  });
  byId('upload-all').addEventListener('click', () => q.startAll());
  byId('clear-finished').addEventListener('click', () => q.clearFinished());
  return {
    stopAll: () => q.stopAll(),
    clear: () => q.clear(),
    showResumable: () => void renderResumable(),
  };
}
