// When a photo or video was taken, read from the file's own first bytes: EXIF
// DateTimeOriginal in JPEG, TIFF-based raw files and HEIC/HEIF, and the creation time of
// the movie header ("mvhd") in MP4/MOV. Every offset, count and length read from the file
// is bounded, so a broken or hostile file gives no date rather than a long read.

/** @typedef {(offset: number, length: number) => Promise<Uint8Array>} Reader */
/** @typedef {{date: string, source: 'photo' | 'video'}} Capture */

const headBytes = 256 * 1024;
const maxBoxes = 64;
const maxEntries = 512;
const maxExif = 1024 * 1024;
// Seconds from 1904-01-01 (the QuickTime epoch) to 1970-01-01.
const qtEpoch = 2082844800;

/** @param {Uint8Array} b @param {number} at @param {number} n */
const ascii = (b, at, n) => String.fromCharCode(...b.subarray(at, at + n));

/** "YYYY:MM:DD HH:MM:SS" as EXIF writes it, to YYYY-MM-DD; null for blanks and nonsense.
 * @param {string} s */
export function exifDate(s) {
  const m = /^(\d{4})[:-](\d{2})[:-](\d{2})/.exec(s);
  if (!m) return null;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  if (y < 1900 || mo < 1 || mo > 12 || d < 1 || d > new Date(Date.UTC(y, mo, 0)).getUTCDate()) return null;
  return `${m[1]}-${m[2]}-${m[3]}`;
}

/** The best date in a TIFF structure (the body of an EXIF block, or a whole raw file).
 * @param {Uint8Array} b @returns {string | null} */
export function tiffDate(b) {
  if (b.length < 8) return null;
  const order = ascii(b, 0, 2);
  if (order !== 'II' && order !== 'MM') return null;
  const dv = new DataView(b.buffer, b.byteOffset, b.byteLength);
  const le = order === 'II';
  const u16 = (/** @type {number} */ o) => (o + 2 <= b.length ? dv.getUint16(o, le) : -1);
  const u32 = (/** @type {number} */ o) => (o + 4 <= b.length ? dv.getUint32(o, le) : -1);
  if (u16(2) !== 42) return null;

  /** The tags of one IFD: tag -> [type, count, value offset field position]. @param {number} at */
  const ifd = (at) => {
    /** @type {Map<number, [number, number, number]>} */
    const tags = new Map();
    const n = u16(at);
    if (n < 0 || n > maxEntries) return tags;
    for (let i = 0; i < n; i++) {
      const e = at + 2 + i * 12;
      if (e + 12 > b.length) break;
      tags.set(u16(e), [u16(e + 2), u32(e + 4), e + 8]);
    }
    return tags;
  };
  /** @param {Map<number, [number, number, number]>} tags @param {number} tag */
  const text = (tags, tag) => {
    const t = tags.get(tag);
    if (!t || t[0] !== 2 || t[1] < 10 || t[1] > 64) return null;
    const at = t[1] <= 4 ? t[2] : u32(t[2]);
    if (at < 0 || at + t[1] > b.length) return null;
    return exifDate(ascii(b, at, t[1]));
  };
  const ifd0 = ifd(u32(4));
  const exifPtr = ifd0.get(0x8769);
  const exif = exifPtr ? ifd(u32(exifPtr[2])) : new Map();
  // DateTimeOriginal, then DateTimeDigitized, then the file's DateTime.
  return text(exif, 0x9003) ?? text(exif, 0x9004) ?? text(ifd0, 0x0132);
}

/** The EXIF block of a JPEG head: the TIFF structure inside APP1 "Exif\0\0".
 * @param {Uint8Array} b */
function jpegExif(b) {
  let at = 2;
  for (let seen = 0; seen < maxBoxes && at + 4 <= b.length; seen++) {
    if (b[at] !== 0xff) return null;
    const marker = b[at + 1];
    if (marker === 0xff) { at += 1; continue; }
    // Start of scan or end of image: no metadata comes after these.
    if (marker === 0xda || marker === 0xd9) return null;
    const len = (b[at + 2] << 8) | b[at + 3];
    if (len < 2) return null;
    if (marker === 0xe1 && ascii(b, at + 4, 6) === 'Exif\0\0') return b.subarray(at + 10, at + 2 + len);
    at += 2 + len;
  }
  return null;
}

/**
 * ISO base media boxes (MP4, MOV, HEIF) between start and end, read through `read`.
 * @param {Reader} read @param {number} start @param {number} end
 * @returns {Promise<{type: string, start: number, body: number, end: number}[]>}
 */
async function boxes(read, start, end) {
  const out = [];
  let at = start;
  while (out.length < maxBoxes && at + 8 <= end) {
    const h = await read(at, 16);
    if (h.length < 8) break;
    const dv = new DataView(h.buffer, h.byteOffset, h.byteLength);
    let size = dv.getUint32(0);
    let body = at + 8;
    if (size === 1) {
      if (h.length < 16) break;
      size = dv.getUint32(8) * 2 ** 32 + dv.getUint32(12);
      body = at + 16;
    } else if (size === 0) {
      size = end - at;
    }
    if (size < body - at || at + size > end) break;
    out.push({ type: ascii(h, 4, 4), start: at, body, end: at + size });
    at += size;
  }
  return out;
}

/** The creation time in a movie header, as a local date. @param {Reader} read @param {number} size */
async function movieDate(read, size) {
  const top = await boxes(read, 0, size);
  const moov = top.find((x) => x.type === 'moov');
  if (!moov) return null;
  const mvhd = (await boxes(read, moov.body, moov.end)).find((x) => x.type === 'mvhd');
  if (!mvhd) return null;
  const b = await read(mvhd.body, 12);
  if (b.length < 8) return null;
  const dv = new DataView(b.buffer, b.byteOffset, b.byteLength);
  const secs = b[0] === 1 ? (b.length >= 12 ? dv.getUint32(4) * 2 ** 32 + dv.getUint32(8) : 0) : dv.getUint32(4);
  // Many cameras leave it 0; some write the Unix epoch's start by mistake.
  const unix = secs - qtEpoch;
  if (secs === 0 || unix < 86400 * 365 * 10) return null;
  const d = new Date(unix * 1000);
  if (Number.isNaN(d.getTime()) || d.getFullYear() > 9999) return null;
  const p = (/** @type {number} */ n, /** @type {number} */ w = 2) => String(n).padStart(w, '0');
  return `${p(d.getFullYear(), 4)}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

/** The EXIF item of a HEIF file (meta > iinf names it, iloc places it). @param {Reader} read @param {number} size */
async function heifDate(read, size) {
  const meta = (await boxes(read, 0, size)).find((x) => x.type === 'meta');
  if (!meta || meta.end - meta.body > maxExif) return null;
  const m = await read(meta.body, meta.end - meta.body);
  const rd = (/** @type {number} */ o, /** @type {number} */ n) => (o + n <= m.length ? m.subarray(o, o + n) : null);
  const num = (/** @type {number} */ o, /** @type {number} */ n) => {
    const x = rd(o, n);
    if (!x) return -1;
    let v = 0;
    for (const byte of x) v = v * 256 + byte;
    return v;
  };
  // meta is a full box: 4 bytes of version and flags before its children.
  const children = await boxes(async (o, n) => m.subarray(o, o + n), 4, m.length);
  const iinf = children.find((x) => x.type === 'iinf');
  const iloc = children.find((x) => x.type === 'iloc');
  if (!iinf || !iloc) return null;
  let exifId = -1;
  const iinfCount = m[iinf.body] === 0 ? 2 : 4;
  const infes = await boxes(async (o, n) => m.subarray(o, o + n), iinf.body + 4 + iinfCount, iinf.end);
  for (const infe of infes) {
    if (infe.type !== 'infe') continue;
    const v = m[infe.body];
    if (v < 2) continue;
    const idLen = v === 2 ? 2 : 4;
    const id = num(infe.body + 4, idLen);
    const typeAt = infe.body + 4 + idLen + 2;
    if (rd(typeAt, 4) && ascii(m, typeAt, 4) === 'Exif') exifId = id;
  }
  if (exifId < 0) return null;
  const v = m[iloc.body];
  let at = iloc.body + 4;
  const sizes = num(at, 2);
  at += 2;
  const [offSize, lenSize, baseSize, idxSize] = [sizes >> 12, (sizes >> 8) & 15, (sizes >> 4) & 15, v >= 1 ? sizes & 15 : 0];
  const idSize = v === 2 ? 4 : 2;
  const count = num(at, idSize === 4 ? 4 : 2);
  at += idSize === 4 ? 4 : 2;
  for (let i = 0; i < Math.min(count, maxEntries) && at < iloc.end; i++) {
    const id = num(at, idSize);
    at += idSize;
    if (v >= 1) at += 2; // construction method
    at += 2; // data reference index
    const base = baseSize ? num(at, baseSize) : 0;
    at += baseSize;
    const extents = num(at, 2);
    at += 2;
    if (extents < 0 || extents > maxEntries) return null;
    for (let e = 0; e < extents; e++) {
      at += idxSize;
      const off = offSize ? num(at, offSize) : 0;
      at += offSize;
      const len = lenSize ? num(at, lenSize) : 0;
      at += lenSize;
      if (id === exifId && e === 0) {
        if (off < 0 || len < 10 || len > maxExif) return null;
        const item = await read(base + off, len);
        // The item starts with the offset of the TIFF header behind it ("Exif\0\0" as a rule).
        const skip = 4 + ((item[0] << 24) | (item[1] << 16) | (item[2] << 8) | item[3]);
        return skip < item.length ? tiffDate(item.subarray(skip)) : null;
      }
    }
  }
  return null;
}

/**
 * The capture date of a file, or null when it carries none that can be read.
 * @param {Reader} read @param {number} size
 * @returns {Promise<Capture | null>}
 */
export async function captureDate(read, size) {
  const head = await read(0, Math.min(size, headBytes));
  if (head.length < 12) return null;
  if (head[0] === 0xff && head[1] === 0xd8) {
    const exif = jpegExif(head);
    const date = exif ? tiffDate(exif) : null;
    return date ? { date, source: 'photo' } : null;
  }
  const magic = ascii(head, 0, 4);
  if (magic === 'II*\0' || magic === 'MM\0*') {
    const date = tiffDate(head);
    return date ? { date, source: 'photo' } : null;
  }
  if (ascii(head, 4, 4) === 'ftyp') {
    const brands = ascii(head, 8, Math.min(head.length - 8, 32));
    const heif = /heic|heix|heim|heis|hevc|mif1|msf1|avif/.test(brands) && !/qt {2}|isom|mp4/.test(ascii(head, 8, 4));
    const date = heif ? await heifDate(read, size) : await movieDate(read, size);
    return date ? { date, source: heif ? 'photo' : 'video' } : null;
  }
  // QuickTime files may begin with another box than ftyp.
  if (/^(moov|mdat|wide|free|skip)$/.test(ascii(head, 4, 4))) {
    const date = await movieDate(read, size);
    return date ? { date, source: 'video' } : null;
  }
  return null;
}

/** A reader over a browser File (or Blob). @param {Blob} file @returns {Reader} */
export function blobReader(file) {
  return async (offset, length) => new Uint8Array(await file.slice(offset, offset + length).arrayBuffer());
}
