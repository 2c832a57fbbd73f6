// Small sample files made byte by byte, the way cameras and phones lay them out, for the
// capture-date parser's tests (and the browser tests, which upload them).

const enc = (s) => [...Buffer.from(s, 'latin1')];
const u16 = (v, le) => (le ? [v & 255, v >> 8] : [v >> 8, v & 255]);
const u32 = (v, le) => {
  const b = [(v >>> 24) & 255, (v >>> 16) & 255, (v >>> 8) & 255, v & 255];
  return le ? b.reverse() : b;
};

/**
 * A TIFF structure: IFD0 with DateTime (and a pointer to the Exif IFD), the Exif IFD with
 * DateTimeOriginal. Dates as "YYYY:MM:DD HH:MM:SS"; null leaves a tag out.
 */
export function tiff({ original = null, digitized = null, modified = null, le = true } = {}) {
  const head = [...enc(le ? 'II' : 'MM'), ...u16(42, le), ...u32(8, le)];
  const ifd0Tags = [];
  const exifTags = [];
  if (modified) ifd0Tags.push([0x0132, modified]);
  if (original) exifTags.push([0x9003, original]);
  if (digitized) exifTags.push([0x9004, digitized]);
  // Layout: header, IFD0, Exif IFD, then the strings.
  const ifd0Size = 2 + (ifd0Tags.length + 1) * 12 + 4;
  const exifAt = 8 + ifd0Size;
  const exifSize = 2 + exifTags.length * 12 + 4;
  let strAt = exifAt + exifSize;
  const strings = [];
  const entry = (tag, s) => {
    const bytes = [...enc(s), 0];
    const e = [...u16(tag, le), ...u16(2, le), ...u32(bytes.length, le), ...u32(strAt, le)];
    strings.push(...bytes);
    strAt += bytes.length;
    return e;
  };
  const ifd0 = [...u16(ifd0Tags.length + 1, le)];
  for (const [tag, s] of ifd0Tags) ifd0.push(...entry(tag, s));
  ifd0.push(...u16(0x8769, le), ...u16(4, le), ...u32(1, le), ...u32(exifAt, le), ...u32(0, le));
  const exif = [...u16(exifTags.length, le)];
  for (const [tag, s] of exifTags) exif.push(...entry(tag, s));
  exif.push(...u32(0, le));
  return Buffer.from([...head, ...ifd0, ...exif, ...strings]);
}

/** A JPEG with a JFIF segment, then APP1 Exif, then a scan; `pad` bytes of image data. */
export function jpeg(opts = {}, pad = 2000) {
  const body = Buffer.concat([Buffer.from('Exif\0\0', 'latin1'), tiff(opts)]);
  const app0 = Buffer.from([0xff, 0xe0, 0, 16, ...enc('JFIF\0'), 1, 1, 0, 0, 1, 0, 1, 0, 0]);
  const app1 = Buffer.concat([Buffer.from([0xff, 0xe1, (body.length + 2) >> 8, (body.length + 2) & 255]), body]);
  const sos = Buffer.from([0xff, 0xda, 0, 2]);
  return Buffer.concat([Buffer.from([0xff, 0xd8]), app0, app1, sos, Buffer.alloc(pad, 0x55), Buffer.from([0xff, 0xd9])]);
}

const box = (type, ...parts) => {
  const body = Buffer.concat(parts.map((p) => (Buffer.isBuffer(p) ? p : Buffer.from(p))));
  return Buffer.concat([Buffer.from(u32(body.length + 8, false)), Buffer.from(type, 'latin1'), body]);
};

/** An MP4 (or with brand "qt  " a MOV) whose movie header holds `created` (a Date). */
export function mp4({ created, version = 0, moovLast = true, brand = 'isom', mdatSize = 4096 } = {}) {
  const qt = Math.floor(created.getTime() / 1000) + 2082844800;
  const mvhdBody = version === 1
    ? [1, 0, 0, 0, ...u32(Math.floor(qt / 2 ** 32), false), ...u32(qt >>> 0, false), ...u32(0, false), ...u32(0, false), ...u32(1000, false), ...u32(0, false), ...u32(0, false)]
    : [0, 0, 0, 0, ...u32(qt >>> 0, false), ...u32(qt >>> 0, false), ...u32(1000, false), ...u32(0, false)];
  const moov = box('moov', box('mvhd', Buffer.from(mvhdBody), Buffer.alloc(80)));
  const ftyp = box('ftyp', Buffer.from(brand, 'latin1'), Buffer.from(u32(0x200, false)), Buffer.from(`${brand}mp41`, 'latin1'));
  const mdat = box('mdat', Buffer.alloc(mdatSize, 0x11));
  return Buffer.concat(moovLast ? [ftyp, mdat, moov] : [ftyp, moov, mdat]);
}

/** A HEIC with an Exif item that iloc places in mdat, after the image data. */
export function heic(opts = {}) {
  const exif = Buffer.concat([Buffer.from(u32(6, false)), Buffer.from('Exif\0\0', 'latin1'), tiff({ le: false, ...opts })]);
  const ftyp = box('ftyp', Buffer.from('heic', 'latin1'), Buffer.from(u32(0, false)), Buffer.from('mif1heic', 'latin1'));
  const hdlr = box('hdlr', Buffer.alloc(4), Buffer.alloc(4), Buffer.from('pict', 'latin1'), Buffer.alloc(13));
  const infe = (id, type) => box('infe', Buffer.from([2, 0, 0, 0]), Buffer.from(u16(id, false)), Buffer.from([0, 0]), Buffer.from(type, 'latin1'), Buffer.from([0]));
  const iinf = box('iinf', Buffer.from([0, 0, 0, 0]), Buffer.from(u16(2, false)), infe(1, 'hvc1'), infe(2, 'Exif'));
  const build = (exifOffset) => {
    // version 1, offset_size 4, length_size 4, base_offset_size 0, index_size 0
    const items = [
      ...u16(1, false), 0, 0, 0, 0, ...u16(1, false), ...u32(exifOffset - 1000, false), ...u32(1000, false),
      ...u16(2, false), 0, 0, 0, 0, ...u16(1, false), ...u32(exifOffset, false), ...u32(exif.length, false),
    ];
    const iloc = box('iloc', Buffer.from([1, 0, 0, 0, 0x44, 0x00]), Buffer.from(u16(2, false)), Buffer.from(items));
    return box('meta', Buffer.from([0, 0, 0, 0]), hdlr, iinf, iloc);
  };
  const image = Buffer.alloc(300 * 1024, 0x22);
  const metaLen = build(0).length;
  const exifAt = ftyp.length + metaLen + 8 + image.length;
  const mdat = box('mdat', image, exif);
  return Buffer.concat([ftyp, build(exifAt), mdat]);
}
