// The two lock screens (first use, unlock), in page form before the main layout exists and as an
// overlay above it after locking; locking by button and by idle time.
import { call } from './bridge.js';
import { S } from './state.js';
import { renderTree } from './hosts.js';
import { closeMenu, el, errorText, escapeHtml, loadLists, removeAllDialogs } from './page.js';

let card = null; // the lock screen now shown, if any
let locking = false;

/**
 * Shows the lock card. `first`: the first-use form; `overlay`: over the main layout.
 * `onUnlocked` runs after a successful InitVault/Unlock.
 */
export function showLock({ first, path, overlay, onUnlocked }) {
  const screen = el(`
    <div class="lock-screen${overlay ? ' overlay' : ''}">
      <form class="lock-card" autocomplete="off">
        <div class="lock-head"><div class="mark big">&gt;_</div><h1>Quorvel 安全终端</h1></div>
        <p class="lock-msg">${first ? '首次使用：设置主密码。所有主机、私钥、密码都用它加密保存在本机，忘记无法找回。' : '输入主密码解锁'}</p>
        <label class="field"><span class="lbl">主密码</span><input class="inp" type="password" name="p1" autocomplete="off"></label>
        ${first ? '<label class="field"><span class="lbl">再输一次</span><input class="inp" type="password" name="p2" autocomplete="off"></label>' : ''}
        <button type="submit" class="btn primary block">${first ? '创建并进入' : '解锁'}</button>
        <div class="lock-err"></div>
        <div class="lock-path">数据文件：<span class="mono">${escapeHtml(path)}</span></div>
      </form>
    </div>`);
  const form = screen.querySelector('form');
  const p1 = form.querySelector('[name=p1]');
  const p2 = form.querySelector('[name=p2]');
  const btn = form.querySelector('button');
  const errLine = form.querySelector('.lock-err');
  const label = btn.textContent;
  let busy = false;

  async function submit() {
    if (busy) return;
    const pw = p1.value;
    errLine.textContent = '';
    btn.disabled = true;
    btn.textContent = '正在解密…';
    busy = true;
    try {
      if (first) {
        if (pw !== p2.value) throw new Error('两次输入不一致');
        await call('InitVault', pw);
      } else {
        await call('Unlock', pw);
      }
    } catch (e) {
      errLine.textContent = errorText(e);
      btn.disabled = false;
      btn.textContent = label;
      busy = false;
      p1.focus();
      p1.select();
      return;
    }
    screen.remove();
    if (card === screen) card = null;
    document.removeEventListener('keydown', onKey, true);
    S.locked = false;
    S.lastAct = Date.now();
    document.getElementById('app')?.removeAttribute('inert');
    document.body.classList.remove('locked');
    onUnlocked?.();
  }

  // Enter anywhere on the lock screen submits, whatever has the focus.
  function onKey(e) {
    if (e.key === 'Enter' && !e.isComposing && card === screen) {
      e.preventDefault();
      e.stopPropagation();
      submit();
    }
  }
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    submit();
  });
  document.addEventListener('keydown', onKey, true);

  card?.remove();
  card = screen;
  if (overlay) document.body.appendChild(screen);
  else {
    const app = document.getElementById('app');
    app.replaceChildren(screen);
  }
  setTimeout(() => p1.focus(), 50);
  return screen;
}

/** Locks the vault and covers the page; tabs, sessions and transfers underneath carry on. */
export async function lockNow() {
  if (S.locked || locking) return;
  locking = true;
  try {
    try {
      await call('Lock');
    } catch {
      /* Lock has no error of its own; a dropped bridge still gets the cover below */
    }
    S.locked = true;
    closeMenu();
    removeAllDialogs();
    // Nothing beneath the cover may take keys or focus while locked.
    const app = document.getElementById('app');
    app?.setAttribute('inert', '');
    // Dialogs that open while locked (a connection that was under way asks for a password or a
    // host key) wait beneath the cover until the unlock.
    document.body.classList.add('locked');
    document.activeElement?.blur?.();
    let path = '';
    try {
      path = (await call('Status'))?.path ?? '';
    } catch {
      /* the card shows without the path */
    }
    showLock({
      first: false,
      path,
      overlay: true,
      onUnlocked: async () => {
        try {
          await loadLists();
        } catch {
          /* the lists stay as they were */
        }
        renderTree();
      },
    });
  } finally {
    locking = false;
  }
}

const IDLE_CHECK_MS = 15000;

/** Activity tracking and the idle check; terminal output is not activity. */
export function startIdleLock() {
  const touch = () => {
    S.lastAct = Date.now();
  };
  for (const ev of ['mousedown', 'mousemove', 'keydown', 'wheel']) {
    document.addEventListener(ev, touch, { capture: true, passive: true });
  }
  setInterval(() => {
    const minutes = Number(S.settings?.autoLockMin) || 0;
    if (!S.locked && minutes > 0 && Date.now() - S.lastAct > minutes * 60000) lockNow();
  }, IDLE_CHECK_MS);
}
