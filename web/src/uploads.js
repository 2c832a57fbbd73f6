// The upload view: the drop zone, the pickers, paste and the batch controls, wired to the
// batch (queue.js), whose rows are items (item.js).
import { dirOf, sending, skipPath } from './batch.js';
import { byId } from './dom.js';
import { maxFolderFiles, readable, walk } from './folders.js';
import { Queue } from './queue.js';
import { scheduleResumable } from './resumable.js';
import * as tabs from './tabs.js';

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
