// The user's folder: breadcrumbs, the listing, rename and delete, one file or many
// selected at once (a new date or description for each, or deletion). The folder
// shown is kept in the URL's hash (#/Holidays/2024) so Back and reload work.
// Only the rows in view are in the page, and rows are kept and moved rather
// than rebuilt, so a folder of thousands of entries stays quick.
import * as api from './api.js';
import { confirmDialog, promptDialog } from './dialog.js';
import { announce, byId, h } from './dom.js';
import { formatMtime, humanSize, userText } from './format.js';
import { freeName } from './batch.js';
import { changedName, cleanPath, finalNameRe, renameError, renameTarget, trimSpace } from './naming.js';

/** @typedef {import('./api.js').Entry} Entry */

const folderIcon = 'M3 6a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v10a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z';
const fileIcon = 'M6 2h8l5 5v13a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2zm7 1.5V8h4.5';
// Rows drawn beyond the visible ones, above and below, so scrolling shows no gaps.
const overscan = 12;

/** A key that sorts as people expect with a plain comparison: letter case and accents
 * aside, and runs of digits by their value ("photo 9" before "photo 10"). Computing it
 * once per entry keeps sorting thousands of entries quick. @param {string} name */
function sortKey(name) {
  let key = sortKeys.get(name);
  if (key === undefined) {
    if (sortKeys.size > 100000) sortKeys.clear();
    key = name.normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase()
      .replace(/\d+/g, (d) => d.replace(/^0+(?=\d)/, '').padStart(20, '0'));
    sortKeys.set(name, key);
  }
  return key;
}
/** @type {Map<string, string>} */
const sortKeys = new Map();

/** @param {string} d */
const icon = (d) => h('svg', { viewBox: '0 0 24 24', class: 'icon', 'aria-hidden': 'true' }, h('path', { d }));

/** @param {string} path */
export const folderHref = (path) => `#/${path.split('/').filter(Boolean).map(encodeURIComponent).join('/')}`;

function pathFromHash() {
  try {
    return cleanPath(decodeURIComponent(location.hash.replace(/^#\/?/, '')));
  } catch {
    return '';
  }
}

/** @param {number} n */
const entries = (n) => (n === 1 ? '1 entry' : `${n} entries`);
/** A row is redrawn only when what it shows changed. @param {Entry} e */
const rowKey = (e) => `${e.IsDir ? 'd' : 'f'}\u0000${e.Path}\u0000${e.Size}\u0000${e.Mtime}`;

/** @param {Entry[]} a @param {Entry[]} b */
function sameRows(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    const x = a[i];
    const y = b[i];
    if (x.Name !== y.Name || x.Path !== y.Path || x.IsDir !== y.IsDir || x.Size !== y.Size || x.Mtime !== y.Mtime) return false;
  }
  return true;
}

/** @param {string} a @param {string} b */
const order = (a, b) => (a < b ? -1 : a > b ? 1 : 0);
/** @typedef {{e: Entry, key: string}} Keyed */
/** @type {Record<string, (a: Keyed, b: Keyed) => number>} */
const comparers = {
  name: (a, b) => order(a.key, b.key) || order(a.e.Name, b.e.Name),
  size: (a, b) => a.e.Size - b.e.Size,
  date: (a, b) => a.e.Mtime - b.e.Mtime,
};

/**
 * @param {{onUnauthorized: () => void, onShown: (path: string, names: string[]) => void}} deps
 */
export function createLibrary({ onUnauthorized, onShown }) {
  const body = byId('library-body');
  const table = byId('library-table');
  const scroller = byId('library-scroll');
  const message = byId('library-message');
  const errorBox = byId('library-error');
  const filterInput = byId('library-filter');
  let rootLabel = 'My folder';
  let path = '';
  /** @type {Entry[]} */
  let rows = [];
  /** @type {Entry[]} the rows as sorted and filtered */
  let view = [];
  let sortBy = 'name';
  let sortDir = 1;
  let generation = 0;
  /** @type {string | null} the folder whose rows are shown */
  let lastPath = null;
  let rowHeight = 0;
  let frame = 0;
  /** @type {Map<string, HTMLTableRowElement>} the rows in the page, by rowKey */
  const drawn = new Map();
  const topSpacer = h('tr', { class: 'spacer', 'aria-hidden': 'true' }, h('td', { colspan: 4 }));
  const bottomSpacer = h('tr', { class: 'spacer', 'aria-hidden': 'true' }, h('td', { colspan: 4 }));
  body.append(topSpacer, bottomSpacer);

  /** @param {unknown} err @param {string} what */
  function explain(err, what) {
    if (err instanceof api.ApiError) {
      if (err.status === 401) onUnauthorized();
      if (err.status === 403) return `${what}: that is outside your folder.`;
      if (err.status === 0) return `${what}: the server cannot be reached.`;
      return `${what}: ${userText(err.message)}`;
    }
    return `${what}: ${userText(String(err))}`;
  }

  function renderBreadcrumbs() {
    const ol = byId('breadcrumbs');
    const parts = path === '' ? [] : path.split('/');
    const crumbs = [{ label: rootLabel, to: '' }, ...parts.map((p, i) => ({ label: p, to: parts.slice(0, i + 1).join('/') }))];
    ol.replaceChildren(...crumbs.map((c, i) =>
      h('li', {}, i === crumbs.length - 1
        ? h('a', { 'aria-current': 'page', href: folderHref(c.to) }, c.label)
        : h('a', { href: folderHref(c.to) }, c.label))));
  }

  /** @type {Set<string>} the paths of the selected files */
  const selected = new Set();
  /** @type {string | null} the file a shift-click selects from */
  let anchor = null;

  /** A click on a file's box: shift-click takes every file between it and the last one
   * clicked, in the order shown. @param {Entry} e @param {MouseEvent} ev */
  function selectClick(e, ev) {
    const box = /** @type {HTMLInputElement} */ (ev.currentTarget);
    const on = box.checked;
    const files = view.filter((r) => !r.IsDir);
    const from = anchor === null ? -1 : files.findIndex((r) => r.Path === anchor);
    const to = files.findIndex((r) => r.Path === e.Path);
    if (ev.shiftKey && from >= 0 && to >= 0) {
      for (const r of files.slice(Math.min(from, to), Math.max(from, to) + 1)) {
        if (on) selected.add(r.Path);
        else selected.delete(r.Path);
      }
    } else if (on) selected.add(e.Path);
    else selected.delete(e.Path);
    anchor = e.Path;
    selectionChanged();
  }

  function selectionChanged() {
    for (const tr of drawn.values()) {
      const box = /** @type {HTMLInputElement | null} */ (tr.querySelector('input.entry-select'));
      if (box) box.checked = selected.has(tr.dataset.path ?? '');
    }
    const n = selected.size;
    byId('library-selection').hidden = n === 0;
    byId('library-selected').textContent = n === 1 ? '1 file selected' : `${n} files selected`;
  }

  /** @param {Entry} e */
  function renderRow(e) {
    const name = e.IsDir
      ? h('a', { href: folderHref(e.Path), class: 'entry-name', 'data-testid': 'entry-open' }, icon(folderIcon), h('span', {}, e.Name), h('span', { class: 'visually-hidden' }, ' (folder)'))
      : h('span', { class: 'entry-name' }, icon(fileIcon), h('span', {}, e.Name));
    const box = e.IsDir ? null : h('input', {
      type: 'checkbox', class: 'entry-select', 'aria-label': `Select ${e.Name}`, 'data-testid': 'entry-select',
      onclick: (/** @type {MouseEvent} */ ev) => selectClick(e, ev),
    });
    if (box) box.checked = selected.has(e.Path);
    return h('tr', { 'data-testid': 'library-entry', 'data-name': e.Name, 'data-path': e.Path, 'data-kind': e.IsDir ? 'folder' : 'file' },
      h('th', { scope: 'row' }, box, name),
      h('td', { class: 'num', 'data-testid': 'entry-size' }, e.IsDir ? '—' : humanSize(e.Size)),
      h('td', { 'data-testid': 'entry-date' }, e.Mtime ? h('time', { datetime: new Date(e.Mtime * 1000).toISOString() }, formatMtime(e.Mtime)) : '—'),
      h('td', { class: 'actions' },
        h('button', { type: 'button', class: 'secondary small', 'aria-label': `Rename ${e.Name}`, 'data-testid': 'entry-rename', onclick: () => renameEntry(e) }, 'Rename'),
        h('button', { type: 'button', class: 'danger small', 'aria-label': `Delete ${e.Name}`, 'data-testid': 'entry-delete', onclick: () => deleteEntry(e) }, 'Delete')));
  }

  /** Sorts and filters the rows; folders come first whatever the order. */
  function computeView() {
    const needle = trimSpace(filterInput.value).toLowerCase();
    const cmp = comparers[sortBy];
    const picked = needle === '' ? rows : rows.filter((e) => e.Name.toLowerCase().includes(needle));
    view = picked.map((e) => ({ e, key: sortKey(e.Name) }))
      .sort((a, b) => (Number(b.e.IsDir) - Number(a.e.IsDir)) || sortDir * cmp(a, b) || comparers.name(a, b))
      .map((k) => k.e);
    for (const th of table.querySelectorAll('th[data-sort]')) {
      if (th.dataset.sort === sortBy) th.setAttribute('aria-sort', sortDir > 0 ? 'ascending' : 'descending');
      else th.removeAttribute('aria-sort');
    }
    table.setAttribute('aria-rowcount', String(view.length + 1));
    byId('library-count').textContent = needle === '' ? entries(rows.length) : `${view.length} of ${entries(rows.length)}`;
  }

  /** Puts the rows in view into the page, reusing the ones already there. */
  function renderWindow() {
    frame = 0;
    const height = rowHeight || 45;
    const top = Math.max(0, scroller.scrollTop - (table.tHead?.offsetHeight ?? 0));
    const visible = Math.ceil((scroller.clientHeight || 600) / height);
    const start = Math.max(0, Math.floor(top / height) - overscan);
    const end = Math.min(view.length, start + visible + 2 * overscan);
    const want = view.slice(start, end);
    const keys = new Set(want.map(rowKey));
    for (const [k, tr] of drawn) {
      if (!keys.has(k)) {
        tr.remove();
        drawn.delete(k);
      }
    }
    // In order between the spacers; a row already in its place is not touched.
    let at = /** @type {ChildNode} */ (topSpacer.nextSibling);
    want.forEach((e, i) => {
      const k = rowKey(e);
      let tr = drawn.get(k);
      if (!tr) {
        tr = renderRow(e);
        drawn.set(k, tr);
      }
      tr.setAttribute('aria-rowindex', String(start + i + 2));
      if (at === tr) at = /** @type {ChildNode} */ (tr.nextSibling);
      else body.insertBefore(tr, at);
    });
    topSpacer.style.height = `${start * height}px`;
    bottomSpacer.style.height = `${(view.length - end) * height}px`;
    if (!rowHeight && want.length > 0) {
      const first = /** @type {HTMLElement} */ (topSpacer.nextSibling);
      if (first.offsetHeight > 0) {
        rowHeight = first.offsetHeight;
        if (Math.abs(rowHeight - height) > 1) scheduleWindow();
      }
    }
  }

  function scheduleWindow() {
    if (!frame) frame = requestAnimationFrame(renderWindow);
  }

  function render() {
    renderBreadcrumbs();
    computeView();
    byId('library-caption').textContent = `Contents of ${path === '' ? rootLabel : path}`;
    table.hidden = rows.length === 0;
    byId('library-tools').hidden = rows.length < 2 && trimSpace(filterInput.value) === '';
    renderWindow();
    performance.mark('vandrel:list-rendered');
  }

  /** Loads the folder shown; resolves to its entries, or null when it could not be read. */
  async function refresh() {
    const mine = ++generation;
    const shownPath = path;
    table.setAttribute('aria-busy', 'true');
    let result = null;
    let msg = '';
    let err = '';
    try {
      result = await api.list(shownPath);
      if (result.length === 0) msg = 'This folder is empty.';
    } catch (e) {
      // A user folder is created by the first filed upload; until then listing it fails.
      const missing = e instanceof api.ApiError && (e.status === 404 || (e.status === 500 && /no such file or directory/i.test(e.message)));
      if (missing && shownPath === '') msg = 'Nothing uploaded yet. Files you upload will appear here.';
      else if (missing) msg = 'This folder does not exist (any more).';
      else err = explain(e, 'The folder could not be read');
      if (missing) result = [];
    }
    if (mine !== generation) return result;
    table.removeAttribute('aria-busy');
    message.textContent = msg;
    // A failed refresh keeps the list as it was, with the error above it.
    errorBox.textContent = err && rows.length > 0 && lastPath === shownPath ? `${err} The list below is as it was.` : err;
    if (result === null) {
      if (lastPath !== shownPath) {
        rows = [];
        lastPath = null;
        render();
      }
      return null;
    }
    // Re-rendering an unchanged list would be work for nothing.
    const pathChanged = lastPath !== shownPath;
    if (pathChanged || !sameRows(rows, result)) {
      if (pathChanged) {
        selected.clear();
        anchor = null;
      }
      lastPath = shownPath;
      rows = result;
      const present = new Set(result.map((r) => r.Path));
      for (const p of [...selected]) if (!present.has(p)) selected.delete(p);
      selectionChanged();
      if (pathChanged) scroller.scrollTop = 0;
      render();
    }
    onShown(shownPath, result.map((e) => e.Name));
    return result;
  }

  let refreshTimer = 0;
  /** Many uploads finishing at once give one refresh. */
  function refreshSoon() {
    if (refreshTimer) return;
    refreshTimer = window.setTimeout(() => {
      refreshTimer = 0;
      void refresh();
    }, 300);
  }

  /** Changes the rows at once after the server said yes; the refresh that follows confirms. @param {Entry[]} next */
  function showRows(next) {
    rows = next;
    render();
  }

  /** @param {Entry} e */
  async function renameEntry(e) {
    const dir = e.Path.split('/').slice(0, -1).join('/');
    // For a filed name, preselect the description: that is what people usually change.
    const m = finalNameRe.test(e.Name) ? /^(\d{4}\.\d{2}\.\d{2}\.)(.*)\.[^.]+$/.exec(e.Name) : null;
    let renamedTo = '';
    const done = await promptDialog({
      title: `Rename ${e.IsDir ? 'folder' : 'file'}`,
      label: 'New name',
      value: e.Name,
      confirmLabel: 'Rename',
      select: m ? [m[1].length, m[1].length + m[2].length] : undefined,
      submit: async (raw) => {
        const parts = trimSpace(raw).split('/');
        const last = renameTarget(parts.pop() ?? '');
        const problem = renameError(last);
        if (problem) return problem;
        const value = [...parts, last].join('/');
        if (value === e.Name) return '';
        if (!value.includes('/') && rows.some((r) => r.Name === value)) return `"${value}" already exists here.`;
        const to = cleanPath(`${dir}/${value}`);
        try {
          await api.rename(e.Path, to);
        } catch (err) {
          return explain(err, 'The server refused the new name');
        }
        renamedTo = to;
        announce(`Renamed ${e.Name} to ${value}`);
        return '';
      },
    });
    if (done === null || renamedTo === '') return;
    const name = renamedTo.split('/').pop() ?? '';
    const stays = renamedTo.split('/').slice(0, -1).join('/') === dir;
    // The row's entry may be an older copy than the one in rows: the path tells them apart.
    showRows(stays ? rows.map((r) => (r.Path === e.Path ? { ...r, Name: name, Path: renamedTo } : r)) : rows.filter((r) => r.Path !== e.Path));
    await refresh();
  }

  /** @param {Entry} e */
  async function askDelete(e) {
    if (!e.IsDir) {
      const ok = await confirmDialog({ title: 'Delete file', message: `Delete "${e.Name}"? This cannot be undone.`, confirmLabel: 'Delete', danger: true });
      return ok ? { recursive: false } : null;
    }
    if (!await confirmDialog({ title: 'Delete folder', message: `Delete the folder "${e.Name}"?`, confirmLabel: 'Delete', danger: true })) return null;
    const inside = await api.list(e.Path);
    if (inside.length === 0) return { recursive: false };
    const ok = await confirmDialog({
      title: 'Delete folder and contents',
      message: `The folder "${e.Name}" holds ${entries(inside.length)}. Delete it with everything in it? This cannot be undone.`,
      confirmLabel: `Delete ${entries(inside.length)}`,
      danger: true,
    });
    return ok ? { recursive: true } : null;
  }

  /** @param {Entry} e */
  async function deleteEntry(e) {
    errorBox.textContent = '';
    try {
      const plan = await askDelete(e);
      if (!plan) return;
      await api.deleteFile(e.Path, plan.recursive);
      announce(`Deleted ${e.Name}`);
      showRows(rows.filter((r) => r.Path !== e.Path));
    } catch (err) {
      errorBox.textContent = explain(err, `"${e.Name}" could not be deleted`);
    }
    await refresh();
  }

  /** @param {string} text @param {boolean} failed @param {string} from */
  const outcomeRow = (text, failed, from) => h('li', { class: failed ? 'failed' : null, 'data-testid': 'library-outcome', 'data-from': from }, text);

  /**
   * Renames each selected file to the name `change` gives it, one after the other, with a
   * number added where the name is taken; the list under the bar says what became of each.
   * @param {{date?: string, desc?: string}} change
   */
  async function changeSelected(change) {
    const picked = rows.filter((r) => selected.has(r.Path) && !r.IsDir);
    const box = byId('library-outcomes');
    box.hidden = false;
    box.replaceChildren();
    const taken = new Set(rows.map((r) => r.Name));
    let done = 0;
    let failed = 0;
    for (const e of picked) {
      const r = changedName(e.Name, e.Mtime, change);
      if ('error' in r) {
        failed++;
        box.append(outcomeRow(`${e.Name}: not renamed: ${r.error}`, true, e.Path));
        continue;
      }
      if (r.name === e.Name) {
        box.append(outcomeRow(`${e.Name}: unchanged`, false, e.Path));
        continue;
      }
      taken.delete(e.Name);
      const name = freeName(r.name, taken);
      const dir = e.Path.split('/').slice(0, -1).join('/');
      try {
        await api.rename(e.Path, cleanPath(`${dir}/${name}`));
        taken.add(name);
        done++;
        selected.delete(e.Path);
        box.append(outcomeRow(`${e.Name} → ${name}`, false, e.Path));
      } catch (err) {
        taken.add(e.Name);
        failed++;
        box.append(outcomeRow(explain(err, `${e.Name}: not renamed`), true, e.Path));
      }
    }
    announce(`${done === 1 ? '1 file' : `${done} files`} renamed${failed > 0 ? `, ${failed} not` : ''}`);
    await refresh();
  }

  async function deleteSelected() {
    const picked = rows.filter((r) => selected.has(r.Path) && !r.IsDir);
    if (picked.length === 0) return;
    const ok = await confirmDialog({
      title: 'Delete files',
      message: `Delete ${picked.length === 1 ? `"${picked[0].Name}"` : `these ${picked.length} files`}? This cannot be undone.`,
      confirmLabel: picked.length === 1 ? 'Delete' : `Delete ${picked.length} files`,
      danger: true,
    });
    if (!ok) return;
    const box = byId('library-outcomes');
    box.hidden = false;
    box.replaceChildren();
    for (const e of picked) {
      try {
        await api.deleteFile(e.Path, false);
        selected.delete(e.Path);
        box.append(outcomeRow(`${e.Name}: deleted`, false, e.Path));
      } catch (err) {
        box.append(outcomeRow(explain(err, `${e.Name}: not deleted`), true, e.Path));
      }
    }
    await refresh();
  }

  /** Asks for a value for the selected files, checked against the first of them before the dialog closes.
   * @param {'date' | 'desc'} what */
  async function askChange(what) {
    const first = rows.find((r) => selected.has(r.Path) && !r.IsDir);
    if (!first) return;
    const n = selected.size;
    /** @type {{date?: string, desc?: string} | null} */
    let change = null;
    await promptDialog({
      title: what === 'date' ? `New date for ${n === 1 ? '1 file' : `${n} files`}` : `New description for ${n === 1 ? '1 file' : `${n} files`}`,
      label: what === 'date' ? 'Date (YYYY-MM-DD)' : 'Description',
      value: '',
      confirmLabel: 'Rename',
      submit: async (raw) => {
        const value = trimSpace(raw);
        const c = what === 'date' ? { date: value } : { desc: value };
        const r = changedName(first.Name, first.Mtime, c);
        if ('error' in r && r.code !== 'invalid final name') return r.error;
        change = c;
        return '';
      },
    });
    if (change) await changeSelected(change);
  }

  byId('library-select-all').addEventListener('click', () => {
    for (const r of view) if (!r.IsDir) selected.add(r.Path);
    selectionChanged();
  });
  byId('library-select-none').addEventListener('click', () => {
    selected.clear();
    selectionChanged();
  });
  byId('library-set-date').addEventListener('click', () => void askChange('date'));
  byId('library-set-desc').addEventListener('click', () => void askChange('desc'));
  byId('library-delete-selected').addEventListener('click', () => void deleteSelected());

  window.addEventListener('hashchange', () => {
    path = pathFromHash();
    void refresh();
  });
  byId('refresh').addEventListener('click', () => void refresh());
  scroller.addEventListener('scroll', scheduleWindow, { passive: true });
  window.addEventListener('resize', () => { rowHeight = 0; scheduleWindow(); });
  filterInput.addEventListener('input', () => {
    scroller.scrollTop = 0;
    computeView();
    renderWindow();
  });
  for (const th of table.querySelectorAll('th[data-sort]')) {
    th.querySelector('button')?.addEventListener('click', () => {
      const key = th.dataset.sort ?? 'name';
      sortDir = key === sortBy ? -sortDir : key === 'name' ? 1 : -1;
      sortBy = key;
      computeView();
      renderWindow();
    });
  }

  return {
    refresh,
    currentPath: () => path,
    /** A file was filed at `filed` (relative to the user's folder): show it if it is in view. @param {string} filed */
    fileAppeared(filed) {
      if (path === '' || filed.startsWith(`${path}/`)) refreshSoon();
    },
    /** @param {string} label the name the breadcrumbs give the user's own folder */
    show(label) {
      rootLabel = label;
      path = pathFromHash();
      return refresh();
    },
  };
}
