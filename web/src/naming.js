// Mirrors the server's filing rules so the page can show, before uploading,
// the exact name a file will get, and refuse what the server would drop.

// Unicode White_Space; JavaScript's \s differs (it has U+FEFF, lacks U+0085).
const WS = '\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000';
const trimRe = new RegExp(`^[${WS}]+|[${WS}]+$`, 'gu');
const allowedChar = /^[A-Za-z0-9 _-]$/;
const dateOnly = /^(\d{4})-(\d{2})-(\d{2})$/;
const descMax = 64;

/** The final-name pattern: YYYY.MM.DD.Description.ext */
export const finalNameRe = /^\d{4}\.\d{2}\.\d{2}\.[A-Za-z0-9_-]{1,64}\.[A-Za-z0-9]{1,8}$/;

/** @param {string} s */
export function trimSpace(s) {
  return s.replace(trimRe, '');
}

/** @param {string} desc */
export function sanitizeDesc(desc) {
  const trimmed = trimSpace(desc);
  if (trimmed === '') return 'upload';
  let out = '';
  // for..of walks code points, so a character outside the BMP becomes one "_".
  for (const ch of trimmed) out += allowedChar.test(ch) ? ch : '_';
  return out.split(' ').filter((p) => p !== '').join('_').slice(0, descMax);
}

/** Lower-cased text after the last "." of the name's last path element; "bin" when none.
 * @param {string} filename */
export function extensionOf(filename) {
  const dot = filename.lastIndexOf('.');
  const ext = dot > filename.lastIndexOf('/') ? filename.slice(dot + 1).toLowerCase() : '';
  return ext === '' ? 'bin' : ext;
}

/** @param {number} y @param {number} m */
function daysInMonth(y, m) {
  const leap = (y % 4 === 0 && y % 100 !== 0) || y % 400 === 0;
  return [31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][m - 1];
}

/** @param {Date} d */
export function localDate(d) {
  const pad = (/** @type {number} */ n, /** @type {number} */ w) => String(n).padStart(w, '0');
  return `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1, 2)}-${pad(d.getDate(), 2)}`;
}

/**
 * The name the server files an upload under, or an error text the page shows.
 * A date that is not YYYY-MM-DD means today, as on the server.
 * @param {string} dateStr @param {string} desc @param {string} filename @param {Date} [now]
 * @returns {{name: string} | {error: string}}
 */
export function composeFinalName(dateStr, desc, filename, now = new Date()) {
  const ext = extensionOf(filename || 'upload.bin');
  let m = dateOnly.exec(dateStr);
  if (!m) m = /** @type {RegExpExecArray} */ (dateOnly.exec(localDate(now)));
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, mo)) return { error: 'That date does not exist.' };
  const name = `${m[1]}.${m[2]}.${m[3]}.${sanitizeDesc(desc)}.${ext}`;
  if (!finalNameRe.test(name)) {
    return { error: `The file's extension ".${ext}" cannot be used: it must be 1 to 8 letters or digits.` };
  }
  return { name };
}

/** Sub-folder as the server reads it: trimmed, without leading or trailing "/".
 * @param {string} subdir */
export function cleanSubdir(subdir) {
  return trimSpace(subdir).replace(/^\/+|\/+$/g, '');
}

/** Lexical clean as the server does it: "." goes, ".." removes the element
 * before it, and ".." with nothing before it stays.
 * @param {string} path */
export function cleanPath(path) {
  /** @type {string[]} */
  const out = [];
  for (const p of path.split('/')) {
    if (p === '' || p === '.') continue;
    if (p === '..' && out.length > 0 && out[out.length - 1] !== '..') out.pop();
    else out.push(p);
  }
  return out.join('/');
}

/** Error text for a sub-folder the server would refuse, or "" when it is fine.
 * @param {string} subdir */
export function subdirError(subdir) {
  const clean = cleanPath(cleanSubdir(subdir));
  return clean === '..' || clean.startsWith('../') ? 'The sub-folder must stay inside your folder.' : '';
}

/**
 * Error text for a rename target, or "" when the server will accept its shape.
 * @param {string} newName the new last path element
 */
export function renameError(newName) {
  const name = trimSpace(newName);
  if (name === '') return 'Please enter a new name.';
  if (name.includes('.') && !finalNameRe.test(name)) {
    return 'A name with a "." must look like YYYY.MM.DD.Description.ext, for example 2024.03.09.Summer_trip.jpg.';
  }
  return '';
}
