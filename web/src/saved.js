// Which files this browser has already uploaded, so that dropping the same folder again
// (after a reload, a logout or a closed browser) does not upload every photo a second
// time. A file is known by its name, size and modification time; what is kept is where
// the server filed it, or the upload's id while the server had not yet said. The list
// lives in localStorage, one per user and server, and keeps only the newest entries.

export const maxSaved = 5000;
const version = 1;

/** @typedef {{path?: string, id?: string, whole?: boolean, t: number}} Saved */

/**
 * @param {Storage | null} storage
 * @param {string} key where the list is kept (user and server in it)
 */
export function savedStore(storage, key) {
  /** @type {Map<string, Saved> | null} */
  let cache = null;

  /** @returns {Map<string, Saved>} */
  function load() {
    if (cache) return cache;
    cache = new Map();
    try {
      const raw = JSON.parse(storage?.getItem(key) ?? 'null');
      if (raw && raw.v === version && Array.isArray(raw.e)) {
        for (const e of raw.e) {
          if (!Array.isArray(e) || typeof e[0] !== 'string' || typeof e[1] !== 'object' || e[1] === null) continue;
          const s = e[1];
          /** @type {Saved} */
          const entry = { t: Number(s.t) || 0 };
          if (typeof s.path === 'string') entry.path = s.path;
          if (typeof s.id === 'string') entry.id = s.id;
          if (s.whole === true) entry.whole = true;
          if (entry.path || entry.id) cache.set(e[0], entry);
        }
      }
    } catch {
      // A list that cannot be read is no list: the files are uploaded, and the server
      // recognises those it has already.
    }
    return cache;
  }

  function save() {
    const m = load();
    try {
      storage?.setItem(key, JSON.stringify({ v: version, e: [...m] }));
    } catch {
      // Storage full or refused: this file is simply not remembered.
    }
  }

  let timer = /** @type {ReturnType<typeof setTimeout> | null} */ (null);
  // Hundreds of files filed in a row write the list once every moment, not once each.
  function saveSoon() {
    if (timer) return;
    timer = setTimeout(() => {
      timer = null;
      save();
    }, 250);
  }

  /** @param {string} k @param {Saved} v */
  function put(k, v) {
    const m = load();
    m.delete(k);
    m.set(k, v);
    // Oldest first in the map; the newest are kept.
    while (m.size > maxSaved) m.delete(/** @type {string} */ (m.keys().next().value));
    saveSoon();
  }

  return {
    /** @param {string} k @returns {Saved | undefined} */
    get: (k) => load().get(k),
    /** Being sent (`whole`: sent whole); the server has not yet said where it filed it.
     * @param {string} k @param {string} id @param {boolean} whole */
    sent: (k, id, whole) => put(k, whole ? { id, whole, t: Date.now() } : { id, t: Date.now() }),
    /** @param {string} k @param {string} path where the server filed it */
    filed: (k, path) => put(k, { path, t: Date.now() }),
    /** @param {string} k */
    forget(k) {
      if (load().delete(k)) saveSoon();
    },
    /** Writes what is not written yet (the page is going away). */
    flush() {
      if (!timer) return;
      clearTimeout(timer);
      timer = null;
      save();
    },
  };
}
