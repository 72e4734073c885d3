// The file browser panel of a tab: listing, sorting, selecting, remote file operations, the text
// editor, uploads (pickers and dropped files), downloads and the tab's transfer list.
import { call, on } from './bridge.js';
import { S, clamp, numPref, prefs } from './state.js';
import {
  baseName,
  confirmDialog,
  copyToClipboard,
  el,
  errorText,
  escapeHtml,
  formatSize,
  formatTime,
  insertText,
  joinPath,
  openDialog,
  parentPath,
  promptDialog,
  shellQuote,
  showMenu,
  showToast,
} from './page.js';
import { countsText, nextSort, openAction, pressRow, selectionSummary, sortEntries } from './files.js';
import { addTransfer, newEntry, onDone, onProgress, xferView } from './xfers.js';
import { writeInput } from './tabs.js';

const NARROW_1 = 470; // at or below: no permission and owner columns
const NARROW_2 = 340; // at or below: no time column either
const FOLD_PX = 120; // a splitter released this close to the right edge folds the panel

export function newPanelState() {
  const width = numPref('sftpWidth', 46, 12, 80);
  return {
    path: '',
    entries: [],
    view: [],
    sel: new Set(),
    anchor: null,
    visible: prefs.get('sftpVisible') !== '0',
    loaded: false,
    sort: 'name',
    asc: true,
    width,
    openWidth: width,
  };
}

const live = (tab) => !!tab.sid && tab.status === 'live';

// ---------------------------------------------------------------------------------------------
// Building

export function buildPanel(tab, body) {
  const split = el('<div class="fsplit" title="拖动调整宽度，双击或拖到最右收起"></div>');
  const panel = el(`
    <div class="fpanel">
      <div class="frow">
        <button type="button" class="btn sm icon" data-a="up" title="上一级">↑</button>
        <button type="button" class="btn sm icon" data-a="home" title="家目录">⌂</button>
        <button type="button" class="btn sm icon" data-a="refresh" title="刷新">⟳</button>
        <input class="inp sm mono fpath" type="text" placeholder="/path" spellcheck="false" autocomplete="off">
        <button type="button" class="btn sm ghost icon" data-a="hide" title="收起文件面板（顶部 SFTP 按钮可再打开）">»</button>
      </div>
      <div class="frow wrap">
        <button type="button" class="btn sm primary" data-a="upfiles">上传文件</button>
        <button type="button" class="btn sm" data-a="updir">上传文件夹</button>
        <button type="button" class="btn sm" data-a="down">下载</button>
        <button type="button" class="btn sm" data-a="mkdir">新建文件夹</button>
        <button type="button" class="btn sm" data-a="mkfile">新建文件</button>
        <span class="grow"></span>
        <button type="button" class="btn sm ghost" data-a="cd" title="终端 cd 到当前目录">终端定位</button>
      </div>
      <div class="flist-wrap">
        <div class="flist" tabindex="0">
          <table>
            <colgroup><col class="c-name"><col class="c-size"><col class="c-time"><col class="c-perm"><col class="c-own"></colgroup>
            <thead><tr><th class="c-name" data-s="name">名称</th><th class="c-size" data-s="size">大小</th><th class="c-time" data-s="mtime">修改时间</th><th class="c-perm" data-s="perm">权限</th><th class="c-own" data-s="own">属主</th></tr></thead>
            <tbody></tbody>
          </table>
        </div>
        <div class="dropmask"><b>松开鼠标上传到当前目录</b></div>
      </div>
      <div class="fstatus"><span class="counts"></span><span class="selsum"></span></div>
      <div class="xfers"></div>
    </div>`);
  body.appendChild(split);
  body.appendChild(panel);
  tab.panel = panel;
  tab.fsplit = split;
  panel.style.width = `${tab.sftp.width}%`;
  applyVisibility(tab);

  const st = tab.sftp;
  const pathBox = panel.querySelector('.fpath');
  const list = panel.querySelector('.flist');
  const tbody = panel.querySelector('tbody');

  panel.addEventListener('click', (e) => {
    const a = e.target.closest('button[data-a]')?.dataset.a;
    if (!a) return;
    const acts = {
      up: () => listDir(tab, parentPath(st.path)),
      home: () => listDir(tab, ''),
      refresh: () => listDir(tab, st.path),
      hide: () => togglePanel(tab, false),
      upfiles: () => pickAndUpload(tab, false),
      updir: () => pickAndUpload(tab, true),
      down: () => downloadPaths(tab, selectedPaths(tab)),
      mkdir: () => newFolder(tab),
      mkfile: () => newFile(tab),
      cd: () => live(tab) && cdInTerminal(tab, st.path),
    };
    acts[a]?.();
  });
  pathBox.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.isComposing) {
      e.preventDefault();
      listDir(tab, pathBox.value.trim());
    }
  });
  panel.querySelector('thead').addEventListener('click', (e) => {
    const th = e.target.closest('th[data-s]');
    if (!th) return;
    nextSort(st, th.dataset.s);
    drawList(tab);
  });

  const rowOf = (target) => target.closest?.('tr');
  tbody.addEventListener('mousedown', (e) => {
    const tr = rowOf(e.target);
    if (!tr || tr.dataset.up) return;
    const entry = st.view[Number(tr.dataset.i)];
    if (!entry) return;
    if (e.shiftKey) e.preventDefault(); // no text selection on Shift ranges
    pressRow(st, entry.name, st.view.map((x) => x.name), { shift: e.shiftKey, ctrl: e.ctrlKey || e.metaKey, right: e.button === 2 });
    drawMarks(tab);
  });
  tbody.addEventListener('dblclick', (e) => {
    const tr = rowOf(e.target);
    if (!tr) return;
    if (tr.dataset.up) listDir(tab, parentPath(st.path));
    else if (st.view[Number(tr.dataset.i)]) openEntry(tab, st.view[Number(tr.dataset.i)]);
  });
  list.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    const tr = rowOf(e.target);
    if (tr && tr.parentElement === tbody) {
      if (tr.dataset.up) return;
      rowMenu(tab, e.clientX, e.clientY);
      return;
    }
    st.sel.clear();
    drawMarks(tab);
    showMenu(e.clientX, e.clientY, [
      { text: '上传文件到这里', fn: () => pickAndUpload(tab, false) },
      { text: '新建文件夹', fn: () => newFolder(tab) },
      { text: '新建文件', fn: () => newFile(tab) },
      { text: '刷新', key: 'F5', fn: () => listDir(tab, st.path) },
    ]);
  });
  list.addEventListener('keydown', (e) => {
    if (e.target !== list) return;
    const one = st.sel.size === 1 ? st.entries.find((x) => st.sel.has(x.name)) : null;
    let act = null;
    if (e.key === 'Delete') act = () => deletePaths(tab, selectedPaths(tab));
    else if (e.key === 'F2') act = () => one && renameEntry(tab, one);
    else if (e.key === 'F5') act = () => listDir(tab, st.path);
    else if (e.key === 'Backspace') act = () => listDir(tab, parentPath(st.path));
    else if ((e.ctrlKey || e.metaKey) && e.code === 'KeyA') {
      act = () => {
        for (const x of st.entries) st.sel.add(x.name);
        drawMarks(tab);
      };
    } else if (e.key === 'Enter') act = () => one && openEntry(tab, one);
    if (!act) return;
    e.preventDefault();
    act();
  });

  // Column hiding follows the panel's own width.
  const ro = new ResizeObserver(() => {
    const w = panel.getBoundingClientRect().width;
    panel.classList.toggle('narrow1', w > 0 && w <= NARROW_1);
    panel.classList.toggle('narrow2', w > 0 && w <= NARROW_2);
  });
  ro.observe(panel);
  tab.disposers.push(() => ro.disconnect());

  wireSplitter(tab, split, body);
  drawList(tab);
}

function applyVisibility(tab) {
  const vis = tab.sftp.visible;
  tab.panel.hidden = !vis;
  tab.fsplit.hidden = !vis;
  tab.el.querySelector('.tabbar [data-a=sftp]')?.classList.toggle('primary', vis);
}

export function togglePanel(tab, visible) {
  const st = tab.sftp;
  st.visible = visible === undefined ? !st.visible : !!visible;
  prefs.set('sftpVisible', st.visible ? '1' : '0');
  applyVisibility(tab);
  if (st.visible && live(tab) && !st.loaded) listDir(tab, st.path || '');
  setTimeout(() => tab.fit?.(), 0);
}

function wireSplitter(tab, split, body) {
  split.addEventListener('dblclick', () => togglePanel(tab, false));
  split.addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    split.classList.add('drag');
    document.body.classList.add('col-resizing');
    let x = e.clientX;
    const move = (ev) => {
      x = ev.clientX;
      const r = body.getBoundingClientRect();
      tab.sftp.width = clamp(((r.right - x) / r.width) * 100, 12, 80);
      tab.panel.style.width = `${tab.sftp.width}%`;
    };
    const up = () => {
      document.removeEventListener('mousemove', move, true);
      document.removeEventListener('mouseup', up, true);
      split.classList.remove('drag');
      document.body.classList.remove('col-resizing');
      const r = body.getBoundingClientRect();
      if (r.right - x <= FOLD_PX) {
        tab.sftp.width = tab.sftp.openWidth;
        tab.panel.style.width = `${tab.sftp.width}%`;
        togglePanel(tab, false);
      }
      const w = Math.round(tab.sftp.width * 10) / 10;
      prefs.set('sftpWidth', Math.round(w));
      for (const other of S.tabs) {
        if (other === tab || !other.panel) continue;
        other.sftp.width = w;
        other.panel.style.width = `${w}%`;
      }
      tab.fit?.();
    };
    document.addEventListener('mousemove', move, true);
    document.addEventListener('mouseup', up, true);
  });
}

// ---------------------------------------------------------------------------------------------
// Listing and drawing

export async function listDir(tab, path) {
  if (!live(tab)) return;
  const st = tab.sftp;
  let r;
  try {
    r = await call('SftpList', tab.sid, path ?? '');
  } catch (e) {
    if (!tab.closed) showToast(errorText(e), 'err');
    return;
  }
  if (tab.closed || !r) return;
  if (r.path !== st.path) st.sel.clear();
  st.path = r.path;
  st.entries = Array.isArray(r.entries) ? r.entries : [];
  st.loaded = true;
  const names = new Set(st.entries.map((x) => x.name));
  for (const n of [...st.sel]) if (!names.has(n)) st.sel.delete(n);
  tab.panel.querySelector('.fpath').value = st.path;
  drawList(tab);
}

function drawList(tab) {
  const st = tab.sftp;
  st.view = sortEntries(st.entries, st.sort, st.asc);
  const frag = document.createDocumentFragment();
  if (st.loaded && st.path !== '/') {
    frag.appendChild(
      el('<table><tbody><tr data-up="1"><td class="c-name"><span class="ficon dir">▸</span>..</td><td class="c-size"></td><td class="c-time"></td><td class="c-perm"></td><td class="c-own"></td></tr></tbody></table>').querySelector('tr')
    );
  }
  st.view.forEach((x, i) => {
    let icon;
    if (x.isLink) icon = '<span class="ficon link">↪</span>';
    else if (x.isDir) icon = '<span class="ficon dir">▰</span>';
    else icon = '<span class="ficon file">▫</span>';
    const tip = x.target ? `${x.name} → ${x.target}` : x.name;
    const target = x.target ? `<span class="dim"> → ${escapeHtml(x.target)}</span>` : '';
    const owner = Number(x.uid) === 0 ? 'root' : String(Number(x.uid) || 0);
    const tr = el(
      `<table><tbody><tr data-i="${i}" class="${st.sel.has(x.name) ? 'picked' : ''}"><td class="c-name" title="${escapeHtml(tip)}">${icon}<span class="fname">${escapeHtml(x.name)}</span>${target}</td><td class="c-size mono muted">${x.isDir ? '' : escapeHtml(formatSize(x.size))}</td><td class="c-time mono muted">${escapeHtml(formatTime(x.mtime))}</td><td class="c-perm mono muted">${escapeHtml(String(x.perm ?? '').slice(1))}</td><td class="c-own mono muted">${escapeHtml(owner)}</td></tr></tbody></table>`
    ).querySelector('tr');
    frag.appendChild(tr);
  });
  tab.panel.querySelector('tbody').replaceChildren(frag);
  tab.panel.querySelector('.counts').textContent = st.loaded ? countsText(st.entries) : '';
  tab.panel.querySelector('.selsum').textContent = selectionSummary(st.entries, st.sel);
}

function drawMarks(tab) {
  const st = tab.sftp;
  for (const tr of tab.panel.querySelectorAll('tbody tr[data-i]')) {
    tr.classList.toggle('picked', st.sel.has(st.view[Number(tr.dataset.i)]?.name));
  }
  tab.panel.querySelector('.selsum').textContent = selectionSummary(st.entries, st.sel);
}

function selectedEntries(tab) {
  const st = tab.sftp;
  return st.view.filter((x) => st.sel.has(x.name));
}

function selectedPaths(tab) {
  return selectedEntries(tab).map((x) => joinPath(tab.sftp.path, x.name));
}

function openEntry(tab, entry) {
  const full = joinPath(tab.sftp.path, entry.name);
  const act = openAction(entry);
  if (act === 'list') listDir(tab, full);
  else if (act === 'download') downloadPaths(tab, [full]);
  else editRemoteFile(tab, full);
}

function rowMenu(tab, x, y) {
  const sel = selectedEntries(tab);
  const paths = sel.map((e) => joinPath(tab.sftp.path, e.name));
  const single = sel.length <= 1;
  const one = sel.length === 1 ? sel[0] : null;
  const n = sel.length;
  showMenu(x, y, [
    one?.isDir && { text: '打开', fn: () => openEntry(tab, one) },
    one && !one.isDir && { text: '编辑', fn: () => editRemoteFile(tab, paths[0]) },
    { text: n > 1 ? `下载 ${n} 项` : '下载', fn: () => downloadPaths(tab, paths) },
    '-',
    single && one && { text: '重命名', key: 'F2', fn: () => renameEntry(tab, one) },
    single && one && { text: '修改权限', fn: () => chmodEntry(tab, one) },
    {
      text: '复制路径',
      fn: async () => {
        await copyToClipboard(paths.join('\n'));
        showToast('已复制路径');
      },
    },
    one?.isDir && { text: '在终端中 cd 到这里', fn: () => cdInTerminal(tab, paths[0]) },
    '-',
    { text: '上传文件到这里', fn: () => pickAndUpload(tab, false) },
    { text: '新建文件夹', fn: () => newFolder(tab) },
    { text: '新建文件', fn: () => newFile(tab) },
    { text: '刷新', key: 'F5', fn: () => listDir(tab, tab.sftp.path) },
    '-',
    { text: n > 1 ? `删除 ${n} 项` : '删除', key: 'Del', danger: true, fn: () => deletePaths(tab, paths) },
  ]);
}

// ---------------------------------------------------------------------------------------------
// Remote operations

function cdInTerminal(tab, dir) {
  if (!tab.sid) return;
  writeInput(tab, ` cd ${shellQuote(dir)}\r`);
  tab.term.focus();
}

async function newFolder(tab) {
  const name = await promptDialog('新建文件夹', '名称');
  if (!name) return;
  try {
    await call('SftpMkdir', tab.sid ?? '', joinPath(tab.sftp.path, name));
    await listDir(tab, tab.sftp.path);
  } catch (e) {
    showToast(errorText(e), 'err');
  }
}

async function newFile(tab) {
  const name = await promptDialog('新建文件', '文件名');
  if (!name) return;
  if (tab.sftp.entries.some((x) => x.name === name)) {
    showToast('已存在同名文件', 'err');
    return;
  }
  const full = joinPath(tab.sftp.path, name);
  try {
    await call('SftpWriteText', tab.sid ?? '', full, '', 'utf-8');
  } catch (e) {
    showToast(errorText(e), 'err');
    return;
  }
  await listDir(tab, tab.sftp.path);
  editRemoteFile(tab, full);
}

async function renameEntry(tab, entry) {
  const name = await promptDialog('重命名', '新名称', entry.name, { selectName: true });
  if (!name || name === entry.name) return;
  const to = name.startsWith('/') ? name : joinPath(tab.sftp.path, name);
  try {
    await call('SftpRename', tab.sid ?? '', joinPath(tab.sftp.path, entry.name), to);
    await listDir(tab, tab.sftp.path);
  } catch (e) {
    showToast(errorText(e), 'err');
  }
}

async function chmodEntry(tab, entry) {
  const cur = String(entry.perm ?? '').slice(1);
  const mode = await promptDialog('修改权限', `${entry.name}（当前 ${cur}）`, cur, {
    mono: true,
    hint: '常用：目录 755，文件 644，私密文件 600',
  });
  if (!mode) return;
  try {
    await call('SftpChmod', tab.sid ?? '', joinPath(tab.sftp.path, entry.name), mode);
    await listDir(tab, tab.sftp.path);
  } catch (e) {
    showToast(errorText(e), 'err');
  }
}

async function deletePaths(tab, paths) {
  if (!paths.length) return;
  const st = tab.sftp;
  const dirs = paths.filter((p) => st.entries.some((x) => x.isDir && joinPath(st.path, x.name) === p)).length;
  const shown = paths.slice(0, 12).map(escapeHtml).join('\n');
  const more = paths.length > 12 ? `<div class="small dim">…等 ${paths.length} 项</div>` : '';
  const msg = `<div class="alert danger">将<b>永久删除</b>以下 ${paths.length} 项${dirs ? `（含 ${dirs} 个目录，会连同里面所有内容一起删）` : ''}，不可恢复：</div><div class="monobox del-list">${shown}</div>${more}`;
  if (!(await confirmDialog('删除', msg, '永久删除', true))) return;
  try {
    await call('SftpRemove', tab.sid ?? '', paths);
    showToast(`已删除 ${paths.length} 项`);
    st.sel.clear();
  } catch (e) {
    showToast(errorText(e), 'err');
  }
  // Part of the list may be gone even after a failure.
  await listDir(tab, st.path);
}

export async function editRemoteFile(tab, path) {
  let tf;
  try {
    tf = await call('SftpReadText', tab.sid ?? '', path);
  } catch (e) {
    showToast(errorText(e), 'err');
    return;
  }
  const body = el(`<div class="editor">
      <div class="editor-head"><span class="mono small dim grow ellipsis"></span><select class="sel sm"><option value="utf-8">UTF-8</option><option value="gbk">GBK</option></select></div>
      <textarea class="editor-text mono" spellcheck="false" wrap="off"></textarea>
    </div>`);
  body.querySelector('.editor-head span').textContent = path;
  const encSel = body.querySelector('select');
  encSel.value = tf?.encoding === 'gbk' ? 'gbk' : 'utf-8';
  const ta = body.querySelector('textarea');
  ta.value = tf?.content ?? '';
  let changed = false;
  ta.addEventListener('input', () => {
    changed = true;
  });
  let saveBtn = null;
  ta.addEventListener('keydown', (e) => {
    if (e.key === 'Tab' && !e.ctrlKey && !e.altKey && !e.metaKey && !e.shiftKey) {
      e.preventDefault();
      insertText(ta, '\t');
    } else if ((e.ctrlKey || e.metaKey) && e.code === 'KeyS') {
      e.preventDefault();
      saveBtn?.click();
    }
  });
  const save = async () => {
    await call('SftpWriteText', tab.sid ?? '', path, ta.value, encSel.value);
    changed = false;
    showToast(`已保存 ${path}`);
    listDir(tab, tab.sftp.path);
    return false;
  };
  await openDialog({
    title: '编辑文件',
    wide: 'x',
    body,
    buttons: [
      // The shortcut's label also saves when clicked, rather than closing away unsaved text.
      { text: 'Ctrl+S 保存', cls: 'ghost', left: true, onClick: save },
      {
        text: '关闭',
        onClick: async () => {
          if (!changed) return undefined;
          return (await confirmDialog('未保存', '内容已修改，放弃修改？', '放弃', true)) ? undefined : false;
        },
      },
      { text: '保存', cls: 'primary', onClick: save },
    ],
    onOpen(d) {
      saveBtn = d.buttons[d.buttons.length - 1];
    },
  });
}

// ---------------------------------------------------------------------------------------------
// Transfers

async function pickAndUpload(tab, folder) {
  let paths;
  try {
    if (folder) {
      const dir = await call('PickUploadDir');
      paths = dir ? [dir] : [];
    } else {
      paths = (await call('PickUploadFiles')) ?? [];
    }
  } catch (e) {
    showToast(errorText(e), 'err');
    return;
  }
  if (!paths.length) return;
  await uploadPaths(tab, paths, tab.sftp.path);
}

export async function uploadPaths(tab, paths, dir) {
  if (!live(tab)) {
    showToast('请先连接', 'err');
    return;
  }
  if (dir === tab.sftp.path) {
    const names = new Set(tab.sftp.entries.map((x) => x.name));
    const clash = paths.map(baseName).filter((n) => names.has(n));
    if (clash.length) {
      const list = clash.slice(0, 10).map(escapeHtml).join('\n') + (clash.length > 10 ? '\n…' : '');
      const ok = await confirmDialog('覆盖确认', `目标目录已存在同名项：<div class="monobox">${list}</div>继续将覆盖它们。`, '覆盖上传', true);
      if (!ok) return;
    }
  }
  try {
    const xid = await call('SftpUpload', tab.sid, paths, dir);
    const what = paths.length === 1 ? baseName(paths[0]) : `${paths.length} 项`;
    addTransfer(tab, newEntry({ xid, kind: 'upload', label: `上传 ${what} → ${dir}`, refreshDir: dir }), S.tabs, entryChanged);
  } catch (e) {
    showToast(errorText(e), 'err');
  }
}

export async function downloadPaths(tab, paths) {
  if (!paths.length) {
    showToast('先选择要下载的文件', 'err');
    return;
  }
  try {
    const dir = await call('PickLocalDir');
    if (!dir) return;
    const xid = await call('SftpDownload', tab.sid ?? '', paths, dir);
    const what = paths.length === 1 ? String(paths[0]).split('/').filter(Boolean).pop() ?? paths[0] : `${paths.length} 项`;
    addTransfer(tab, newEntry({ xid, kind: 'download', label: `下载 ${what} → ${dir}`, dir }), S.tabs, entryChanged);
  } catch (e) {
    showToast(errorText(e), 'err');
  }
}

const KIND_WORD = { upload: '上传', download: '下载' };
const DONE_LINGER_MS = 6000;

function entryChanged(tab, entry, finishedNow) {
  renderTransfers(tab);
  if (!finishedNow) return;
  const word = KIND_WORD[entry.kind] ?? '';
  if (entry.err) {
    showToast(`${word}失败：${entry.err}`, 'err');
    return;
  }
  showToast(`${word}完成：${entry.files} 个文件，${formatSize(entry.total)}`);
  if (entry.kind === 'upload' && entry.refreshDir === tab.sftp.path) listDir(tab, tab.sftp.path);
  setTimeout(() => removeEntry(tab, entry), DONE_LINGER_MS);
}

function removeEntry(tab, entry) {
  const i = tab.xfers.indexOf(entry);
  if (i < 0) return;
  tab.xfers.splice(i, 1);
  if (!tab.closed) renderTransfers(tab);
}

/** The session ended: what was still moving ends with `reason`. */
export function failTransfers(tab, reason) {
  for (const x of tab.xfers) {
    if (x.finished) continue;
    x.finished = true;
    x.err = reason;
  }
  renderTransfers(tab);
}

export function renderTransfers(tab) {
  const box = tab.panel?.querySelector('.xfers');
  if (!box) return;
  const frag = document.createDocumentFragment();
  for (const x of tab.xfers) {
    const v = xferView(x);
    const row = el(`<div class="xfer${x.err ? ' bad' : ''}">
        <div class="xfer-line"><span class="xfer-label mono ellipsis" title="${escapeHtml(x.file || x.label)}">${escapeHtml(x.label)}</span><span class="xfer-status">${escapeHtml(v.status)}</span><button type="button" class="btn sm ${x.finished ? 'ghost icon' : ''}">${x.finished ? '✕' : '取消'}</button></div>
        <div class="xfer-bar"><div style="width:${v.percent.toFixed(1)}%"></div></div>
      </div>`);
    row.querySelector('button').addEventListener('click', () => {
      if (x.finished) removeEntry(tab, x);
      else call('XferCancel', x.xid).catch(() => {});
    });
    frag.appendChild(row);
  }
  box.replaceChildren(frag);
}

// ---------------------------------------------------------------------------------------------
// Events: transfers and files dropped on the window

let dragDepth = 0;

function showMasks(show) {
  for (const t of S.tabs) t.panel?.querySelector('.dropmask')?.classList.toggle('on', show && t === S.active);
}

export function initPanelEvents() {
  on('xfer:progress', (ev) => ev && onProgress(S.tabs, ev, entryChanged));
  on('xfer:done', (ev) => ev && onDone(S.tabs, ev, entryChanged));
  on('filedrop', (p) => {
    dragDepth = 0;
    showMasks(false);
    if (p && Array.isArray(p.paths)) handleDrop(Number(p.x), Number(p.y), p.paths);
  });

  const hasFiles = (e) => [...(e.dataTransfer?.types ?? [])].includes('Files');
  document.addEventListener('dragenter', (e) => {
    if (!hasFiles(e)) return;
    dragDepth++;
    if (S.active?.sftp.visible) showMasks(true);
  });
  document.addEventListener('dragleave', (e) => {
    if (!hasFiles(e)) return;
    dragDepth--;
    if (dragDepth <= 0) {
      dragDepth = 0;
      showMasks(false);
    }
  });
  document.addEventListener('dragover', (e) => e.preventDefault());
  document.addEventListener('drop', (e) => {
    // The core reports the drop with its paths; the engine must not open the file itself.
    e.preventDefault();
    dragDepth = 0;
    showMasks(false);
  });
}

export function handleDrop(x, y, paths) {
  const tab = S.active;
  if (!tab || !tab.sftp.visible) {
    showToast('打开 SFTP 面板后拖到文件列表里上传', 'err');
    return;
  }
  const list = tab.panel.querySelector('.flist');
  const r = list.getBoundingClientRect();
  if (!(x >= r.left && x <= r.right && y >= r.top && y <= r.bottom)) {
    showToast('请把文件拖到右侧 SFTP 文件列表里', 'err');
    return;
  }
  let target = tab.sftp.path;
  const tr = document.elementFromPoint(x, y)?.closest?.('tr[data-i]');
  if (tr && list.contains(tr)) {
    const entry = tab.sftp.view[Number(tr.dataset.i)];
    if (entry?.isDir) target = joinPath(tab.sftp.path, entry.name);
  }
  uploadPaths(tab, paths, target);
}
