// The trusted host keys, the operation log and the settings dialogs.
import { call } from './bridge.js';
import { S } from './state.js';
import { confirmDialog, el, errorText, escapeHtml, formatTime, openDialog, showToast } from './page.js';
import { applySettingsToTabs } from './tabs.js';

async function openFailed(e) {
  showToast(errorText(e), 'err');
}

// ---------------------------------------------------------------------------------------------
// Trusted host keys

export async function showKnownHosts() {
  const body = el('<div></div>');
  const build = async () => {
    const list = (await call('ListKnownHosts')) ?? [];
    const intro = '<p class="small dim">首次连接时记录的服务器指纹。指纹变化时会拦截连接并警告。服务器重装后可在这里删掉旧记录。</p>';
    if (!list.length) {
      body.innerHTML = `${intro}<div class="empty dim">暂无记录</div>`;
      return;
    }
    const table = el(`<table class="grid"><thead><tr><th>服务器</th><th>类型</th><th>指纹</th><th>记录时间</th><th></th></tr></thead><tbody></tbody></table>`);
    for (const k of list) {
      const tr = el(`<table><tbody><tr><td class="mono">${escapeHtml(k.hostPort)}</td><td>${escapeHtml(k.keyType)}</td><td class="mono finger">${escapeHtml(k.finger)}</td><td class="nowrap">${escapeHtml(formatTime(k.added))}</td><td class="acts"><button type="button" class="btn sm danger">删除</button></td></tr></tbody></table>`).querySelector('tr');
      tr.querySelector('button').addEventListener('click', async () => {
        if (!(await confirmDialog('删除指纹', `删除 ${escapeHtml(k.hostPort)} 的指纹记录？下次连接会重新询问。`, '删除', true))) return;
        try {
          await call('DeleteKnownHost', k.hostPort);
        } catch (e) {
          showToast(errorText(e), 'err');
        }
        try {
          await build();
        } catch (e) {
          showToast(errorText(e), 'err');
        }
      });
      table.querySelector('tbody').appendChild(tr);
    }
    body.innerHTML = intro;
    body.appendChild(table);
  };
  try {
    await build();
  } catch (e) {
    return openFailed(e);
  }
  await openDialog({ title: '服务器指纹', wide: true, body });
}

// ---------------------------------------------------------------------------------------------
// Operation log

const LOG_LIMIT = 1000;
const LOG_SEARCH_WAIT_MS = 250;

export async function showLogs() {
  const body = el(`<div class="logs">
      <div class="log-search"><input class="inp" type="text" placeholder="搜索 主机 / IP / 动作 / 内容" spellcheck="false"></div>
      <div class="log-list"></div>
    </div>`);
  const input = body.querySelector('input');
  const box = body.querySelector('.log-list');
  let seq = 0;
  const load = async () => {
    const my = ++seq;
    const list = (await call('ListLogs', input.value.trim(), LOG_LIMIT)) ?? [];
    if (my !== seq) return; // a later search already answered or is on its way
    if (!list.length) {
      box.innerHTML = '<div class="empty dim">暂无日志</div>';
      return;
    }
    const rows = list
      .map(
        (x) =>
          `<tr><td class="mono nowrap">${escapeHtml(formatTime(x.time))}</td><td>${escapeHtml(x.host ?? '')}<div class="small dim mono">${escapeHtml(x.addr ?? '')}</div></td><td><span class="tag ${x.ok ? 'ok' : 'bad'}">${escapeHtml(x.action)}</span></td><td class="break">${escapeHtml(x.detail)}</td></tr>`
      )
      .join('');
    box.innerHTML = `<table class="grid"><colgroup><col style="width:150px"><col><col><col></colgroup><thead><tr><th>时间</th><th>主机</th><th>动作</th><th>详情</th></tr></thead><tbody>${rows}</tbody></table>`;
  };
  try {
    await load();
  } catch (e) {
    return openFailed(e);
  }
  let timer = 0;
  input.addEventListener('input', () => {
    clearTimeout(timer);
    timer = setTimeout(() => load().catch(() => {}), LOG_SEARCH_WAIT_MS);
  });
  await openDialog({
    title: '操作日志',
    wide: 'x',
    body,
    buttons: [
      {
        text: '清空日志',
        cls: 'danger',
        left: true,
        onClick: async () => {
          if (await confirmDialog('清空日志', '清空全部日志？', '清空', true)) {
            await call('ClearLogs');
            await load();
          }
          return false;
        },
      },
      { text: '关闭', value: undefined },
    ],
  });
  clearTimeout(timer);
}

// ---------------------------------------------------------------------------------------------
// Settings

/** A number box's value as sent: as typed, 0 when empty or unreadable. */
export function numberField(text) {
  const n = Number(String(text).trim());
  return String(text).trim() !== '' && Number.isFinite(n) ? Math.trunc(n) : 0;
}

export async function showSettings() {
  let st;
  let status;
  try {
    st = (await call('GetSettings')) ?? {};
    status = (await call('Status')) ?? {};
  } catch (e) {
    return openFailed(e);
  }
  const body = el(`<div class="form settings">
      <div class="sec-title">安全</div>
      <div class="row2">
        <label class="field"><span class="lbl">空闲自动锁定（分钟，0=不锁）</span><input class="inp" type="number" min="0" name="autoLockMin"></label>
        <label class="field"><span class="lbl">保活间隔（秒，0=关闭）</span><input class="inp" type="number" min="0" name="keepAliveSec"></label>
      </div>
      <label class="check"><input type="checkbox" name="confirmClose"> 关闭已连接的标签前确认</label>
      <div class="sec-title line">终端</div>
      <div class="row2">
        <label class="field"><span class="lbl">字号</span><input class="inp" type="number" min="9" max="32" name="fontSize"></label>
        <label class="field"><span class="lbl">回滚行数</span><input class="inp" type="number" min="1000" max="100000" step="1000" name="scrollback"></label>
      </div>
      <label class="field"><span class="lbl">字体</span><input class="inp mono" type="text" name="fontFamily" spellcheck="false"></label>
      <label class="check"><input type="checkbox" name="copyOnSelect"> 选中即复制</label>
      <label class="check"><input type="checkbox" name="rightPaste"> 右键粘贴（有选中内容时弹菜单）</label>
      <div class="sec-title line">主密码</div>
      <div class="row2">
        <label class="field"><span class="lbl">当前主密码</span><input class="inp" type="password" name="oldPw" autocomplete="off"></label>
        <label class="field"><span class="lbl">新主密码（≥8 位）</span><input class="inp" type="password" name="newPw" autocomplete="off"></label>
      </div>
      <div><button type="button" class="btn" data-a="master">修改主密码</button></div>
      <div class="sec-title line">关于</div>
      <dl class="kv">
        <dt>版本</dt><dd class="ver"></dd>
        <dt>数据文件</dt><dd class="mono break path"></dd>
        <dt>备份</dt><dd class="small dim">直接复制 vault.dat 即可（已加密，需主密码才能打开）。同目录 vault.dat.bak 为上一次保存的版本。</dd>
      </dl>
    </div>`);
  const f = (n) => body.querySelector(`[name=${n}]`);
  for (const k of ['autoLockMin', 'keepAliveSec', 'fontSize', 'scrollback', 'fontFamily']) f(k).value = st[k] ?? '';
  for (const k of ['confirmClose', 'copyOnSelect', 'rightPaste']) f(k).checked = !!st[k];
  body.querySelector('.ver').textContent = `Quorvel ${status.version ?? ''}`;
  body.querySelector('.path').textContent = status.path ?? '';

  const masterBtn = body.querySelector('[data-a=master]');
  masterBtn.addEventListener('click', async () => {
    masterBtn.disabled = true;
    try {
      await call('ChangeMaster', f('oldPw').value, f('newPw').value);
      f('oldPw').value = '';
      f('newPw').value = '';
      showToast('主密码已修改');
    } catch (e) {
      showToast(errorText(e), 'err');
    } finally {
      masterBtn.disabled = false;
    }
  });

  await openDialog({
    title: '设置',
    body,
    buttons: [
      { text: '取消', value: undefined },
      {
        text: '保存',
        cls: 'primary',
        onClick: async () => {
          const rec = {
            ...st,
            autoLockMin: numberField(f('autoLockMin').value),
            keepAliveSec: numberField(f('keepAliveSec').value),
            fontSize: numberField(f('fontSize').value),
            scrollback: numberField(f('scrollback').value),
            fontFamily: f('fontFamily').value,
            confirmClose: f('confirmClose').checked,
            copyOnSelect: f('copyOnSelect').checked,
            rightPaste: f('rightPaste').checked,
          };
          await call('SaveSettings', rec);
          S.settings = (await call('GetSettings')) ?? rec;
          applySettingsToTabs();
          showToast('设置已保存');
        },
      },
    ],
  });
}
