// Terminal tabs: opening and connecting (password prompt, host key dialogs), the terminal and its
// flow of keystrokes and output, copy/paste, search, the character set switch, the public key
// installation, reconnecting, closing and the tab strip.
import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import { SearchAddon } from '@xterm/addon-search';
import { WebLinksAddon } from '@xterm/addon-web-links';
import { ack, call, on } from './bridge.js';
import { finishOutput, writeOutput } from './output.js';
import { S, sessionTabs } from './state.js';
import {
  confirmDialog,
  copyToClipboard,
  decodeBase64,
  el,
  errorText,
  escapeHtml,
  openDialog,
  pasteLineCount,
  promptDialog,
  readClipboard,
  showMenu,
  showToast,
} from './page.js';
import { layoutEl } from './layout.js';
import { renderTree, renderWelcome } from './hosts.js';
import { buildPanel, failTransfers, listDir, newPanelState, togglePanel } from './sftp.js';
import { sanitizePaste } from './paste.js';

const THEME = {
  background: '#0b0d10',
  foreground: '#d8dde5',
  cursor: '#36b37e',
  cursorAccent: '#0b0d10',
  selectionBackground: 'rgba(80,140,255,.35)',
  black: '#1b1f26',
  red: '#e5534b',
  green: '#57ab5a',
  yellow: '#c69026',
  blue: '#539bf5',
  magenta: '#b083f0',
  cyan: '#39c5cf',
  white: '#c4cbd5',
  brightBlack: '#636e7b',
  brightRed: '#ff7b72',
  brightGreen: '#6bc46d',
  brightYellow: '#daaa3f',
  brightBlue: '#6cb6ff',
  brightMagenta: '#dcbdfb',
  brightCyan: '#56d4dd',
  brightWhite: '#f0f3f6',
};

const SEARCH_OPTS = {
  caseSensitive: false,
  decorations: {
    matchOverviewRuler: '#e3a33b',
    activeMatchColorOverviewRuler: '#36b37e',
    matchBackground: '#5a4a1f',
    activeMatchBackground: '#1f5a43',
  },
};

const DEFAULT_FONT = '"Cascadia Mono", Consolas, "Microsoft YaHei Mono", "Microsoft YaHei", monospace';
const GREY = '\x1b[90m';
const RED = '\x1b[31m';
const YELLOW = '\x1b[33m';
const RESET = '\x1b[0m';

export const loginLabel = (tab) => `${tab.user}@${tab.addr}`;

function termOptions() {
  const st = S.settings ?? {};
  return {
    fontFamily: st.fontFamily || DEFAULT_FONT,
    fontSize: st.fontSize || 14,
    scrollback: st.scrollback || 10000,
  };
}

// ---------------------------------------------------------------------------------------------
// Output of sessions whose Connect answer has not arrived yet: the core starts reading before it
// answers, so the first prompt can come first. Held per session id (acknowledged at once, capped)
// and written when the answer names the session; dropped once no tab is connecting.

const EARLY_CAP = 1 << 20;
const early = new Map(); // sid -> { chunks: Uint8Array[], bytes, closed: reason|null }

function holdEarly(sid) {
  let e = early.get(sid);
  if (!e) {
    e = { chunks: [], bytes: 0, closed: null };
    early.set(sid, e);
  }
  return e;
}

function anyConnecting() {
  return S.tabs.some((t) => t.status === 'wait');
}

export function initTabEvents() {
  on('term:data', (p) => {
    if (!p || typeof p.id !== 'string') return;
    let bytes;
    try {
      bytes = decodeBase64(p.d);
    } catch {
      return;
    }
    const n = bytes.length;
    const tab = sessionTabs.get(p.id);
    if (!tab || tab.closed) {
      // Unknown or gone: acknowledge at once so the core never stalls on it.
      if (anyConnecting()) {
        const e = holdEarly(p.id);
        if (e.bytes + n <= EARLY_CAP) {
          e.chunks.push(bytes);
          e.bytes += n;
        }
      }
      ack(p.id, n);
      return;
    }
    writeOutput(tab, p.id, bytes);
  });
  on('term:closed', (p) => {
    if (!p || typeof p.id !== 'string') return;
    const tab = sessionTabs.get(p.id);
    if (!tab) {
      if (anyConnecting()) holdEarly(p.id).closed = String(p.reason ?? '');
      return;
    }
    endSession(tab, p.reason);
  });
}

function endSession(tab, reason) {
  finishOutput(tab.sid);
  sessionTabs.delete(tab.sid);
  tab.sid = null;
  setTabStatus(tab, 'dead');
  tab.term.write(`\r\n${YELLOW}[${reason ?? ''}] 按回车重新连接${RESET}\r\n`);
  failTransfers(tab, '连接已断开');
}

// ---------------------------------------------------------------------------------------------
// Opening

export function openTab(hostId) {
  const host = S.hosts.find((h) => h.id === hostId);
  if (!host) return null;
  const tab = {
    hostId,
    title: host.name,
    addr: `${host.addr}:${host.port}`,
    user: host.user,
    enc: host.encoding === 'gbk' ? 'gbk' : 'utf-8',
    sid: null,
    status: 'wait',
    xfers: [],
    sftp: newPanelState(),
    el: null,
    term: null,
    search: null,
    fit: null,
    ro: null,
    lastFind: '',
    closed: false,
    connSeq: 0,
    wq: '',
    writing: false,
    disposers: [],
  };
  buildView(tab);
  S.tabs.push(tab);
  activateTab(tab);
  connectTab(tab, '');
  return tab;
}

function buildView(tab) {
  const view = el(`
    <div class="tabview">
      <div class="tabbar">
        <span class="login mono"></span><span class="tag st-tag">连接中</span><span class="grow"></span>
        <select class="sel sm enc" title="终端编码"><option value="utf-8">UTF-8</option><option value="gbk">GBK</option></select>
        <button type="button" class="btn sm" data-a="find" title="在终端输出中查找">查找</button>
        <button type="button" class="btn sm" data-a="key" title="把密钥公钥装到这台服务器">装公钥</button>
        <button type="button" class="btn sm" data-a="dup">复制会话</button>
        <button type="button" class="btn sm" data-a="re">重连</button>
        <button type="button" class="btn sm" data-a="sftp" title="显示/收起文件面板 (Ctrl+Shift+E)">SFTP</button>
      </div>
      <div class="tabbody">
        <div class="termarea"><div class="termhost"></div></div>
      </div>
    </div>`);
  tab.el = view;
  view.querySelector('.login').textContent = loginLabel(tab);
  view.querySelector('.login').title = loginLabel(tab);
  const encSel = view.querySelector('.enc');
  encSel.value = tab.enc;
  encSel.addEventListener('change', () => {
    tab.enc = encSel.value;
    if (tab.sid) call('SetEncoding', tab.sid, tab.enc).catch(() => {});
  });
  view.querySelector('.tabbar').addEventListener('click', (e) => {
    const a = e.target.closest('button[data-a]')?.dataset.a;
    if (a === 'find') findInTerminal(tab);
    else if (a === 'key') installKeyDialog(tab);
    else if (a === 'dup') openTab(tab.hostId);
    else if (a === 're') reconnectTab(tab);
    else if (a === 'sftp') togglePanel(tab);
  });
  layoutEl.views.appendChild(view);

  const term = new Terminal({
    ...termOptions(),
    cursorBlink: true,
    allowProposedApi: true,
    rightClickSelectsWord: false,
    macOptionIsMeta: true,
    convertEol: false,
    theme: THEME,
    // No window reports (title, size, position) to the remote side.
    windowOptions: {},
  });
  const fitAddon = new FitAddon();
  const search = new SearchAddon();
  term.loadAddon(fitAddon);
  term.loadAddon(search);
  // A plain click on a link does nothing; Ctrl+click hands it to the desktop's browser.
  term.loadAddon(
    new WebLinksAddon((ev, uri) => {
      if (ev.ctrlKey) call('OpenURL', uri).catch(() => {});
    })
  );
  const area = view.querySelector('.termarea');
  term.open(view.querySelector('.termhost'));
  tab.term = term;
  tab.search = search;

  let resizeTimer = 0;
  tab.fit = () => {
    if (tab.closed || S.active !== tab) return;
    try {
      fitAddon.fit();
    } catch {
      /* not laid out yet */
    }
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => {
      if (tab.sid && tab.status === 'live') call('Resize', tab.sid, term.cols, term.rows).catch(() => {});
    }, 80);
  };
  tab.disposers.push(() => clearTimeout(resizeTimer));
  tab.ro = new ResizeObserver(() => tab.fit());
  tab.ro.observe(area);

  term.onData((data) => {
    if (tab.status === 'dead') {
      if (data === '\r') reconnectTab(tab);
      return;
    }
    if (tab.status === 'live' && tab.sid) sendInput(tab, data);
  });

  let copyTimer = 0;
  term.onSelectionChange(() => {
    clearTimeout(copyTimer);
    copyTimer = setTimeout(() => {
      if (S.settings?.copyOnSelect && term.hasSelection()) copyToClipboard(term.getSelection());
    }, 120);
  });
  tab.disposers.push(() => clearTimeout(copyTimer));

  term.attachCustomKeyEventHandler((e) => {
    if (e.type !== 'keydown') return true;
    const ctrl = e.ctrlKey && !e.altKey && !e.metaKey;
    let act = null;
    if (ctrl && e.shiftKey && e.code === 'KeyC') act = () => term.hasSelection() && copyToClipboard(term.getSelection());
    else if (ctrl && e.shiftKey && e.code === 'KeyV') act = () => pasteToTerminal(tab);
    else if (ctrl && e.shiftKey && e.code === 'KeyF') act = () => findInTerminal(tab);
    else if (ctrl && !e.shiftKey && e.code === 'KeyV') act = () => pasteToTerminal(tab);
    else if (e.shiftKey && !e.ctrlKey && !e.altKey && !e.metaKey && e.code === 'Insert') act = () => pasteToTerminal(tab);
    if (!act) return true;
    e.preventDefault(); // also keeps the engine's own paste event from following
    act();
    return false;
  });

  // Any paste the engine delivers by itself (middle click, its own menu) takes the same road.
  area.addEventListener(
    'paste',
    (e) => {
      e.preventDefault();
      e.stopPropagation();
      pasteText(tab, e.clipboardData?.getData('text/plain') ?? '');
    },
    true
  );

  area.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    e.stopPropagation();
    if (S.settings?.rightPaste && !term.hasSelection()) {
      pasteToTerminal(tab);
      return;
    }
    showMenu(e.clientX, e.clientY, [
      { text: '复制', key: 'Ctrl+Shift+C', fn: () => term.hasSelection() && copyToClipboard(term.getSelection()) },
      { text: '粘贴', key: 'Ctrl+Shift+V', fn: () => pasteToTerminal(tab) },
      { text: '全选', fn: () => term.selectAll() },
      { text: '查找', key: 'Ctrl+Shift+F', fn: () => findInTerminal(tab) },
      '-',
      { text: '清屏', fn: () => term.clear() },
    ]);
  });

  buildPanel(tab, view.querySelector('.tabbody'));
}

// Keystrokes go out one Write at a time: the core may run calls side by side, so two Writes in
// flight could reach the shell in the wrong order. Input typed meanwhile is sent with the next one.
export function writeInput(tab, data) {
  sendInput(tab, data);
}

function sendInput(tab, data) {
  tab.wq += data;
  if (!tab.writing) pumpInput(tab);
}

async function pumpInput(tab) {
  tab.writing = true;
  while (tab.wq && tab.sid && tab.status === 'live') {
    const d = tab.wq;
    tab.wq = '';
    try {
      await call('Write', tab.sid, d);
    } catch {
      /* a dead session reports itself through term:closed */
    }
  }
  tab.wq = '';
  tab.writing = false;
}

// ---------------------------------------------------------------------------------------------
// Connecting

export async function connectTab(tab, password) {
  if (tab.closed) return;
  const seq = ++tab.connSeq;
  setTabStatus(tab, 'wait');
  tab.term.write(`${GREY}正在连接 ${loginLabel(tab)} …${RESET}\r\n`);
  tab.fit();
  let res;
  try {
    res = await call('Connect', { hostId: tab.hostId, cols: tab.term.cols, rows: tab.term.rows, password: password ?? '' });
  } catch (e) {
    if (tab.closed || seq !== tab.connSeq) return;
    await connectFailed(tab, errorText(e), password);
    return;
  }
  const sid = res?.id;
  if (tab.closed || seq !== tab.connSeq) {
    // The tab was closed or reconnected while this call ran: its session has no owner.
    if (sid) call('Disconnect', sid).catch(() => {});
    early.delete(sid);
    return;
  }
  tab.sid = sid;
  sessionTabs.set(sid, tab);
  const host = S.hosts.find((h) => h.id === tab.hostId);
  if (host && (host.encoding || 'utf-8') !== tab.enc) call('SetEncoding', sid, tab.enc).catch(() => {});
  if (res.banner) tab.term.write(String(res.banner).replace(/\r?\n/g, '\r\n'));
  setTabStatus(tab, 'live');
  const held = early.get(sid);
  early.delete(sid);
  if (!anyConnecting()) early.clear();
  for (const chunk of held?.chunks ?? []) tab.term.write(chunk);
  if (held?.closed != null) {
    endSession(tab, held.closed);
    return;
  }
  tab.fit();
  if (S.active === tab) tab.term.focus();
  if (tab.sftp.visible) listDir(tab, tab.sftp.path || '');
}

async function connectFailed(tab, text, password) {
  if (text === 'NEED_PASSWORD') {
    const pw = await promptDialog('输入密码', `${loginLabel(tab)} 的密码（不会保存）`, '', {
      type: 'password',
      hint: '想以后免输：在主机设置里绑定一个凭据。',
    });
    if (tab.closed) return;
    if (pw) return connectTab(tab, pw);
    setTabStatus(tab, 'dead');
    tab.term.write(`${YELLOW}已取消。按回车重新连接。${RESET}\r\n`);
    return;
  }
  if (text.startsWith('HOSTKEY_')) {
    let trusted = false;
    try {
      trusted = await confirmHostKey(text);
    } catch (e) {
      showToast(errorText(e), 'err');
    }
    if (tab.closed) return;
    if (trusted) return connectTab(tab, password);
    setTabStatus(tab, 'dead');
    tab.term.write(`${RED}未信任服务器指纹，连接已取消。按回车重试。${RESET}\r\n`);
    return;
  }
  setTabStatus(tab, 'dead', '失败');
  tab.term.write(`${RED}✗ ${text}${RESET}\r\n${GREY}按回车重新连接${RESET}\r\n`);
}

/**
 * Asks the user about a host key the core did not trust ("HOSTKEY_NEW|…" or "HOSTKEY_CHANGED|…").
 * Trusts it in the core and returns true when accepted; throws when the trust call fails.
 */
export async function confirmHostKey(text) {
  const parts = String(text).split('|');
  let ok = false;
  if (parts[0] === 'HOSTKEY_NEW') {
    const [, hp, type, finger] = parts;
    ok = await openDialog({
      title: '首次连接：确认服务器指纹',
      body: `<div class="hk">第一次连接 <b class="mono">${escapeHtml(hp)}</b>，服务器出示的指纹是：
        <div class="monobox">${escapeHtml(type)}<br>${escapeHtml(finger)}</div>
        <div class="small dim">确认这是你的服务器后点「信任」。以后指纹一旦变化，Quorvel 会拦下来提醒你（防止被中间人冒充）。<br>可在服务器上执行 <span class="mono">ssh-keygen -lf /etc/ssh/ssh_host_ed25519_key.pub</span> 核对。</div></div>`,
      buttons: [
        { text: '取消', value: false },
        { text: '信任并继续', value: true, cls: 'primary' },
      ],
      enterBtn: 1,
    });
    ok = ok === true;
    if (ok) await call('TrustHostKey', hp);
    return ok;
  }
  if (parts[0] === 'HOSTKEY_CHANGED') {
    const [, hp, type, oldFinger, newFinger] = parts;
    const body = el(`<div class="hk">
        <div class="alert danger"><b>⚠ 服务器指纹变了！</b><br>如果你最近没有重装这台服务器的系统 / 重新生成 SSH 主机密钥，那么可能有人在冒充这台服务器（中间人攻击），<b>不要继续</b>。</div>
        <dl class="kv">
          <dt>服务器</dt><dd class="mono">${escapeHtml(hp)}</dd>
          <dt>之前记录</dt><dd class="mono">${escapeHtml(oldFinger)}</dd>
          <dt>现在出示</dt><dd class="mono dtext">${escapeHtml(type)} ${escapeHtml(newFinger)}</dd>
        </dl>
        <label class="check"><input type="checkbox"> 我确认这台服务器重装过 / 换过主机密钥，接受新指纹</label>
      </div>`);
    const box = body.querySelector('input[type=checkbox]');
    ok = await openDialog({
      title: '安全警告',
      body,
      buttons: [
        { text: '断开（推荐）', value: false, cls: 'primary' },
        {
          text: '接受新指纹',
          cls: 'danger',
          onClick: () => {
            if (box.checked) return true;
            showToast('请先勾选确认', 'err');
            return false;
          },
        },
      ],
    });
    ok = ok === true;
    if (ok) await call('TrustHostKey', hp);
    return ok;
  }
  return false;
}

export function reconnectTab(tab) {
  if (tab.closed) return;
  if (tab.sid) {
    finishOutput(tab.sid);
    sessionTabs.delete(tab.sid);
    call('Disconnect', tab.sid).catch(() => {});
    tab.sid = null;
  }
  tab.term.write('\r\n');
  connectTab(tab, '');
}

// ---------------------------------------------------------------------------------------------
// Paste and search

export async function pasteToTerminal(tab) {
  const text = await readClipboard();
  return pasteText(tab, text);
}

async function pasteText(tab, text) {
  if (!text || !tab.sid || tab.status !== 'live') return;
  const lines = pasteLineCount(text);
  if (lines > 1) {
    const ok = await confirmDialog(
      '粘贴多行',
      `将粘贴 <b>${lines}</b> 行内容到终端，每行都会被执行。继续？<div class="monobox paste-preview">${escapeHtml(text.slice(0, 2000))}</div>`,
      '粘贴'
    );
    if (!ok) {
      tab.term.focus();
      return;
    }
  }
  if (tab.closed) return;
  tab.term.paste(sanitizePaste(text));
  tab.term.focus();
}

export async function findInTerminal(tab) {
  const q = await promptDialog('查找', '在终端输出中查找（回车查下一个）', tab.lastFind);
  if (tab.closed) return;
  tab.term.focus();
  if (!q) return;
  tab.lastFind = q;
  if (!tab.search.findNext(q, SEARCH_OPTS)) showToast(`没有找到：${q}`, 'err');
}

// ---------------------------------------------------------------------------------------------
// Public key installation

async function installKeyDialog(tab) {
  if (tab.status !== 'live') {
    showToast('请先连接', 'err');
    return;
  }
  const keys = S.creds.filter((c) => c.kind === 'key');
  if (!keys.length) {
    showToast('还没有密钥凭据，先去「凭据」里生成或导入', 'err');
    return;
  }
  const body = el(`<div>
      <p class="small dim">把所选密钥的<b>公钥</b>追加到 <span class="mono">${escapeHtml(loginLabel(tab))}</span> 的 <span class="mono">~/.ssh/authorized_keys</span>（已存在则跳过）。之后就能用这把密钥登录。</p>
      <label class="field"><span class="lbl">密钥</span><select class="sel">${keys
        .map((k) => `<option value="${escapeHtml(k.id)}">${escapeHtml(k.name)} · ${escapeHtml(k.finger)}</option>`)
        .join('')}</select></label></div>`);
  const sel = body.querySelector('select');
  const id = await openDialog({
    title: '安装公钥到服务器',
    body,
    buttons: [
      { text: '取消', value: undefined },
      { text: '安装', cls: 'primary', onClick: () => sel.value },
    ],
    enterBtn: 1,
  });
  if (!id) return;
  if (!tab.sid) {
    showToast('请先连接', 'err');
    return;
  }
  try {
    showToast(String((await call('InstallPublicKey', tab.sid, id)) ?? ''));
  } catch (e) {
    showToast(errorText(e), 'err');
  }
}

// ---------------------------------------------------------------------------------------------
// Status, strip, activation, closing

const TAG = { live: ['已连接', 'ok'], dead: ['已断开', 'bad'], wait: ['连接中', ''] };

export function setTabStatus(tab, status, label) {
  tab.status = status;
  const tag = tab.el.querySelector('.st-tag');
  tag.textContent = label ?? TAG[status][0];
  tag.className = `tag st-tag ${TAG[status][1]}`;
  if (status !== 'live') {
    tab.wq = '';
  }
  renderTabs();
}

let treeFrame = 0;

export function renderTabs() {
  const strip = layoutEl.strip;
  if (!strip) return;
  const frag = document.createDocumentFragment();
  for (const tab of S.tabs) {
    const t = el(
      `<div class="tab${tab === S.active ? ' active' : ''}" title="${escapeHtml(loginLabel(tab))}"><span class="dot ${tab.status}"></span><span class="tab-title">${escapeHtml(tab.title)}</span><span class="tab-x">×</span></div>`
    );
    t.addEventListener('mousedown', (e) => {
      if (e.button === 1) e.preventDefault(); // no autoscroll on middle click
    });
    t.addEventListener('click', (e) => {
      if (e.target.classList.contains('tab-x')) closeTab(tab);
      else activateTab(tab);
    });
    t.addEventListener('auxclick', (e) => {
      if (e.button === 1) closeTab(tab);
    });
    t.addEventListener('contextmenu', (e) => {
      e.preventDefault();
      showMenu(e.clientX, e.clientY, [
        { text: '复制会话', fn: () => openTab(tab.hostId) },
        { text: '重新连接', fn: () => reconnectTab(tab) },
        '-',
        { text: '关闭', fn: () => closeTab(tab) },
        { text: '关闭其它标签', fn: () => S.tabs.filter((o) => o !== tab).forEach((o) => closeTab(o, true)) },
      ]);
    });
    frag.appendChild(t);
  }
  strip.replaceChildren(frag);
  const welcome = layoutEl.welcome;
  if (welcome) welcome.hidden = !!S.active;
  if (!treeFrame) {
    treeFrame = requestAnimationFrame(() => {
      treeFrame = 0;
      renderTree();
    });
  }
}

export function activateTab(tab) {
  S.active = tab ?? null;
  for (const t of S.tabs) t.el.hidden = t !== S.active;
  if (!S.active) renderWelcome();
  renderTabs();
  if (tab) {
    setTimeout(() => {
      if (S.active !== tab || tab.closed) return;
      tab.fit();
      tab.term.focus();
    }, 0);
  }
}

export async function closeTab(tab, force = false) {
  if (tab.closed) return;
  if (!force && tab.status === 'live' && S.settings?.confirmClose) {
    const ok = await confirmDialog('关闭会话', `断开 <b>${escapeHtml(tab.title)}</b> 并关闭标签？`, '关闭');
    if (!ok || tab.closed) return;
  }
  for (const x of tab.xfers) call('XferCancel', x.xid).catch(() => {});
  if (tab.sid) {
    finishOutput(tab.sid);
    sessionTabs.delete(tab.sid);
    call('Disconnect', tab.sid).catch(() => {});
    tab.sid = null;
  }
  tab.closed = true;
  tab.ro?.disconnect();
  for (const d of tab.disposers.splice(0)) d();
  tab.term.dispose();
  tab.el.remove();
  const i = S.tabs.indexOf(tab);
  if (i >= 0) S.tabs.splice(i, 1);
  if (S.active === tab) activateTab(S.tabs[i] ?? S.tabs[S.tabs.length - 1] ?? null);
  else renderTabs();
}

/** Settings changed: new font and scrollback on every terminal, each tab fitted again. */
export function applySettingsToTabs() {
  const o = termOptions();
  for (const tab of S.tabs) {
    tab.term.options.fontSize = o.fontSize;
    tab.term.options.fontFamily = o.fontFamily;
    tab.term.options.scrollback = o.scrollback;
    tab.fit();
  }
}
