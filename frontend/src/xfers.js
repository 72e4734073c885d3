// Transfer entries and the routing of the core's transfer events to them. The core answers
// SftpUpload/SftpDownload only after the transfer has started, so events can come before the page
// knows the id: those are held (the last progress, or the done event) until the entry exists.
import { formatSize } from './page.js';

/** xid -> { ev, done } */
export const earlyXfers = new Map();

export function findEntry(tabs, xid) {
  for (const tab of tabs) {
    const entry = tab.xfers.find((x) => x.xid === xid);
    if (entry) return { tab, entry };
  }
  return null;
}

function copyProgress(entry, ev) {
  for (const k of ['done', 'total', 'files', 'filesDone', 'elapsed']) entry[k] = Number(ev[k]) || 0;
}

/** `changed(tab, entry, finishedNow)` is told of every change to an entry. */
export function onProgress(tabs, ev, changed, early = earlyXfers) {
  const hit = findEntry(tabs, ev.xid);
  if (!hit) {
    if (!early.get(ev.xid)?.done) early.set(ev.xid, { ev, done: false });
    return;
  }
  if (hit.entry.finished) return;
  copyProgress(hit.entry, ev);
  hit.entry.file = ev.file ?? '';
  changed(hit.tab, hit.entry, false);
}

export function onDone(tabs, ev, changed, early = earlyXfers) {
  const hit = findEntry(tabs, ev.xid);
  if (!hit) {
    early.set(ev.xid, { ev, done: true });
    return;
  }
  // An entry already ended by its session's end keeps that outcome.
  if (hit.entry.finished) return;
  copyProgress(hit.entry, ev);
  hit.entry.finished = true;
  hit.entry.err = ev.err ? String(ev.err) : '';
  changed(hit.tab, hit.entry, true);
}

export function newEntry(fields) {
  return { done: 0, total: 0, files: 0, filesDone: 0, file: '', elapsed: 0, finished: false, err: '', ...fields };
}

/** Puts the entry first in its tab and applies what arrived for it early. */
export function addTransfer(tab, entry, tabs, changed, early = earlyXfers) {
  tab.xfers.unshift(entry);
  changed(tab, entry, false);
  const held = early.get(entry.xid);
  if (!held) return;
  early.delete(entry.xid);
  if (held.done) onDone(tabs, held.ev, changed, early);
  else onProgress(tabs, held.ev, changed, early);
}

/** The numbers and the status line of an entry as drawn. */
export function xferView(x) {
  let percent;
  if (x.total > 0) percent = Math.min(100, (x.done / x.total) * 100);
  else percent = x.finished && !x.err ? 100 : 0;
  const speed = x.elapsed > 0 ? `${formatSize(Math.floor(x.done / (x.elapsed / 1000)))}/s` : '';
  let status;
  if (x.err) status = `✗ ${x.err}`;
  else if (x.finished) status = `✓ 完成 ${formatSize(x.total)}`;
  else {
    status = `${Math.floor(percent)}% · ${formatSize(x.done)}/${formatSize(x.total)} · ${speed}`;
    if (x.files > 1) status += ` · ${x.filesDone}/${x.files}`;
  }
  return { percent, speed, status };
}
