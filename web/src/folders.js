// The files under a dropped folder, and whether a File the browser hands over is a file.
import { dirOf, skipPath } from './batch.js';

export const maxFolderFiles = 5000;
const maxFolderDepth = 32;

/** Every file under a dropped folder, with its folder path; hidden files and clutter left out.
 * @param {FileSystemEntry} entry @param {{file: File, relDir: string}[]} out @param {{skipped: number}} stats
 * @param {number} depth */
export async function walk(entry, out, stats, depth) {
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
export async function readable(f) {
  if (f.type !== '' || f.size === 0) return true;
  try {
    await f.slice(0, 1).arrayBuffer();
    return true;
  } catch {
    return false;
  }
}
