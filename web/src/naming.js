// Mirrors the server's filing rules so the page can show, before uploading,
// the exact name a file will get, and refuse what the server would drop.

// Unicode White_Space; JavaScript's \s differs (it has U+FEFF, lacks U+0085).
const WS = '\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000';
const trimRe = new RegExp(`^[${WS}]+|[${WS}]+$`, 'gu');
const wsChar = new RegExp(`^[${WS}]$`, 'u');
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

/** One code point at a time, as the server lowers: "İ" is "i", not "i" and a combining dot,
 * and no letter depends on its neighbours (final sigma).
 * @param {string} s */
function lowerSimple(s) {
  let out = '';
  for (const ch of s) out += ch === '\u0130' ? 'i' : ch.toLowerCase();
  return out;
}

/** Lower-cased text after the last "." of the name's last path element; "bin" when none.
 * @param {string} filename */
export function extensionOf(filename) {
  const dot = filename.lastIndexOf('.');
  const ext = dot > filename.lastIndexOf('/') ? lowerSimple(filename.slice(dot + 1)) : '';
  return ext === '' ? 'bin' : ext;
}

// Letters that decomposition does not take apart, written the way people write them
// without the letter.
const spelled = /** @type {Record<string, string>} */ ({
  'ß': 'ss', 'ẞ': 'SS', 'æ': 'ae', 'Æ': 'AE', 'œ': 'oe', 'Œ': 'OE', 'ø': 'o', 'Ø': 'O',
  'đ': 'd', 'Đ': 'D', 'ð': 'd', 'Ð': 'D', 'þ': 'th', 'Þ': 'Th', 'ł': 'l', 'Ł': 'L', 'ı': 'i',
  'ħ': 'h', 'Ħ': 'H', 'ŧ': 't', 'Ŧ': 'T', 'ŋ': 'ng', 'Ŋ': 'NG', 'ĸ': 'k', 'ſ': 's', 'ƒ': 'f',
  '–': '-', '—': '-', '‐': '-', '‑': '-', '−': '-',
});

/**
 * The text with accented letters written without their accents (é → e) and a few letters
 * spelled out (ß → ss, æ → ae, ø → o), so that the server, which keeps names ASCII, does
 * not turn them into "_". Other characters stay as they are.
 * @param {string} s */
export function transliterate(s) {
  let out = '';
  for (const ch of s.normalize('NFC')) {
    if (ch < '\u0080') out += ch;
    else if (spelled[ch] !== undefined) out += spelled[ch];
    else {
      // Decompose and drop the combining marks; keep the character when nothing ASCII is left.
      const base = ch.normalize('NFD').replace(/[\u0300-\u036f\u1ab0-\u1aff\u1dc0-\u1dff\u20d0-\u20ff\ufe20-\ufe2f]/g, '');
      out += base !== '' && /^[\x00-\x7f]+$/.test(base) ? base : ch;
    }
  }
  return out;
}

/** The characters of a text (after transliteration) that the server will write as "_",
 * each once, white space aside. @param {string} s */
export function lostCharacters(s) {
  const lost = new Set();
  for (const ch of trimSpace(s)) if (!allowedChar.test(ch) && !wsChar.test(ch)) lost.add(ch);
  return [...lost];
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
 * @returns {{name: string} | {error: string, code: string}}
 */
export function composeFinalName(dateStr, desc, filename, now = new Date()) {
  const ext = extensionOf(filename || 'upload.bin');
  let m = dateOnly.exec(dateStr);
  if (!m) m = /** @type {RegExpExecArray} */ (dateOnly.exec(localDate(now)));
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, mo)) return { error: 'That date does not exist.', code: 'bad date' };
  const name = `${m[1]}.${m[2]}.${m[3]}.${sanitizeDesc(desc)}.${ext}`;
  if (!finalNameRe.test(name)) {
    return {
      error: `The file's extension ".${ext}" cannot be used: it must be 1 to 8 letters or digits.`,
      code: 'invalid final name',
    };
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
    const lost = lostCharacters(name.replace(/[.]/g, ''));
    if (lost.length > 0) {
      return `A file name may hold only letters A to Z, digits, "_" and "-" (accents are dropped: é becomes e, ß becomes ss). ` +
        `These characters cannot be used: ${lost.join(' ')}`;
    }
    return 'A name with a "." must look like YYYY.MM.DD.Description.ext, for example 2024.03.09.Summer_trip.jpg.';
  }
  return '';
}

/** The name a rename sends: a name held to the final-name rule is transliterated first.
 * @param {string} newName the new last path element */
export function renameTarget(newName) {
  const name = trimSpace(newName);
  return name.includes('.') ? transliterate(name) : name;
}

/**
 * The name a file gets when its date or its description is changed, by the rules an
 * upload is filed with: a filed name keeps the part not changed (without the number that
 * kept it apart from another); any other name takes its
 * modification date and its name without the extension as the parts it has not got.
 * @param {string} name the file's present name @param {number} mtime Unix seconds
 * @param {{date?: string, desc?: string}} change date as YYYY-MM-DD
 * @returns {{name: string} | {error: string, code: string}}
 */
export function changedName(name, mtime, change) {
  const filed = finalNameRe.test(name) ? /^(\d{4})\.(\d{2})\.(\d{2})\.(.*)\.[^.]+$/.exec(name) : null;
  const dot = name.lastIndexOf('.');
  const date = change.date ?? (filed ? `${filed[1]}-${filed[2]}-${filed[3]}` : localDate(new Date(mtime * 1000)));
  if (!dateOnly.test(date)) return { error: 'Please enter a date as YYYY-MM-DD.', code: 'bad date' };
  // A number the server added to keep a name free ("_2") goes: the new name gets its own.
  const kept = filed ? filed[4].replace(/(.)_\d+$/, '$1') : transliterate(dot > 0 ? name.slice(0, dot) : name);
  const desc = change.desc !== undefined ? transliterate(change.desc) : kept;
  if (trimSpace(desc) === '') return { error: 'Please enter a description.', code: 'no description' };
  return composeFinalName(date, desc, name);
}
