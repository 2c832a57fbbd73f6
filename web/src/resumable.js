// Interrupted uploads: the key tus-js-client stores an upload's URL under, the box of
// unfinished uploads that no live tab works on, and Forget, which deletes one on the server.
import * as tus from 'tus-js-client';
import { byId, h } from './dom.js';
import { humanSize } from './format.js';
import * as tabs from './tabs.js';

/** @typedef {import('tus-js-client').PreviousUpload} Previous */

export const endpoint = () => new URL('tus/', document.baseURI).href;
/** The key tus-js-client stores an upload's URL under, without its random part.
 * @param {File} f @param {number} size @param {number} lastModified */
export const fingerprintOf = (f, size, lastModified) => ['tus-br', f.name, f.type, size, lastModified, endpoint()].join('-');
/** @param {string} key "tus::<fingerprint>::<random>" */
const fingerprintOfKey = (key) => key.slice('tus::'.length, key.lastIndexOf('::'));

/** Deletes an interrupted upload on the server and forgets it here. @param {Previous} prev */
export async function forget(prev) {
  if (prev.uploadUrl) {
    try {
      await tus.Upload.terminate(prev.uploadUrl, { retryDelays: null });
    } catch (err) {
      const status = err instanceof tus.DetailedError ? err.originalResponse?.getStatus() ?? 0 : 0;
      // Gone already (404) is forgotten; anything else keeps the link so it can be resumed.
      if (status !== 404) throw err;
    }
  }
  await tus.defaultOptions.urlStorage.removeUpload(prev.urlStorageKey);
}
/** Lists interrupted uploads that no live tab works on. */
async function renderResumable() {
  const box = byId('resumable');
  if (!tus.canStoreURLs) return;
  const all = await tus.defaultOptions.urlStorage.findAllUploads();
  const mine = all.filter((p) => p.urlStorageKey.startsWith('tus::tus-br-') && p.urlStorageKey.includes(`-${endpoint()}::`));
  const held = mine.length > 0 ? await tabs.heldNames() : new Set();
  const open = mine.filter((p) => !held.has(fingerprintOfKey(p.urlStorageKey)));
  box.hidden = open.length === 0;
  if (open.length === 0) {
    box.replaceChildren();
    return;
  }
  const message = h('p', { class: 'error', role: 'alert' });
  box.replaceChildren(
    h('h3', {}, 'Unfinished uploads'),
    h('p', { class: 'muted' }, 'Choose the same file again to continue where it stopped.'),
    message,
    h('ul', {}, ...open.map((p) => {
      const name = p.metadata?.filename ?? 'unknown file';
      return h('li', { 'data-testid': 'resumable-upload', 'data-file-name': name },
        h('span', {}, `${name} (${humanSize(p.size ?? 0)}) — “${p.metadata?.desc ?? ''}”`), ' ',
        h('button', {
          type: 'button', class: 'secondary small', 'aria-label': `Forget unfinished upload of ${name}`, 'data-testid': 'resumable-forget',
          onclick: async () => {
            try {
              const done = await tabs.whileUnheld(fingerprintOfKey(p.urlStorageKey), () => forget(p));
              if (!done) message.textContent = `${name} is being uploaded in another tab, so it is kept.`;
            } catch {
              message.textContent = `The server could not delete the unfinished upload of ${name}; it is kept.`;
            }
            tabs.announceChange();
          },
        }, 'Forget'));
    })));
}

let resumableTimer = 0;
/** Renders the box soon, and once more a moment later: a closing tab lets go of its locks
 * only after its last message. */
export function scheduleResumable() {
  clearTimeout(resumableTimer);
  resumableTimer = window.setTimeout(() => {
    void renderResumable();
    resumableTimer = window.setTimeout(() => void renderResumable(), 1500);
  }, 50);
}
