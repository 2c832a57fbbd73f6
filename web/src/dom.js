// A small element builder, so the views read as markup rather than as DOM calls.

/**
 * @param {string} tag
 * @param {Record<string, any>} [props] attributes; "on…" keys add listeners; false or null skip
 * @param {...(Node | string | null | undefined | false)} children
 * @returns {any}
 */
export function h(tag, props = {}, ...children) {
  const el = tag === 'svg' || tag === 'path' ? document.createElementNS('http://www.w3.org/2000/svg', tag) : document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (v == null || v === false) continue;
    if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
    else el.setAttribute(k, v === true ? '' : String(v));
  }
  for (const c of children) if (c != null && c !== false) el.append(c);
  return el;
}

/** @param {string} id @returns {any} */
export function byId(id) {
  const el = document.getElementById(id);
  if (!el) throw new Error(`missing #${id}`);
  return el;
}

let uid = 0;
/** A page-unique id for label/control pairs. @param {string} prefix */
export function nextId(prefix) {
  return `${prefix}-${++uid}`;
}

/** Reads a message to screen-reader users without moving focus. @param {string} text */
export function announce(text) {
  const el = byId('announcer');
  el.textContent = '';
  // A fresh text node after clearing makes screen readers read repeated messages too.
  setTimeout(() => { el.textContent = text; }, 50);
}

/** Sets a text only when it changes: an unchanged write still costs the page a style pass.
 * @param {HTMLElement} el @param {string} text */
export function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

/** The same for a boolean property such as hidden or disabled.
 * @param {any} el @param {'hidden' | 'disabled' | 'checked'} prop @param {boolean} value */
export function setFlag(el, prop, value) {
  if (el[prop] !== value) el[prop] = value;
}

/** Waits for the page's next frame, so that what was changed is drawn (and input taken)
 * before going on; in a hidden tab, which draws no frames, for a timer instead. */
export function nextFrame() {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, 50);
    requestAnimationFrame(() => {
      clearTimeout(timer);
      resolve(undefined);
    });
  });
}
