// The host tree in the side bar, the welcome view, the host editor with its connection test, and
// the group operations.
import { call } from './bridge.js';
import { S, prefs } from './state.js';
import {
  confirmDialog,
  copyToClipboard,
  el,
  errorText,
  escapeHtml,
  loadLists,
  openDialog,
  promptDialog,
  showMenu,
  showToast,
} from './page.js';
import { layoutEl } from './layout.js';
import { confirmHostKey, openTab } from './tabs.js';
import { editCred } from './creds.js';
import { recentHosts, treeGroups } from './hostlist.js';


export function renderTree() {
  const tree = layoutEl.tree;
  if (!tree) return;
  const liveIds = new Set(S.tabs.filter((t) => t.status === 'live').map((t) => t.hostId));
  if (!S.hosts.length) {
    tree.innerHTML = '<div class="empty dim">还没有主机<br><br>点上面的 ＋ 新建</div>';
    renderWelcome();
    return;
  }
  const frag = document.createDocumentFragment();
  for (const g of treeGroups(S.hosts, S.groups, S.filter)) {
    const closed = !S.filter && S.closedGroups.has(g.label);
    const grp = el(`<div class="grp${closed ? ' closed' : ''}">
        <div class="grp-head"><span class="caret">▼</span><span class="grp-label ellipsis">${escapeHtml(g.label)}</span><span class="grp-count dim">${g.hosts.length}</span></div>
        <div class="grp-body"></div></div>`);
    const head = grp.querySelector('.grp-head');
    head.addEventListener('click', () => {
      if (S.closedGroups.has(g.label)) S.closedGroups.delete(g.label);
      else S.closedGroups.add(g.label);
      prefs.set('closedGroups', JSON.stringify([...S.closedGroups]));
      // Toggled in place so that the caret turns; while filtering every group stays open.
      if (!S.filter) grp.classList.toggle('closed', S.closedGroups.has(g.label));
    });
    head.addEventListener('contextmenu', (e) => {
      e.preventDefault();
      showMenu(e.clientX, e.clientY, [
        { text: '在此分组新建主机', fn: () => editHost(null, g.name) },
        g.name && { text: '重命名分组', fn: () => renameGroup(g.name) },
        g.name && { text: '删除分组', danger: true, fn: () => deleteGroup(g.name) },
      ]);
    });
    const body = grp.querySelector('.grp-body');
    for (const h of g.hosts) {
      const row = el(`<div class="host" title="${escapeHtml(h.note)}">
          <span class="hdot${liveIds.has(h.id) ? ' live' : ''}"></span>
          <div class="host-text"><div class="host-name ellipsis">${escapeHtml(h.name)}</div>
          <div class="host-addr mono dim ellipsis">${escapeHtml(h.user)}@${escapeHtml(h.addr)}${Number(h.port) !== 22 ? `:${escapeHtml(h.port)}` : ''}</div></div></div>`);
      row.addEventListener('dblclick', () => openTab(h.id));
      row.addEventListener('contextmenu', (e) => {
        e.preventDefault();
        showMenu(e.clientX, e.clientY, [
          { text: '连接', key: '双击', fn: () => openTab(h.id) },
          { text: '编辑', fn: () => editHost(h) },
          { text: '复制一份', fn: () => editHost({ ...h, id: '', name: `${h.name} 副本` }) },
          {
            text: '复制 ssh 命令',
            fn: async () => {
              await copyToClipboard(`ssh -p ${h.port} ${h.user}@${h.addr}`);
              showToast('已复制');
            },
          },
          '-',
          { text: '删除', danger: true, fn: () => deleteHost(h) },
        ]);
      });
      body.appendChild(row);
    }
    frag.appendChild(grp);
  }
  tree.replaceChildren(frag);
  renderWelcome();
}

async function deleteHost(h) {
  if (!(await confirmDialog('删除主机', `确定删除 <b>${escapeHtml(h.name)}</b>？`, '删除', true))) return;
  try {
    await call('DeleteHost', h.id);
    await loadLists();
  } catch (e) {
    showToast(errorText(e), 'err');
  }
  renderTree();
}

// Group changes save each host one after the other, then the group list. A failure stops there
// and is shown; what was saved before it stays saved.
async function renameGroup(old) {
  const name = await promptDialog('重命名分组', '新名称', old);
  if (!name || name === old) return;
  try {
    for (const h of S.hosts.filter((x) => x.group === old)) await call('SaveHost', { ...h, group: name });
    await call('SaveGroups', S.groups.map((g) => (g === old ? name : g)));
  } catch (e) {
    showToast(errorText(e), 'err');
  }
  await reload();
}

async function deleteGroup(name) {
  const n = S.hosts.filter((h) => h.group === name).length;
  const msg = n
    ? `分组 <b>${escapeHtml(name)}</b> 里有 ${n} 台主机，删除后它们变为「未分组」（主机不会删除）。`
    : `删除分组 <b>${escapeHtml(name)}</b>？`;
  if (!(await confirmDialog('删除分组', msg, '删除', true))) return;
  try {
    for (const h of S.hosts.filter((x) => x.group === name)) await call('SaveHost', { ...h, group: '' });
    await call('SaveGroups', S.groups.filter((g) => g !== name));
  } catch (e) {
    showToast(errorText(e), 'err');
  }
  await reload();
}

async function reload() {
  try {
    await loadLists();
  } catch (e) {
    showToast(errorText(e), 'err');
  }
  renderTree();
}

// ---------------------------------------------------------------------------------------------
// Welcome view

export function renderWelcome() {
  const w = layoutEl.welcome;
  if (!w) return;
  let inner;
  if (S.hosts.length) {
    const cards = recentHosts(S.hosts)
      .map((h) => {
        const tags = [];
        if (h.group) tags.push(`<span class="tag">${escapeHtml(h.group)}</span>`);
        if (h.credId) {
          const c = S.creds.find((x) => x.id === h.credId);
          tags.push(`<span class="tag accent">${escapeHtml(c ? c.name : '凭据')}</span>`);
        } else tags.push('<span class="tag">询问密码</span>');
        if (h.encoding === 'gbk') tags.push('<span class="tag">GBK</span>');
        return `<div class="card" data-id="${escapeHtml(h.id)}"><div class="card-name ellipsis">${escapeHtml(h.name)}</div><div class="card-addr mono dim ellipsis">${escapeHtml(h.user)}@${escapeHtml(h.addr)}:${escapeHtml(h.port)}</div><div class="tags">${tags.join('')}</div></div>`;
      })
      .join('');
    inner = `<div class="cards">${cards}</div>`;
  } else {
    inner = `<div class="alert ok first-steps">第一步：到左下角「凭据」导入私钥（或直接生成一对 ED25519），第二步：点左上角 ＋ 新建主机，选这个凭据。</div><button type="button" class="btn primary new-host">＋ 新建主机</button>`;
  }
  w.innerHTML = `<h2>连接到服务器</h2><p class="muted">双击左侧主机，或点下面的卡片打开终端 + SFTP。</p>${inner}`;
  w.querySelectorAll('.card').forEach((c) => c.addEventListener('click', () => openTab(c.dataset.id)));
  w.querySelector('.new-host')?.addEventListener('click', () => editHost(null));
}

// ---------------------------------------------------------------------------------------------
// Host editor

const credOption = (c) =>
  c.kind === 'key'
    ? `🔑 ${c.name} · ${String(c.keyType ?? '').replace(/^ssh-/, '')}`
    : `🔒 ${c.name} · 密码`;

/** Opens the host editor; `host` null for a new host; `presetGroup` (may be "") for "在此分组新建主机". */
export async function editHost(host, presetGroup) {
  const rec = {
    name: '',
    group: presetGroup !== undefined ? presetGroup : (S.groups[0] ?? ''),
    addr: '',
    port: 22,
    user: 'root',
    credId: S.creds[0]?.id ?? '',
    encoding: 'utf-8',
    note: '',
    ...(host ?? {}),
  };
  const isNew = !rec.id;
  const body = el(`<div class="form host-form">
      <div class="row2">
        <label class="field"><span class="lbl">名称</span><input class="inp" name="name" placeholder="留空则用 IP"></label>
        <label class="field"><span class="lbl">分组</span><input class="inp" name="group" list="qv-groups" placeholder="如：站群 / 内网"><datalist id="qv-groups">${S.groups
          .map((g) => `<option value="${escapeHtml(g)}"></option>`)
          .join('')}</datalist></label>
      </div>
      <div class="row2">
        <label class="field"><span class="lbl">IP / 域名 <i class="req">*</i></span><input class="inp mono" name="addr" placeholder="192.168.1.10" spellcheck="false"></label>
        <label class="field port"><span class="lbl">端口 <i class="req">*</i></span><input class="inp mono" name="port" type="number" min="1" max="65535"></label>
      </div>
      <div class="row2">
        <label class="field"><span class="lbl">用户名 <i class="req">*</i></span><input class="inp mono" name="user" spellcheck="false"></label>
        <label class="field"><span class="lbl">认证</span><select class="sel" name="credId"><option value="">每次连接时询问密码（不保存）</option>${S.creds
          .map((c) => `<option value="${escapeHtml(c.id)}">${escapeHtml(credOption(c))}</option>`)
          .join('')}</select></label>
      </div>
      <div class="row-note"><span class="small dim">凭据在左下角「凭据」里统一管理，多台主机可以共用一把密钥。</span><button type="button" class="btn sm" data-a="newcred">＋ 新凭据</button></div>
      <div class="row2">
        <label class="field"><span class="lbl">终端编码</span><select class="sel" name="encoding"><option value="utf-8">UTF-8（默认）</option><option value="gbk">GBK / GB18030（老系统、杰奇 TXT）</option></select></label>
        <label class="field"><span class="lbl">备注</span><input class="inp" name="note" placeholder="用途 / 负责人"></label>
      </div>
      <div class="test-result"></div>
    </div>`);
  const f = (n) => body.querySelector(`[name=${n}]`);
  for (const k of ['name', 'group', 'addr', 'port', 'user', 'credId', 'encoding', 'note']) f(k).value = rec[k] ?? '';
  const result = body.querySelector('.test-result');

  body.querySelector('[data-a=newcred]').addEventListener('click', async () => {
    const c = await editCred(null);
    if (!c) return;
    try {
      await loadLists();
    } catch {
      /* the option below is enough to pick it */
    }
    const opt = document.createElement('option');
    opt.value = c.id;
    opt.textContent = `${c.kind === 'key' ? '🔑 ' : '🔒 '}${c.name}`;
    f('credId').appendChild(opt);
    f('credId').value = c.id;
  });

  const edited = () => {
    const port = f('port').value.trim();
    return {
      ...rec,
      name: f('name').value,
      group: f('group').value,
      note: f('note').value,
      addr: f('addr').value.trim(),
      user: f('user').value.trim(),
      port: port === '' ? 22 : Number(port),
      credId: f('credId').value,
      encoding: f('encoding').value,
    };
  };

  const save = async () => {
    const saved = await call('SaveHost', edited());
    const g = f('group').value;
    if (g && !S.groups.includes(g)) await call('SaveGroups', [...S.groups, g]);
    await loadLists();
    renderTree();
    return saved;
  };

  const showResult = (text, ok) => {
    result.className = `test-result alert ${ok ? 'ok' : 'danger'}`;
    result.textContent = text;
  };

  const test = async () => {
    const h = edited();
    let pw = '';
    if (!h.credId) {
      pw = await promptDialog('测试连接', `输入 ${h.user}@${h.addr} 的密码`, '', { type: 'password' });
      if (pw === undefined) return false;
    }
    showResult('正在连接…', true);
    try {
      showResult(String((await call('TestConnect', h, pw)) ?? ''), true);
    } catch (e) {
      const text = errorText(e);
      if (!text.startsWith('HOSTKEY_')) {
        showResult(text, false);
        return false;
      }
      let trusted = false;
      try {
        trusted = await confirmHostKey(text);
      } catch (e2) {
        showToast(errorText(e2), 'err');
        return false;
      }
      if (!trusted) {
        showResult('已取消：未信任服务器指纹', false);
        return false;
      }
      try {
        showResult(String((await call('TestConnect', h, pw)) ?? ''), true);
      } catch (e3) {
        showResult(errorText(e3), false);
      }
    }
    return false;
  };

  const r = await openDialog({
    title: isNew ? '新建主机' : `编辑主机：${rec.name}`,
    body,
    buttons: [
      { text: '测试连接', left: true, onClick: test },
      { text: '取消', value: undefined },
      {
        text: '保存',
        onClick: async () => {
          await save();
          showToast('已保存');
          return null;
        },
      },
      {
        text: '保存并连接',
        cls: 'primary',
        onClick: async () => ({ connect: (await save())?.id }),
      },
    ],
    enterBtn: 3,
  });
  if (r?.connect) openTab(r.connect);
}
