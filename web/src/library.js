// The user's folder: breadcrumbs, the listing, rename and delete. The folder
// shown is kept in the URL's hash (#/Holidays/2024) so Back and reload work.
import * as api from './api.js';
import { confirmDialog, promptDialog } from './dialog.js';
import { announce, byId, h } from './dom.js';
import { formatMtime, humanSize } from './format.js';
import { cleanPath, finalNameRe, renameError, trimSpace } from './naming.js';

/** @typedef {import('./api.js').Entry} Entry */

const folderIcon = 'M3 6a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v10a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z';
const fileIcon = 'M6 2h8l5 5v13a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2zm7 1.5V8h4.5';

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

/**
 * @param {{onUnauthorized: () => void}} deps
 */
export function createLibrary({ onUnauthorized }) {
  const body = byId('library-body');
  const table = byId('library-table');
  const message = byId('library-message');
  const errorBox = byId('library-error');
  let rootLabel = 'My folder';
  let path = '';
  /** @type {Entry[]} */
  let rows = [];
  let generation = 0;
  let lastShown = '';

  /** @param {unknown} err @param {string} what */
  function explain(err, what) {
    if (err instanceof api.ApiError) {
      if (err.status === 401) onUnauthorized();
      if (err.status === 403) return `${what}: that is outside your folder.`;
      return `${what}: ${err.message}`;
    }
    return `${what}: ${String(err)}`;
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

  /** @param {Entry} e */
  function renderRow(e) {
    const name = e.IsDir
      ? h('a', { href: folderHref(e.Path), class: 'entry-name', 'data-testid': 'entry-open' }, icon(folderIcon), h('span', {}, e.Name), h('span', { class: 'visually-hidden' }, ' (folder)'))
      : h('span', { class: 'entry-name' }, icon(fileIcon), h('span', {}, e.Name));
    return h('tr', { 'data-testid': 'library-entry', 'data-name': e.Name, 'data-path': e.Path, 'data-kind': e.IsDir ? 'folder' : 'file' },
      h('th', { scope: 'row' }, name),
      h('td', { class: 'num', 'data-testid': 'entry-size' }, e.IsDir ? '—' : humanSize(e.Size)),
      h('td', { 'data-testid': 'entry-date' }, e.Mtime ? h('time', { datetime: new Date(e.Mtime * 1000).toISOString() }, formatMtime(e.Mtime)) : '—'),
      h('td', { class: 'actions' },
        h('button', { type: 'button', class: 'secondary small', 'aria-label': `Rename ${e.Name}`, 'data-testid': 'entry-rename', onclick: () => renameEntry(e) }, 'Rename'),
        h('button', { type: 'button', class: 'danger small', 'aria-label': `Delete ${e.Name}`, 'data-testid': 'entry-delete', onclick: () => deleteEntry(e) }, 'Delete')));
  }

  function render() {
    renderBreadcrumbs();
    // Folders first; the server's byte order is kept within each group.
    const sorted = [...rows.filter((e) => e.IsDir), ...rows.filter((e) => !e.IsDir)];
    body.replaceChildren(...sorted.map(renderRow));
    byId('library-caption').textContent = `Contents of ${path === '' ? rootLabel : path}`;
    table.hidden = rows.length === 0;
  }

  /** Loads the folder shown; resolves to its entries, or null when it could not be read. */
  async function refresh() {
    const mine = ++generation;
    table.setAttribute('aria-busy', 'true');
    let result = null;
    let msg = '';
    let err = '';
    try {
      result = await api.list(path);
      if (result.length === 0) msg = 'This folder is empty.';
    } catch (e) {
      // A user folder is created by the first filed upload; until then listing it fails.
      const missing = e instanceof api.ApiError && e.status === 500 && /no such file or directory/.test(e.message);
      if (missing && path === '') msg = 'Nothing uploaded yet. Files you upload will appear here.';
      else if (missing) msg = 'This folder does not exist (any more).';
      else err = explain(e, 'The folder could not be read');
      if (missing) result = [];
    }
    if (mine !== generation) return result;
    table.removeAttribute('aria-busy');
    message.textContent = msg;
    errorBox.textContent = err;
    // Re-rendering an unchanged list would throw away the keyboard focus for nothing.
    const shown = JSON.stringify([path, result ?? []]);
    if (shown !== lastShown) {
      lastShown = shown;
      rows = result ?? [];
      render();
    }
    return result;
  }

  /** @param {Entry} e */
  async function renameEntry(e) {
    const dir = e.Path.split('/').slice(0, -1).join('/');
    // For a filed name, preselect the description: that is what people usually change.
    const m = finalNameRe.test(e.Name) ? /^(\d{4}\.\d{2}\.\d{2}\.)(.*)\.[^.]+$/.exec(e.Name) : null;
    const done = await promptDialog({
      title: `Rename ${e.IsDir ? 'folder' : 'file'}`,
      label: 'New name',
      value: e.Name,
      confirmLabel: 'Rename',
      select: m ? [m[1].length, m[1].length + m[2].length] : undefined,
      submit: async (raw) => {
        const value = trimSpace(raw);
        const problem = renameError(value.split('/').pop() ?? '');
        if (problem) return problem;
        if (value === e.Name) return '';
        if (!value.includes('/') && rows.some((r) => r.Name === value)) return `"${value}" already exists here.`;
        try {
          await api.rename(e.Path, cleanPath(`${dir}/${value}`));
        } catch (err) {
          return explain(err, 'The server refused the new name');
        }
        announce(`Renamed ${e.Name} to ${value}`);
        return '';
      },
    });
    if (done !== null) await refresh();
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
    } catch (err) {
      errorBox.textContent = explain(err, `"${e.Name}" could not be deleted`);
    }
    await refresh();
  }

  window.addEventListener('hashchange', () => {
    path = pathFromHash();
    void refresh();
  });
  byId('refresh').addEventListener('click', () => void refresh());

  return {
    refresh,
    currentPath: () => path,
    /** @param {string} label the name the breadcrumbs give the user's own folder */
    show(label) {
      rootLabel = label;
      path = pathFromHash();
      return refresh();
    },
  };
}
