// Human-readable sizes, times and transfer rates.

const units = ['B', 'kB', 'MB', 'GB', 'TB', 'PB'];

/** @param {number} bytes */
export function humanSize(bytes) {
  let v = bytes;
  let i = 0;
  while (v >= 1000 && i < units.length - 1) {
    v /= 1000;
    i++;
  }
  if (i === 0) return `${v} B`;
  return `${v < 10 ? v.toFixed(1) : Math.round(v)} ${units[i]}`;
}

/** @param {number} seconds */
export function humanDuration(seconds) {
  const s = Math.max(0, Math.ceil(seconds));
  if (s < 60) return `${s} s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m} min ${s % 60} s`;
  return `${Math.floor(m / 60)} h ${m % 60} min`;
}

/** Local "YYYY-MM-DD HH:MM" of a Unix time in seconds.
 * @param {number} unixSeconds */
export function formatMtime(unixSeconds) {
  const d = new Date(unixSeconds * 1000);
  const p = (/** @type {number} */ n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
}

/** Transfer rate over a sliding window, so one slow or fast moment does not dominate. */
export class SpeedMeter {
  /** @param {number} windowMs */
  constructor(windowMs = 5000) {
    this.windowMs = windowMs;
    /** @type {{t: number, bytes: number}[]} */
    this.samples = [];
  }

  /** @param {number} bytes @param {number} [t] */
  add(bytes, t = Date.now()) {
    this.samples.push({ t, bytes });
    while (this.samples.length > 2 && t - this.samples[0].t > this.windowMs) this.samples.shift();
  }

  /** Bytes per second, or 0 before there is enough to tell. */
  rate() {
    if (this.samples.length < 2) return 0;
    const first = this.samples[0];
    const last = this.samples[this.samples.length - 1];
    const dt = (last.t - first.t) / 1000;
    return dt > 0 ? Math.max(0, last.bytes - first.bytes) / dt : 0;
  }

  reset() {
    this.samples = [];
  }
}

/** A server's message made fit to show: absolute paths on the server say nothing to the
 * user and tell others too much, so each becomes "…".
 * @param {string} text */
export function userText(text) {
  return text.replace(/(^|[\s:'"(=])\/[^\s'":;,)]*/g, '$1…').trim();
}
