// The credential manager (list, copy public key, export, delete, generate) and the credential
// editor (password, or a private key pasted or read from a file).
import { call } from './bridge.js';
import { S } from './state.js';
import {
  confirmDialog,
  copyToClipboard,
  el,
  errorText,
  escapeHtml,
  loadLists,
  openDialog,
  promptDialog,
  showToast,
  utcDate,
} from './page.js';
import { renderTree } from './hosts.js';

export async function showCreds() {
  const body = el('<div class="creds"></div>');

  const rebuild = async () => {
    let list;
    try {
      list = (await call('ListCreds')) ?? [];
    } catch (e) {
      showToast(errorText(e), 'err');
      return;
    }
    S.creds = list;
    if (!list.length) {
      body.innerHTML = '<div class="empty dim">还没有凭据。<br><br>推荐点「生成 ED25519 密钥」，再连上服务器用「装公钥」一键装好。</div>';
      return;
    }
    const table = el(`<table class="grid"><thead><tr><th>名称</th><th>类型</th><th>指纹</th><th>使用</th><th></th></tr></thead><tbody></tbody></table>`);
    const tbody = table.querySelector('tbody');
    for (const c of list) {
      const isKey = c.kind === 'key';
      const tr = el(`<table><tbody><tr>
          <td><b>${escapeHtml(c.name)}</b>${c.hasPass ? ' <span class="tag">有保护密码</span>' : ''}</td>
          <td>${isKey ? `<span class="tag accent">${escapeHtml(c.keyType)}</span>` : '<span class="tag">密码</span>'}</td>
          <td class="mono finger">${escapeHtml(c.finger || '-')}</td>
          <td>${escapeHtml(c.usedBy ?? 0)} 台</td>
          <td class="acts">${isKey ? '<button type="button" class="btn sm" data-a="pub">复制公钥</button><button type="button" class="btn sm" data-a="export">导出私钥</button>' : ''}<button type="button" class="btn sm" data-a="edit">编辑</button><button type="button" class="btn sm danger" data-a="del">删除</button></td>
        </tr></tbody></table>`).querySelector('tr');
      tr.addEventListener('click', (e) => {
        const a = e.target.closest('button[data-a]')?.dataset.a;
        if (a) credAction(a, c, rebuild);
      });
      tbody.appendChild(tr);
    }
    body.replaceChildren(table);
  };
  await rebuild();

  await openDialog({
    title: '凭据管理',
    wide: true,
    body,
    buttons: [
      {
        text: '生成 ED25519 密钥',
        left: true,
        onClick: async () => {
          const name = await promptDialog('生成密钥', '名称', `quorvel-${utcDate()}`);
          if (!name) return false;
          const c = await call('GenerateKey', name);
          showToast(`已生成 ${c?.finger ?? ''}`);
          await rebuild();
          return false;
        },
      },
      {
        text: '导入私钥 / 添加密码',
        left: true,
        onClick: async () => {
          if (await editCred(null)) await rebuild();
          return false;
        },
      },
      { text: '关闭', value: undefined },
    ],
  });
  // However it was closed (even by locking, which never gets here), the lists are fresh again.
  try {
    await loadLists();
  } catch {
    /* the tree keeps the lists it had */
  }
  renderTree();
}

async function credAction(a, c, rebuild) {
  if (a === 'pub') {
    await copyToClipboard(c.publicKey ?? '');
    showToast('公钥已复制，可粘贴到服务器 ~/.ssh/authorized_keys');
  } else if (a === 'export') {
    const pw = await promptDialog('导出私钥', '再次输入主密码确认', '', {
      type: 'password',
      hint: '私钥文件拿到的人就能登录对应服务器，请只存在你自己的电脑上。',
    });
    if (!pw) return;
    try {
      const path = await call('ExportPrivateKey', c.id, pw);
      if (path) showToast(`已导出到 ${path}`);
    } catch (e) {
      showToast(errorText(e), 'err');
    }
  } else if (a === 'edit') {
    if (await editCred(c)) await rebuild();
  } else if (a === 'del') {
    const extra = c.kind === 'key' ? '<br><span class="dim">删除前确认已导出备份，否则这把私钥就没了。</span>' : '';
    if (!(await confirmDialog('删除凭据', `删除 <b>${escapeHtml(c.name)}</b>？${extra}`, '删除', true))) return;
    try {
      await call('DeleteCred', c.id);
    } catch (e) {
      showToast(errorText(e), 'err');
    }
    await rebuild();
  }
}

const KEY_OUTLINE = '-----BEGIN OPENSSH PRIVATE KEY-----\n...\n-----END OPENSSH PRIVATE KEY-----';

/** Edits a credential (none: a new one); resolves to the saved CredView, or undefined. */
export async function editCred(cred) {
  const isNew = !cred;
  let kind = cred?.kind === 'password' ? 'password' : 'key';
  const body = el(`<div class="form cred-form">
      <label class="field"><span class="lbl">名称 <i class="req">*</i>（随便起个好记的名字，不是私钥内容）</span><input class="inp" name="name" placeholder="如：43-root、站群通用密钥"></label>
      <div class="field"><span class="lbl">类型</span><div class="switch"><button type="button" data-k="key">SSH 私钥</button><button type="button" data-k="password">密码</button></div></div>
      <div class="part-key">
        <label class="field"><span class="lbl">私钥${isNew ? ' <i class="req">*</i>' : ''}</span><textarea class="inp mono" name="privateKey" rows="9" spellcheck="false"></textarea></label>
        <div class="row-note"><button type="button" class="btn sm" data-a="file">从文件导入…</button><span class="small dim">支持 OpenSSH / PEM 格式（宝塔下载的就是）。PuTTY .ppk 需先导出为 OpenSSH。</span></div>
        <label class="field"><span class="lbl">私钥保护密码 passphrase（没有就留空）</span><input class="inp" type="password" name="passphrase" autocomplete="off"></label>
      </div>
      <div class="part-pass">
        <label class="field"><span class="lbl">密码${isNew ? ' <i class="req">*</i>' : ''}</span><input class="inp" type="password" name="password" autocomplete="off"></label>
      </div>
      <div class="small dim">保存在本机加密保险库中（AES-256-GCM），不会上传到任何地方。</div>
    </div>`);
  const f = (n) => body.querySelector(`[name=${n}]`);
  f('name').value = cred?.name ?? '';
  f('privateKey').placeholder = isNew ? KEY_OUTLINE : '留空 = 不修改';
  if (!isNew) f('password').placeholder = '留空 = 不修改';
  const showKind = () => {
    body.querySelectorAll('.switch button').forEach((b) => b.classList.toggle('on', b.dataset.k === kind));
    body.querySelector('.part-key').hidden = kind !== 'key';
    body.querySelector('.part-pass').hidden = kind !== 'password';
  };
  body.querySelector('.switch').addEventListener('click', (e) => {
    const k = e.target.closest('button[data-k]')?.dataset.k;
    if (k) {
      kind = k;
      showKind();
    }
  });
  showKind();
  body.querySelector('[data-a=file]').addEventListener('click', async () => {
    try {
      const text = await call('PickKeyFile');
      if (!text) return;
      f('privateKey').value = text;
      if (!f('name').value) f('name').value = `key-${utcDate()}`;
    } catch (e) {
      showToast(errorText(e), 'err');
    }
  });

  return openDialog({
    title: isNew ? '新建凭据' : '编辑凭据',
    body,
    buttons: [
      { text: '取消', value: undefined },
      {
        text: '保存',
        cls: 'primary',
        onClick: async () => {
          const saved = await call('SaveCred', {
            id: cred?.id ?? '',
            name: f('name').value,
            kind,
            privateKey: f('privateKey').value,
            passphrase: f('passphrase').value,
            password: f('password').value,
          });
          showToast(`凭据已保存${saved?.finger ? `：${saved.finger}` : ''}`);
          try {
            await loadLists();
          } catch {
            /* the caller reloads what it shows */
          }
          return saved ?? undefined;
        },
      },
    ],
  });
}
