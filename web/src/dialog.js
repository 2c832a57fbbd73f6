// Modal questions built on <dialog>: focus is trapped, Escape cancels, and
// focus returns to where it was.
import { h, nextId } from './dom.js';

/**
 * @param {HTMLElement} content
 * @param {string} title
 * @returns {{dlg: HTMLDialogElement, form: HTMLFormElement, close: (v: any) => void, result: Promise<any>}}
 */
function open(content, title) {
  const titleId = nextId('dialog-title');
  const form = h('form', { method: 'dialog' }, h('h2', { id: titleId }, title), content);
  const dlg = h('dialog', { 'aria-labelledby': titleId, 'data-testid': 'dialog' }, form);
  const opener = /** @type {HTMLElement | null} */ (document.activeElement);
  /** @type {(v: any) => void} */
  let resolve = () => {};
  const result = new Promise((r) => { resolve = r; });
  let value = null;
  dlg.addEventListener('close', () => {
    dlg.remove();
    if (opener && opener.isConnected) opener.focus();
    resolve(value);
  });
  document.body.append(dlg);
  dlg.showModal();
  return { dlg, form, result, close: (v) => { value = v; dlg.close(); } };
}

/**
 * Asks a yes/no question.
 * @param {{title: string, message: string, confirmLabel: string, danger?: boolean}} o
 * @returns {Promise<boolean>}
 */
export async function confirmDialog(o) {
  const cancel = h('button', { type: 'button', class: 'secondary', autofocus: true, 'data-testid': 'dialog-cancel' }, 'Cancel');
  const ok = h('button', { type: 'submit', class: o.danger ? 'danger' : null, 'data-testid': 'dialog-confirm' }, o.confirmLabel);
  const d = open(h('div', {}, h('p', {}, o.message), h('div', { class: 'row end' }, cancel, ok)), o.title);
  cancel.addEventListener('click', () => d.close(false));
  d.form.addEventListener('submit', (e) => { e.preventDefault(); d.close(true); });
  return (await d.result) === true;
}

/**
 * Asks for a text. `submit` runs while the dialog stays open and returns an
 * error text to show, or "" to close with the value.
 * @param {{title: string, label: string, value: string, confirmLabel: string,
 *   select?: [number, number], submit: (v: string) => Promise<string>}} o
 * @returns {Promise<string | null>}
 */
export async function promptDialog(o) {
  const inputId = nextId('dialog-input');
  const errId = nextId('dialog-error');
  const input = h('input', { id: inputId, 'data-testid': 'dialog-input', value: o.value, required: true, autocomplete: 'off', spellcheck: 'false', 'aria-describedby': errId });
  const err = h('p', { id: errId, class: 'error', role: 'alert', 'data-testid': 'dialog-error' });
  const cancel = h('button', { type: 'button', class: 'secondary', 'data-testid': 'dialog-cancel' }, 'Cancel');
  const ok = h('button', { type: 'submit', 'data-testid': 'dialog-confirm' }, o.confirmLabel);
  const body = h('div', {}, h('label', { for: inputId }, o.label), input, err, h('div', { class: 'row end' }, cancel, ok));
  const d = open(body, o.title);
  input.focus();
  if (o.select) input.setSelectionRange(o.select[0], o.select[1]);
  cancel.addEventListener('click', () => d.close(null));
  d.form.addEventListener('submit', async (e) => {
    e.preventDefault();
    ok.disabled = true;
    const msg = await o.submit(input.value);
    ok.disabled = false;
    if (msg === '') d.close(input.value);
    else {
      err.textContent = msg;
      input.setAttribute('aria-invalid', 'true');
      input.focus();
    }
  });
  return d.result;
}
