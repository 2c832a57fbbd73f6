// Names the media server's library scanner passes over without a word, so that a file
// filed under one of them would be on disk but never in the library. The rules follow
// Jellyfin's ignore list (Emby.Server.Implementations/Library/IgnorePatterns.cs), which it
// matches without regard to letter case.

// Folders whose contents are never scanned.
const skippedFolders = new Set([
  'metadata', 'ps3_update', 'ps3_vprm', 'extrafanart', 'extrathumbs', 'lost+found', 'subs',
  'temprec', 'tempsbe', 'eadir', '@eadir', '#recycle', '@recycle', '$recycle.bin',
  'system volume information', 'sample', 'minta',
]);
// Extensions of files it never takes.
const skippedExtensions = new Set(['bts', 'sync', 'trickplay']);
const skippedNames = new Set(['small.jpg', 'albumart.jpg', 'thumbs.db']);

/**
 * Why the scanner would skip a file at `path` (relative to the user's folder), or "".
 * @param {string} path "Holidays/2024/2024.07.01.Beach.jpg"
 */
export function scannerSkips(path) {
  const parts = path.split('/').filter(Boolean);
  const name = (parts.pop() ?? '').toLowerCase();
  for (const raw of parts) {
    const dir = raw.toLowerCase();
    if (dir.startsWith('.')) return `the folder "${raw}" begins with a dot`;
    if (skippedFolders.has(dir) || dir.endsWith('.trickplay')) return `a folder named "${raw}" is left out`;
  }
  if (name.startsWith('.')) return 'the name begins with a dot';
  if (skippedNames.has(name)) return `a file named "${name}" is left out`;
  const dot = name.lastIndexOf('.');
  const ext = dot >= 0 ? name.slice(dot + 1) : '';
  if (skippedExtensions.has(ext)) return `files ending in ".${ext}" are left out`;
  // "*.sample.ext" and "sample.ext" with an extension of one to five characters, and the same in Hungarian.
  const m = /(?:^|\.)(sample|minta)\.([^.]{1,5})$/.exec(name);
  if (m) return `a name ending in ".${m[1]}.${m[2]}" is taken for a sample`;
  return '';
}

/** The warning the page shows for such a path, or "". @param {string} path */
export function scannerWarning(path) {
  const why = scannerSkips(path);
  return why ? `The media server's scanner skips this name (${why}): the file would be saved but not shown in the library.` : '';
}
