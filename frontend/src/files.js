// The file list's order and selection, kept apart from the DOM.
import { formatSize } from './page.js';

const byNameNumeric = new Intl.Collator('zh-CN', { numeric: true });
const byNameZh = (a, b) => byNameNumeric.compare(String(a.name), String(b.name));

const COLUMNS = {
  name: byNameZh,
  size: (a, b) => (Number(a.size) || 0) - (Number(b.size) || 0),
  mtime: (a, b) => (Number(a.mtime) || 0) - (Number(b.mtime) || 0),
  perm: (a, b) => String(a.perm ?? '').localeCompare(String(b.perm ?? '')),
  own: (a, b) => (Number(a.uid) || 0) - (Number(b.uid) || 0),
};

/** Directories first in both directions; ties by name, always ascending. */
export function sortEntries(entries, sort = 'name', asc = true) {
  const col = COLUMNS[sort] ?? COLUMNS.name;
  return [...(entries ?? [])].sort((a, b) => {
    if (!!a.isDir !== !!b.isDir) return a.isDir ? -1 : 1;
    const c = asc ? col(a, b) : col(b, a);
    if (c !== 0) return c;
    return String(a.name).localeCompare(String(b.name));
  });
}

/** A header click: the current column flips its direction, another one starts ascending. */
export function nextSort(st, column) {
  if (st.sort === column) st.asc = !st.asc;
  else {
    st.sort = column;
    st.asc = true;
  }
}

/**
 * A mouse button pressed over the row `name`; `order` is the names in display order.
 * Changes st.sel (a Set) and st.anchor.
 */
export function pressRow(st, name, order, { shift = false, ctrl = false, right = false } = {}) {
  if (right && st.sel.has(name)) return;
  if (shift && st.anchor != null && order.includes(st.anchor)) {
    const a = order.indexOf(st.anchor);
    const b = order.indexOf(name);
    if (!ctrl) st.sel.clear();
    for (let i = Math.min(a, b); i <= Math.max(a, b); i++) st.sel.add(order[i]);
    return;
  }
  if (ctrl) {
    if (st.sel.has(name)) st.sel.delete(name);
    else st.sel.add(name);
    st.anchor = name;
    return;
  }
  st.sel.clear();
  st.sel.add(name);
  st.anchor = name;
}

export function countsText(entries) {
  const dirs = entries.filter((e) => e.isDir).length;
  return `${dirs} 个目录，${entries.length - dirs} 个文件`;
}

export function selectionSummary(entries, sel) {
  if (!sel.size) return '';
  let total = 0;
  for (const e of entries) if (sel.has(e.name) && !e.isDir) total += Number(e.size) || 0;
  return `已选 ${sel.size} 项${total > 0 ? ` · ${formatSize(total)}` : ''}`;
}

/** What a double-click (or Enter) does with an entry. */
export const EDIT_LIMIT = 2 * 1024 * 1024;
export function openAction(entry) {
  if (entry.isDir) return 'list';
  return (Number(entry.size) || 0) > EDIT_LIMIT ? 'download' : 'edit';
}
