// The service's JSON API. URLs are relative to the page so that the page also
// works when a proxy serves the service under a path prefix.

/** An answer other than 200, or no answer at all (status 0). */
export class ApiError extends Error {
  /** @param {number} status @param {string} text @param {Headers} [headers] */
  constructor(status, text, headers) {
    super(text || `status ${status}`);
    this.status = status;
    /** Seconds the server asks to wait (429), or 0. */
    this.retryAfter = Math.max(0, Number.parseInt(headers?.get('Retry-After') ?? '', 10) || 0);
  }
}

/** @param {string} path */
export function apiUrl(path) {
  return new URL(path, document.baseURI).href;
}

/**
 * @param {string} method @param {string} path @param {unknown} [body]
 * @returns {Promise<any>} the decoded JSON answer
 */
async function call(method, path, body) {
  /** @type {RequestInit} */
  const init = { method, credentials: 'same-origin', headers: {} };
  if (body !== undefined) {
    init.body = JSON.stringify(body);
    init.headers = { 'Content-Type': 'application/json' };
  }
  let res;
  try {
    res = await fetch(apiUrl(path), init);
  } catch {
    throw new ApiError(0, 'The server cannot be reached.');
  }
  const text = await res.text();
  if (!res.ok) throw new ApiError(res.status, text.trim(), res.headers);
  return text.trim() === '' ? null : JSON.parse(text);
}

/** @param {string} username @param {string} password */
export const login = (username, password) => call('POST', 'api/login', { username, password });
export const logout = () => call('POST', 'api/logout');

/** @returns {Promise<{root: string, username: string}>} */
export const whoami = () => call('GET', 'api/whoami');

/**
 * @typedef {{Name: string, Path: string, IsDir: boolean, Size: number, Mtime: number}} Entry
 * @param {string} path
 * @returns {Promise<Entry[]>}
 */
export async function list(path) {
  return (await call('GET', `api/list?path=${encodeURIComponent(path)}`)) ?? [];
}

/** @param {string} from @param {string} to */
export const rename = (from, to) => call('POST', 'api/rename', { from, to });

/** @param {string} path @param {boolean} recursive */
export function deleteFile(path, recursive) {
  const q = `path=${encodeURIComponent(path)}${recursive ? '&recursive=true' : ''}`;
  return call('DELETE', `api/file?${q}`);
}

/**
 * What the server did with a finished upload. `dateSource` says where the filed name's
 * date came from: the file's own bytes, the fallback the client sent, today, or the date
 * given. "already in library": the same bytes were in the folder already, under `path`.
 * @typedef {{state: 'pending'}
 *   | {state: 'filed', path: string, renamed?: boolean, dateSource?: 'file' | 'fallback' | 'today' | 'given', warning?: string}
 *   | {state: 'already in library', path: string, dateSource?: string, warning?: string}
 *   | {state: 'not filed', reason: string}} Outcome
 * @param {string[]} ids the last path elements of the uploads' URLs, at most 100
 * @returns {Promise<Record<string, Outcome | {state: 'unknown' | 'error'}>>} each id's outcome: "unknown" for
 *   an id that is not one of the user's uploads, "error" for one the server could not read
 */
export const uploadOutcomes = (ids) => call('GET', `api/uploads?${ids.map((id) => `id=${encodeURIComponent(id)}`).join('&')}`);
