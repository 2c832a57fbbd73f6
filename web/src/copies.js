// Which files of a batch hold the same bytes as an earlier one. Only files that share their
// size are read, and those are told apart by a fingerprint of their ends first, read once a
// file: a batch of many files of one size (a camera's raw files) costs one read of each, not
// one a pair. Only files whose fingerprints agree are compared byte by byte, a piece at a time.

// Bytes at each end that make the fingerprint, and bytes compared at a time after it.
export const endBytes = 64 * 1024;
const compareChunk = 1024 * 1024;

/** @typedef {(file: any, at: number, n: number) => Promise<Uint8Array>} ReadPiece */

/** Two 32-bit FNV-1a hashes of the bytes under different seeds, as one text. @param {Uint8Array[]} parts */
export function fingerprint(parts) {
  let a = 0x811c9dc5;
  let b = 0x01000193 ^ 0x5bd1e995;
  for (const p of parts) {
    for (let i = 0; i < p.length; i++) {
      a = Math.imul(a ^ p[i], 0x01000193);
      b = Math.imul(b ^ p[i], 0x01000193) ^ (b >>> 15);
    }
  }
  return `${(a >>> 0).toString(16)}.${(b >>> 0).toString(16)}`;
}

/** Whether two files of `size` bytes hold the same bytes. @param {ReadPiece} read */
export async function sameBytes(read, a, b, size) {
  for (let at = 0; at < size; at += compareChunk) {
    const n = Math.min(compareChunk, size - at);
    const [x, y] = await Promise.all([read(a, at, n), read(b, at, n)]);
    if (x.length !== y.length) return false;
    for (let i = 0; i < x.length; i++) if (x[i] !== y[i]) return false;
  }
  return true;
}

/** The fingerprint of a file's ends; null when it cannot be read (it is then told as such
 * when it is sent, never taken for a copy). @param {ReadPiece} read */
export async function endsOf(read, file, size) {
  try {
    const n = Math.min(size, endBytes);
    const head = await read(file, 0, n);
    const tail = size > n ? await read(file, size - n, n) : new Uint8Array(0);
    return fingerprint([head, tail]);
  } catch {
    return null;
  }
}

/**
 * For each entry (in order) that holds the same bytes as an earlier one, the earlier one.
 * Entries with equal keys are the same file and never each other's copy; entries `known`
 * tells are copies already are left as they are. Fingerprints are cached on the entries
 * (`ends`), so a later call reads only the files new to it.
 * @template {{key: string, size: number, file: any, ends?: string | null}} E
 * @param {E[]} entries @param {ReadPiece} read @param {(e: E) => boolean} [known]
 * @returns {Promise<Map<E, E>>}
 */
export async function findCopies(entries, read, known = () => false) {
  /** @type {Map<E, E>} */
  const copies = new Map();
  /** @type {Map<string, E[]>} one of each content seen, by size and fingerprint */
  const firsts = new Map();
  /** @type {Map<number, number>} */
  const ofSize = new Map();
  for (const e of entries) if (!known(e)) ofSize.set(e.size, (ofSize.get(e.size) ?? 0) + 1);
  for (const e of entries) {
    // A file alone with its size has no copy to look for: nothing of it is read.
    if (known(e) || ofSize.get(e.size) === 1) continue;
    if (e.ends === undefined) e.ends = await endsOf(read, e.file, e.size);
    if (e.ends === null) continue;
    const group = `${e.size}/${e.ends}`;
    const seen = firsts.get(group) ?? [];
    let found = null;
    for (const other of seen) {
      if (other.key === e.key) { found = other; break; }
      try {
        if (await sameBytes(read, other.file, e.file, e.size)) { found = other; break; }
      } catch {
        // Unreadable now: not a copy.
      }
    }
    if (found && found.key !== e.key) copies.set(e, found);
    else if (!found) firsts.set(group, [...seen, e]);
  }
  return copies;
}
