// Start-up: ask the core for its state and show the first-use form, the unlock form or, when the
// core is already unlocked (the page was reloaded), the main layout at once.
import '@xterm/xterm/css/xterm.css';
import './style.css';
import { call, startBridge } from './bridge.js';
import { S } from './state.js';
import { errorText, installPageKeys, loadLists, showToast } from './page.js';
import { showLock, startIdleLock } from './lock.js';
import { buildLayout, installShortcuts } from './layout.js';
import { initTabEvents } from './tabs.js';
import { initPanelEvents } from './sftp.js';
import { renderTree } from './hosts.js';

let built = false;

async function enterMain() {
  S.locked = false;
  S.lastAct = Date.now();
  if (!built) {
    built = true;
    buildLayout();
  }
  try {
    await loadLists();
  } catch (e) {
    showToast(errorText(e), 'err');
  }
  renderTree();
}

async function start() {
  startBridge();
  installPageKeys();
  installShortcuts();
  initTabEvents();
  initPanelEvents();
  startIdleLock();
  const st = await call('Status');
  if (st?.unlocked) {
    await enterMain();
    return;
  }
  showLock({ first: !st?.exists, path: st?.path ?? '', overlay: false, onUnlocked: enterMain });
}

start().catch((e) => {
  const pre = document.createElement('pre');
  pre.className = 'fatal';
  pre.textContent = errorText(e);
  document.body.replaceChildren(pre);
});
