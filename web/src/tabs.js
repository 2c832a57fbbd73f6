// Which uploads a live tab of this page is working on. Each tab holds a shared Web Lock
// per upload it has in its queue, so another tab (or this one) can tell which stored
// uploads nobody works on, and can take an exclusive lock before it forgets one. Where
// Web Locks are missing (a page served over plain HTTP from another host), tabs ask each
// other over a BroadcastChannel instead.

const prefix = 'vandrel-upload:';
const channel = typeof BroadcastChannel === 'function' ? new BroadcastChannel('vandrel-uploads') : null;
const locks = typeof navigator !== 'undefined' && navigator.locks ? navigator.locks : null;
/** @type {Map<string, number>} names this tab holds, with how many holders */
const mine = new Map();
/** @type {Set<() => void>} */
const listeners = new Set();

channel?.addEventListener('message', (e) => {
  const msg = e.data ?? {};
  if (msg.type === 'who' && mine.size > 0) channel.postMessage({ type: 'held', id: msg.id, names: [...mine.keys()] });
  if (msg.type === 'changed') for (const fn of listeners) fn();
});

/** Tells every tab (this one too) that the set of uploads changed. */
export function announceChange() {
  channel?.postMessage({ type: 'changed' });
  for (const fn of listeners) fn();
}

/** @param {() => void} fn called when any tab's uploads change */
export function onChange(fn) {
  listeners.add(fn);
}

/**
 * Holds `name` for as long as this tab works on it; returns the release.
 * @param {string} name
 */
export function hold(name) {
  mine.set(name, (mine.get(name) ?? 0) + 1);
  /** @type {() => void} */
  let release = () => {};
  if (locks) {
    const held = new Promise((r) => { release = () => r(undefined); });
    locks.request(prefix + name, { mode: 'shared' }, () => held).catch(() => {});
  }
  let done = false;
  return () => {
    if (done) return;
    done = true;
    const n = (mine.get(name) ?? 1) - 1;
    if (n <= 0) mine.delete(name);
    else mine.set(name, n);
    release();
  };
}

/** The names that some live tab (this one included) holds. @returns {Promise<Set<string>>} */
export async function heldNames() {
  const out = new Set(mine.keys());
  if (locks) {
    const state = await locks.query();
    for (const l of [...(state.held ?? []), ...(state.pending ?? [])]) {
      if (l.name?.startsWith(prefix)) out.add(l.name.slice(prefix.length));
    }
    return out;
  }
  if (!channel) return out;
  const id = Math.random().toString(36).slice(2);
  /** @param {MessageEvent} e */
  const take = (e) => {
    if (e.data?.type === 'held' && e.data.id === id) for (const n of e.data.names ?? []) out.add(n);
  };
  channel.addEventListener('message', take);
  channel.postMessage({ type: 'who', id });
  await new Promise((r) => setTimeout(r, 200));
  channel.removeEventListener('message', take);
  return out;
}

/**
 * Runs `fn` only when no live tab holds `name`, and keeps others from taking it meanwhile.
 * Resolves to false, without running `fn`, when it is held.
 * @param {string} name @param {() => Promise<void>} fn
 */
export async function whileUnheld(name, fn) {
  if (mine.has(name)) return false;
  if (locks) {
    return locks.request(prefix + name, { mode: 'exclusive', ifAvailable: true }, async (lock) => {
      if (!lock) return false;
      await fn();
      return true;
    });
  }
  if ((await heldNames()).has(name)) return false;
  await fn();
  return true;
}
