// The main layout (side bar, tab row, view area), the side bar's width and visibility, and the
// global keyboard shortcuts.
import { S, clamp, numPref, prefs } from './state.js';
import { el } from './page.js';
import { icons } from './icons.js';
import { lockNow } from './lock.js';
import { editHost, renderTree } from './hosts.js';
import { showCreds } from './creds.js';
import { showKnownHosts, showLogs, showSettings } from './screens.js';
import { activateTab, closeTab, renderTabs } from './tabs.js';
import { togglePanel } from './sftp.js';

const SIDE_MIN = 170;
const SIDE_MAX = 480;
const HIDE_X = 90; // releasing the splitter left of this hides the side bar

let root = null;

export function buildLayout() {
  root = el(`
    <div class="layout">
      <aside class="side">
        <div class="side-head">
          <div class="mark">&gt;_</div><b class="side-title">Quorvel</b><span class="grow"></span>
          <button type="button" class="btn ghost icon" data-a="lock" title="立即锁定">${icons.lock}</button>
          <button type="button" class="btn ghost icon" data-a="hide" title="收起侧栏 (Ctrl+Shift+B)">«</button>
        </div>
        <div class="side-search">
          <input class="inp" type="text" placeholder="搜索主机 / IP" spellcheck="false">
          <button type="button" class="btn primary icon" data-a="new" title="新建主机">＋</button>
        </div>
        <div class="tree"></div>
        <div class="side-foot">
          <button type="button" class="foot-btn" data-a="creds">${icons.key}<span>凭据</span></button>
          <button type="button" class="foot-btn" data-a="keys">${icons.shield}<span>指纹</span></button>
          <button type="button" class="foot-btn" data-a="logs">${icons.sheet}<span>日志</span></button>
          <button type="button" class="foot-btn" data-a="settings">${icons.gear}<span>设置</span></button>
        </div>
        <div class="side-split" title="拖动调整宽度"></div>
      </aside>
      <main class="main">
        <div class="tabrow">
          <button type="button" class="btn ghost icon show-side" data-a="show" title="展开侧栏 (Ctrl+Shift+B)">»</button>
          <div class="tabstrip"></div>
        </div>
        <div class="views"><div class="welcome"></div></div>
      </main>
    </div>`);
  setSideWidth(numPref('sideWidth', 250, SIDE_MIN, SIDE_MAX));

  const actions = {
    lock: lockNow,
    hide: () => setSideHidden(true),
    show: () => setSideHidden(false),
    new: () => editHost(null),
    creds: showCreds,
    keys: showKnownHosts,
    logs: showLogs,
    settings: showSettings,
  };
  root.addEventListener('click', (e) => {
    const b = e.target.closest('[data-a]');
    if (b && actions[b.dataset.a] && (b.closest('.side-head, .side-search, .side-foot') || b.classList.contains('show-side'))) {
      actions[b.dataset.a]();
    }
  });
  const search = root.querySelector('.side-search input');
  search.addEventListener('input', () => {
    S.filter = search.value.trim().toLowerCase();
    renderTree();
  });
  wireSplitter(root.querySelector('.side-split'));

  document.getElementById('app').replaceChildren(root);
  setSideHidden(prefs.get('sideHidden') === '1', false);
  renderTree();
  renderTabs();
  return root;
}

export const layoutEl = {
  get tree() {
    return root?.querySelector('.tree');
  },
  get strip() {
    return root?.querySelector('.tabstrip');
  },
  get views() {
    return root?.querySelector('.views');
  },
  get welcome() {
    return root?.querySelector('.welcome');
  },
};

function setSideWidth(px) {
  root.style.setProperty('--side-w', `${px}px`);
}

export function setSideHidden(hidden, store = true) {
  if (!root) return;
  root.classList.toggle('side-hidden', hidden);
  if (store) prefs.set('sideHidden', hidden ? '1' : '0');
}

function wireSplitter(split) {
  split.addEventListener('dblclick', () => setSideHidden(true));
  split.addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    split.classList.add('drag');
    document.body.classList.add('col-resizing');
    let width = parseInt(root.style.getPropertyValue('--side-w'), 10) || 250;
    let x = e.clientX;
    const move = (ev) => {
      x = ev.clientX;
      width = x < HIDE_X ? SIDE_MIN : clamp(x, SIDE_MIN, SIDE_MAX);
      setSideWidth(width);
    };
    const up = () => {
      document.removeEventListener('mousemove', move, true);
      document.removeEventListener('mouseup', up, true);
      split.classList.remove('drag');
      document.body.classList.remove('col-resizing');
      if (x < HIDE_X) setSideHidden(true);
      prefs.set('sideWidth', width);
    };
    document.addEventListener('mousemove', move, true);
    document.addEventListener('mouseup', up, true);
  });
}

/** Global shortcuts, seen before the focused element; they act only while unlocked. */
export function installShortcuts() {
  document.addEventListener(
    'keydown',
    (e) => {
      if (S.locked || !root || !e.ctrlKey || e.altKey || e.metaKey) return;
      let act = null;
      if (e.code === 'Tab') {
        if (S.tabs.length > 1) act = () => stepTab(e.shiftKey ? -1 : 1);
      } else if (e.shiftKey && e.code === 'KeyW') act = () => S.active && closeTab(S.active);
      else if (e.shiftKey && e.code === 'KeyB') act = () => setSideHidden(!root.classList.contains('side-hidden'));
      else if (e.shiftKey && e.code === 'KeyE') act = () => S.active && togglePanel(S.active);
      if (!act) return;
      // None of these reaches the terminal: a declined close must not leave ^W in the shell.
      e.preventDefault();
      e.stopPropagation();
      act();
    },
    true
  );
}

function stepTab(dir) {
  const n = S.tabs.length;
  const i = S.tabs.indexOf(S.active);
  activateTab(S.tabs[(i + dir + n) % n]);
}
