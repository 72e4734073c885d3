// Page-wide routines shared by every screen: escaping, error texts, formats, remote paths, toasts,
// dialogs, the context menu, the clipboard and the loading of the vault's lists.
import { call } from './bridge.js';
import { S } from './state.js';

// ---------------------------------------------------------------------------------------------
// Texts and formats (no DOM)

const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

/** Makes any value safe to place into markup, attributes included. */
export function escapeHtml(v) {
  if (v === undefined || v === null) return '';
  return String(v).replace(/[&<>"']/g, (c) => ESC[c]);
}

/** The sentence to show for a failed call: the message without a leading "Error:". */
export function errorText(e) {
  let s;
  if (typeof e === 'string') s = e;
  else if (e && typeof e.message === 'string') s = e.message;
  else s = String(e);
  return s.replace(/^Error:\s*/, '');
}

const UNITS = ['KB', 'MB', 'GB', 'TB'];

export function formatSize(n) {
  n = Number(n) || 0;
  if (n < 1024) return `${n} B`;
  let v = n / 1024;
  let i = 0;
  while (v >= 1024 && i < UNITS.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v < 10 ? v.toFixed(2) : v.toFixed(1)} ${UNITS[i]}`;
}

const pad2 = (n) => String(n).padStart(2, '0');

/** Unix seconds as local "YYYY-MM-DD HH:MM"; 0 or missing gives "-". */
export function formatTime(sec) {
  if (!sec) return '-';
  const d = new Date(Number(sec) * 1000);
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

/** Today's date in UTC as YYYY-MM-DD. */
export function utcDate(now = new Date()) {
  return `${now.getUTCFullYear()}-${pad2(now.getUTCMonth() + 1)}-${pad2(now.getUTCDate())}`;
}

/** Remote POSIX join; the root gives "/name". */
export function joinPath(dir, name) {
  return `${String(dir ?? '').replace(/\/+$/, '')}/${name}`;
}

export function parentPath(p) {
  const q = String(p ?? '').replace(/\/+$/, '');
  const i = q.lastIndexOf('/');
  if (i <= 0) return '/';
  return q.slice(0, i);
}

/** POSIX single quoting: the shell reads the result back as exactly `s`. */
export function shellQuote(s) {
  return `'${String(s).replace(/'/g, "'\\''")}'`;
}

export function decodeBase64(text) {
  // The engine's own decoder where it has one: terminal output passes through here in bulk.
  if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(text || '');
  const bin = atob(text || '');
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

/** The number of non-empty lines of a pasted text (lines end at LF or CR LF). */
export function pasteLineCount(text) {
  return String(text).split(/\r?\n/).filter((l) => l !== '').length;
}

/** Last component of a local (either separator) or remote path. */
export function baseName(p) {
  const parts = String(p).split(/[\\/]/).filter((x) => x !== '');
  return parts.length ? parts[parts.length - 1] : String(p);
}

/** The part of a prompt's text selected at opening: the name without its extension, or all. */
export function selectionRange(text, selectName) {
  const dot = text.lastIndexOf('.');
  if (selectName && dot > 0) return [0, dot];
  return [0, text.length];
}

// ---------------------------------------------------------------------------------------------
// DOM helpers

/** One element from markup (values inside must already be escaped). */
export function el(html) {
  const t = document.createElement('template');
  t.innerHTML = html.trim();
  return t.content.firstElementChild;
}

// ---------------------------------------------------------------------------------------------
// Toasts

function toastBox() {
  let box = document.getElementById('toasts');
  if (!box) {
    box = document.createElement('div');
    box.id = 'toasts';
    document.body.appendChild(box);
  }
  return box;
}

export function showToast(text, kind = 'ok', duration = 3200) {
  const t = document.createElement('div');
  t.className = `toast ${kind === 'err' ? 'err' : 'ok'}`;
  t.innerHTML = escapeHtml(text);
  toastBox().appendChild(t);
  const ms = kind === 'err' ? Math.max(duration, 6000) : duration;
  setTimeout(() => t.remove(), ms);
  return t;
}

// ---------------------------------------------------------------------------------------------
// Dialogs

const dialogs = []; // open dialogs, bottom first

const WIDTHS = { undefined: 520, true: 860, x: 1040 };

/**
 * Shows a modal dialog and resolves to its result when it closes. Options: title, body (markup or
 * element), wide (true | "x"), buttons [{text, value, cls, left, onClick}], enterBtn, onOpen.
 * A button's onClick gets the dialog handle ({el, body, close}); returning false keeps the dialog,
 * returning nothing closes it with the button's value, anything else closes it with that.
 */
export function openDialog(opts) {
  return new Promise((resolve) => {
    const back = el(
      `<div class="dlg-back"><div class="dlg" role="dialog" aria-modal="true" tabindex="-1"><div class="dlg-head"><div class="dlg-title"></div><button type="button" class="btn ghost icon dlg-x">✕</button></div><div class="dlg-body"></div><div class="dlg-foot"><div class="foot-left"></div><div class="foot-right"></div></div></div></div>`
    );
    const box = back.firstElementChild;
    box.style.width = `${WIDTHS[String(opts.wide)] ?? 520}px`;
    box.querySelector('.dlg-title').textContent = opts.title ?? '';
    const body = box.querySelector('.dlg-body');
    if (opts.body instanceof Node) body.appendChild(opts.body);
    else body.innerHTML = opts.body ?? '';

    const d = {
      el: box,
      body,
      buttons: [],
      closed: false,
      close(value) {
        if (d.closed) return;
        d.closed = true;
        back.remove();
        const i = dialogs.indexOf(d);
        if (i >= 0) dialogs.splice(i, 1);
        resolve(value);
      },
      clickDefault() {
        if (opts.enterBtn == null) return;
        const b = d.buttons[opts.enterBtn];
        if (b && !b.disabled) b.click();
      },
    };
    box.querySelector('.dlg-x').addEventListener('click', () => d.close(undefined));

    const specs = opts.buttons ?? [{ text: '关闭', value: undefined }];
    const left = box.querySelector('.foot-left');
    const right = box.querySelector('.foot-right');
    const made = specs.map((b) => {
      const btn = document.createElement('button');
      btn.type = 'button';
      btn.className = `btn ${b.cls ?? ''}`.trim();
      btn.textContent = b.text;
      btn.addEventListener('click', async () => {
        if (!b.onClick) return d.close(b.value);
        btn.disabled = true;
        try {
          const r = await b.onClick(d);
          if (r === false) return;
          d.close(r === undefined ? b.value : r);
        } catch (e) {
          showToast(errorText(e), 'err');
        } finally {
          btn.disabled = false;
        }
      });
      (b.left ? left : right).appendChild(btn);
      return { b, btn };
    });
    // The default button's index counts the footer in display order, the left group first.
    d.buttons = [...made.filter((m) => m.b.left), ...made.filter((m) => !m.b.left)].map((m) => m.btn);

    document.body.appendChild(back);
    dialogs.push(d);
    setTimeout(() => {
      // A field the user (or a test) already reached keeps its focus: typing must not jump fields.
      if (d.closed || d.el.contains(document.activeElement)) return;
      const first = [...body.querySelectorAll('input, textarea')].find(
        (x) => !x.disabled && x.type !== 'checkbox' && x.type !== 'radio' && x.type !== 'hidden'
      );
      // Without a field, the dialog itself takes the focus so that keys never reach what lies beneath.
      if (first) first.focus();
      else d.el.focus();
    }, 30);
    opts.onOpen?.(d);
  });
}

/** Removes every open dialog at once without running any of its buttons (used when locking). */
export function removeAllDialogs() {
  for (const d of dialogs.splice(0)) {
    d.closed = true;
    d.el.parentElement?.remove();
  }
}

export function topDialog() {
  return dialogs[dialogs.length - 1] ?? null;
}

export async function confirmDialog(title, message, confirmText, danger = false) {
  const r = await openDialog({
    title,
    body: `<div class="confirm-msg">${message}</div>`,
    buttons: [
      { text: '取消', value: false },
      { text: confirmText, value: true, cls: danger ? 'danger' : 'primary' },
    ],
    enterBtn: 1,
  });
  return r === true;
}

/** A one-line input; resolves to the text as typed, or undefined when cancelled. */
export function promptDialog(title, label, initial = '', o = {}) {
  const body = el(
    `<div><label class="field"><span class="lbl">${escapeHtml(label)}</span><input class="inp${o.mono ? ' mono' : ''}" type="${escapeHtml(o.type ?? 'text')}" autocomplete="off" spellcheck="false"></label>${o.hint ? `<div class="hint">${o.hint}</div>` : ''}</div>`
  );
  const input = body.querySelector('input');
  input.value = initial ?? '';
  return openDialog({
    title,
    body,
    buttons: [
      { text: '取消', value: undefined },
      { text: '确定', cls: 'primary', onClick: () => input.value },
    ],
    enterBtn: 1,
    onOpen() {
      setTimeout(() => {
        input.focus();
        const [a, b] = selectionRange(input.value, o.selectName);
        try {
          input.setSelectionRange(a, b);
        } catch {
          input.select(); // number inputs refuse ranges
        }
      }, 40);
    },
  });
}

// Dialog keys: only the topmost dialog reacts, and the key goes no further.
function onDialogKey(e) {
  const d = topDialog();
  if (!d || e.isComposing || document.body.classList.contains('locked')) return;
  if (e.key === 'Escape') {
    e.preventDefault();
    e.stopPropagation();
    d.close(undefined);
  } else if (e.key === 'Enter') {
    // A multi-line box of the dialog keeps its line breaks.
    if (e.target?.tagName === 'TEXTAREA' && d.el.contains(e.target)) return;
    e.preventDefault();
    e.stopPropagation();
    d.clickDefault();
  }
}

/** Replaces a text box's selection by `text`, leaving the cursor after it, as typing would. */
export function insertText(box, text) {
  const a = box.selectionStart;
  const b = box.selectionEnd;
  box.setRangeText(text, a, b, 'end');
  box.dispatchEvent(new Event('input', { bubbles: true }));
}

// ---------------------------------------------------------------------------------------------
// Context menu

let menu = null;

export function closeMenu() {
  menu?.remove();
  menu = null;
}

/** Items: {text, key, danger, fn}, "-" for a separator; empty entries are skipped. */
export function showMenu(x, y, items) {
  closeMenu();
  const m = document.createElement('div');
  m.className = 'menu';
  for (const it of items) {
    if (!it) continue;
    if (it === '-') {
      m.appendChild(el('<div class="menu-sep"></div>'));
      continue;
    }
    const row = el(
      `<div class="menu-item${it.danger ? ' danger' : ''}"><span>${escapeHtml(it.text)}</span>${it.key ? `<span class="menu-key">${escapeHtml(it.key)}</span>` : ''}</div>`
    );
    row.addEventListener('click', () => {
      closeMenu();
      it.fn?.();
    });
    m.appendChild(row);
  }
  document.body.appendChild(m);
  menu = m;
  const r = m.getBoundingClientRect();
  const left = Math.max(0, Math.min(x, window.innerWidth - r.width - 6));
  const top = Math.max(0, Math.min(y, window.innerHeight - r.height - 6));
  m.style.left = `${left}px`;
  m.style.top = `${top}px`;
  return m;
}

// ---------------------------------------------------------------------------------------------
// Clipboard

export async function copyToClipboard(text) {
  try {
    await call('CopyText', text);
  } catch {
    /* the browser's clipboard below still gets it */
  }
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    /* no clipboard permission here */
  }
}

export async function readClipboard() {
  try {
    const t = await call('PasteText');
    return typeof t === 'string' ? t : '';
  } catch {
    try {
      return (await navigator.clipboard.readText()) ?? '';
    } catch {
      return '';
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Lists

/** Reloads hosts, groups, credentials and settings, replacing all four only when all answered. */
export async function loadLists() {
  const [hosts, groups, creds, settings] = await Promise.all([
    call('ListHosts'),
    call('ListGroups'),
    call('ListCreds'),
    call('GetSettings'),
  ]);
  S.hosts = hosts ?? [];
  S.groups = groups ?? [];
  S.creds = creds ?? [];
  S.settings = settings ?? {};
}

export function installPageKeys() {
  document.addEventListener('keydown', onDialogKey, true);
  document.addEventListener(
    'mousedown',
    (e) => {
      if (menu && !menu.contains(e.target)) closeMenu();
    },
    true
  );
  // The engine's own menu only where text is typed.
  document.addEventListener('contextmenu', (e) => {
    const t = e.target;
    const typing =
      (t?.tagName === 'TEXTAREA' && !t.classList.contains('xterm-helper-textarea')) || (t?.tagName === 'INPUT' && !['checkbox', 'radio', 'button'].includes(t.type));
    if (!typing) e.preventDefault();
  });
}
