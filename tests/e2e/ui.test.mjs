// The page end to end: the built program in browser mode, a real sshd, headless Chromium.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { App, bridgeTap, launchBrowser, shot } from './app.mjs';
import { Sshd } from './sshd.mjs';

const MASTER = 'e2e-master-9';
let app;
let sshd;
let ctx;
let page;
let tap;
let local; // local scratch folder for uploads and downloads

// ---- helpers -----------------------------------------------------------------------------------

async function until(fn, what, ms = 15000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const dlg = (title) => page.locator('.dlg', { has: page.locator('.dlg-title', { hasText: title }) }).last();
const exact = (t) => new RegExp(`^${t.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`);
const toast = (kind, text) => page.locator(`.toast.${kind}`, { hasText: text instanceof RegExp ? text : exact(text) }).first();
const view = () => page.locator('.tabview:not([hidden])');
const termText = () => view().locator('.xterm-rows').innerText();
// The account's dot files (.ssh, shell history) come and go; the tests look at the others.
const rowNames = async () => (await view().locator('.flist tbody tr[data-i] .fname').allInnerTexts()).filter((n) => !n.startsWith('.'));
const row = (name) => view().locator('.flist tbody tr[data-i]', { has: page.locator('.fname', { hasText: exact(name) }) });

async function typeInTerminal(s) {
  await view().locator('.xterm-helper-textarea').focus();
  await page.keyboard.type(s);
}

async function waitTerm(re, what) {
  return until(async () => re.test(await termText()), what);
}

async function waitGone(locator, what) {
  return until(async () => (await locator.count()) === 0, what);
}

// ---- fixture -----------------------------------------------------------------------------------

before(async () => {
  sshd = await new Sshd().start();
  app = await new App().start();
  local = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-e2e-local-'));
  ctx = await launchBrowser();
  page = await ctx.newPage();
  tap = await bridgeTap(page);
  await page.goto(app.url);
});

after(async () => {
  await ctx?.close();
  await app?.dispose();
  await sshd?.dispose();
  if (local) fs.rmSync(local, { recursive: true, force: true });
});

// ---- scenarios ---------------------------------------------------------------------------------

describe('the page against the real program', () => {
  test('first use: mismatch and short passwords are refused, then the vault is created', async () => {
    await page.waitForSelector('.lock-card');
    assert.match(await page.locator('.lock-path').innerText(), new RegExp(app.home.replace(/[/.]/g, '\\$&')));
    assert.equal(new URL(page.url()).hash, '', 'the token leaves the visible address');
    await shot(page, 'lock-screen');

    await page.fill('[name=p1]', 'abcdefgh1');
    await page.fill('[name=p2]', 'abcdefgh2');
    await page.keyboard.press('Enter');
    await until(async () => (await page.locator('.lock-err').innerText()) === '两次输入不一致', 'mismatch line');
    assert.equal(tap.calls.filter((c) => c.op === 'InitVault').length, 0, 'nothing reaches the core');

    await page.fill('[name=p1]', 'short12');
    await page.fill('[name=p2]', 'short12');
    await page.click('.lock-card button');
    await until(async () => (await page.locator('.lock-err').innerText()) === '主密码至少 8 位', "the core's length sentence");
    const sel = await page.evaluate(() => {
      const a = document.activeElement;
      return [a?.name, a?.selectionStart, a?.selectionEnd];
    });
    assert.deepEqual(sel, ['p1', 0, 7], 'the first field is selected again');
    assert.equal(await page.locator('.lock-card button').innerText(), '创建并进入');

    await page.fill('[name=p1]', MASTER);
    await page.fill('[name=p2]', MASTER);
    await page.keyboard.press('Enter');
    await page.waitForSelector('.layout');
    await page.waitForSelector('.welcome .first-steps');
  });

  test('locking by button, a wrong master password shows the core sentence, then unlock', async () => {
    await page.click('.side-head [data-a=lock]');
    await page.waitForSelector('.lock-screen.overlay');
    await page.fill('[name=p1]', 'not-the-password');
    await page.keyboard.press('Enter');
    await until(async () => (await page.locator('.lock-err').innerText()) === '主密码错误', 'wrong password sentence', 30000);
    assert.equal(await page.locator('.lock-card button').innerText(), '解锁');
    assert.equal(await page.locator('.lock-card button').isEnabled(), true);
    await page.fill('[name=p1]', MASTER);
    await page.keyboard.press('Enter');
    await waitGone(page.locator('.lock-screen'), 'overlay removed');
  });

  test('a key credential and a host named with markup characters', async () => {
    await page.click('.foot-btn[data-a=creds]');
    await dlg('凭据管理').waitFor();
    await page.waitForSelector('.creds .empty');
    await page.click('.dlg-foot button:text("导入私钥 / 添加密码")');
    const ed = dlg('新建凭据');
    await ed.waitFor();
    await ed.locator('[name=name]').fill('e2e-key');
    await ed.locator('[name=privateKey]').fill(fs.readFileSync(sshd.clientKey, 'utf8'));
    await ed.locator('.dlg-foot button:text("保存")').click();
    const fp = execFileSync('ssh-keygen', ['-lf', `${sshd.clientKey}.pub`]).toString().split(' ')[1];
    await toast('ok', `凭据已保存：${fp}`).waitFor();
    await dlg('凭据管理').locator('td', { hasText: fp }).waitFor();
    await shot(page, 'credential-manager');
    await dlg('凭据管理').locator('.dlg-x').click();

    await page.click('.side-search [data-a=new]');
    const he = dlg('新建主机');
    await he.waitFor();
    await he.locator('[name=name]').fill('<i>web</i> & "co"');
    await he.locator('[name=addr]').fill('127.0.0.1');
    await he.locator('[name=port]').fill(String(sshd.port));
    await he.locator('[name=user]').fill(sshd.user);
    assert.match(await he.locator('[name=credId] option:checked').innerText(), /e2e-key · ed25519/);
    await shot(page, 'host-editor');
    await he.locator('.dlg-foot button:text-is("保存")').click();
    await toast('ok', '已保存').waitFor();
    const name = page.locator('.tree .host-name').first();
    await name.waitFor();
    assert.equal(await name.innerText(), '<i>web</i> & "co"');
    assert.equal(await page.locator('.tree .host-name i').count(), 0, 'no markup was interpreted');
    assert.equal(await page.locator('.welcome .card-name').innerText(), '<i>web</i> & "co"');
  });

  test('connect: the new host key is trusted, a command runs and its output shows', async () => {
    fs.mkdirSync(path.join(sshd.home, 'docs'), { recursive: true });
    fs.writeFileSync(path.join(sshd.home, 'file2.txt'), 'two\n');
    fs.writeFileSync(path.join(sshd.home, 'file10.txt'), 'ten'.repeat(1000));
    fs.writeFileSync(path.join(sshd.home, 'big.bin'), Buffer.alloc(300));
    execFileSync('chown', ['-R', `${sshd.user}:`, sshd.home]);

    await page.dblclick('.tree .host');
    const d = dlg('首次连接：确认服务器指纹');
    await d.waitFor();
    assert.match(await d.innerText(), new RegExp(`127\\.0\\.0\\.1:${sshd.port}`));
    assert.ok((await d.innerText()).includes(sshd.hostFinger), 'the offered fingerprint is shown');
    await d.locator('button:text("信任并继续")').click();
    await view().locator('.st-tag.ok').waitFor();
    await typeInTerminal('echo qv-$((6*7))\r');
    await waitTerm(/qv-42/, 'command output');
    await until(async () => (await rowNames()).includes('file2.txt'), 'home listing');
    assert.equal(await view().locator('.fpath').inputValue(), sshd.home);
    await shot(page, 'main-layout');
  });

  test('pasting three lines asks first with the count; one line does not ask', async () => {
    // Without a display the core has no clipboard; the page falls back to the engine's own.
    await ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(app.url).origin });
    const put = (t) => page.evaluate((x) => navigator.clipboard.writeText(x), t);
    await put('echo p1-$((1+0))\necho p2-$((1+1))\r\necho p3-$((1+2))\n');
    await view().locator('.xterm-helper-textarea').focus();
    await page.keyboard.press('Control+Shift+KeyV');
    const d = dlg('粘贴多行');
    await d.waitFor();
    assert.match(await d.innerText(), /将粘贴 3 行内容到终端，每行都会被执行。继续？/);
    await d.locator('button:text("粘贴")').click();
    await typeInTerminal('\r'); // bracketed paste waits for Enter
    await waitTerm(/p3-3/, 'pasted lines ran');

    await put('echo single-$((4+4))\n');
    await view().locator('.xterm-helper-textarea').focus();
    await page.keyboard.press('Control+KeyV');
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await page.locator('.dlg').count(), 0, 'one line pastes without asking');
    await typeInTerminal('\r');
    await waitTerm(/single-8/, 'single line ran');
  });

  test('file panel: order, selection, new folder, rename, delete confirmation', async () => {
    assert.deepEqual(await rowNames(), ['docs', 'big.bin', 'file2.txt', 'file10.txt']);
    await view().locator('th[data-s=size]').click();
    assert.deepEqual(await rowNames(), ['docs', 'file2.txt', 'big.bin', 'file10.txt']);
    await view().locator('th[data-s=size]').click();
    assert.deepEqual(await rowNames(), ['docs', 'file10.txt', 'big.bin', 'file2.txt'], 'descending keeps folders first');
    await view().locator('th[data-s=name]').click();

    await row('file2.txt').click();
    await row('file10.txt').click({ modifiers: ['Control'] });
    assert.equal(await view().locator('.selsum').innerText(), '已选 2 项 · 2.93 KB');
    await row('big.bin').click({ modifiers: ['Shift'] });
    assert.deepEqual(await view().locator('tr.picked .fname').allInnerTexts(), ['big.bin', 'file2.txt', 'file10.txt'], 'shift ranges from the ctrl-clicked row');
    assert.equal(await view().locator('.selsum').innerText(), '已选 3 项 · 3.23 KB');

    await view().locator('[data-a=mkdir]').click();
    await dlg('新建文件夹').locator('input').fill('newdir');
    await page.keyboard.press('Enter');
    await until(async () => (await rowNames()).includes('newdir'), 'new folder listed');
    assert.ok(fs.statSync(path.join(sshd.home, 'newdir')).isDirectory());

    await row('newdir').click();
    await view().locator('.flist').focus();
    await page.keyboard.press('F2');
    const rn = dlg('重命名');
    await rn.waitFor();
    assert.equal(await rn.locator('input').inputValue(), 'newdir');
    await rn.locator('input').fill('renamed');
    await page.keyboard.press('Enter');
    await until(async () => (await rowNames()).includes('renamed'), 'renamed listed');
    assert.ok(!fs.existsSync(path.join(sshd.home, 'newdir')));

    await row('renamed').click();
    await view().locator('.flist').focus();
    await page.keyboard.press('Delete');
    const del = dlg('删除');
    await del.waitFor();
    assert.match(await del.innerText(), /将永久删除以下 1 项（含 1 个目录，会连同里面所有内容一起删），不可恢复：/);
    await del.locator('button:text("永久删除")').click();
    await toast('ok', '已删除 1 项').waitFor();
    await until(async () => !(await rowNames()).includes('renamed'), 'deleted folder gone');
    assert.ok(!fs.existsSync(path.join(sshd.home, 'renamed')));
  });

  test('file panel: edit a remote file and save it', async () => {
    await row('file2.txt').dblclick();
    const ed = dlg('编辑文件');
    await ed.waitFor();
    const ta = ed.locator('textarea');
    assert.equal(await ta.inputValue(), 'two\n');
    await ta.focus();
    await page.keyboard.press('Control+End');
    await page.keyboard.type('三\tend');
    await page.keyboard.press('Control+s');
    await toast('ok', `已保存 ${sshd.home}/file2.txt`).waitFor();
    assert.equal(fs.readFileSync(path.join(sshd.home, 'file2.txt'), 'utf8'), 'two\n三\tend');
    await page.keyboard.type('x');
    await ed.locator('.dlg-foot button:text-is("关闭")').click();
    const ask = dlg('未保存');
    await ask.waitFor();
    assert.match(await ask.innerText(), /内容已修改，放弃修改？/);
    await ask.locator('button:text("放弃")').click();
    await waitGone(page.locator('.dlg'), 'editor closed');
  });

  test('upload and download with progress and their toasts; a cancelled upload', async () => {
    const seen = await page.evaluateHandle(() => {
      const s = new Set();
      new MutationObserver(() => document.querySelectorAll('.xfer-status').forEach((e) => s.add(e.textContent))).observe(document.body, {
        subtree: true,
        childList: true,
        characterData: true,
      });
      return s;
    });
    const up = path.join(local, 'up.bin');
    fs.writeFileSync(up, Buffer.alloc(64 * 1024 * 1024, 7));
    tap.answers.PickUploadFiles = [up];
    await view().locator('[data-a=upfiles]').click();
    await toast('ok', '上传完成：1 个文件，64.0 MB').waitFor({ timeout: 120000 });
    assert.equal(fs.statSync(path.join(sshd.home, 'up.bin')).size, 64 * 1024 * 1024);
    await until(async () => (await rowNames()).includes('up.bin'), 'uploaded file listed after the upload');
    const statuses = await seen.evaluate((s) => [...s]);
    assert.ok(statuses.some((t) => /^\d+% · /.test(t)), `progress was shown: ${statuses.join(' | ')}`);
    assert.ok(statuses.some((t) => t.startsWith('✓ 完成 64.0 MB')));

    const into = path.join(local, 'down');
    fs.mkdirSync(into);
    tap.answers.PickLocalDir = into;
    await row('up.bin').click();
    await view().locator('[data-a=down]').click();
    await toast('ok', '下载完成：1 个文件，64.0 MB').waitFor({ timeout: 120000 });
    assert.equal(fs.statSync(path.join(into, 'up.bin')).size, 64 * 1024 * 1024);

    const huge = path.join(local, 'huge.bin');
    fs.writeFileSync(huge, '');
    fs.truncateSync(huge, 2 * 1024 * 1024 * 1024);
    tap.answers.PickUploadFiles = [huge];
    await view().locator('[data-a=upfiles]').click();
    const entry = view().locator('.xfer', { hasText: 'huge.bin' });
    await entry.locator('button:text("取消")').waitFor();
    await until(async () => /% · .*\/[1-9]/.test(await entry.locator('.xfer-status').innerText()), 'running upload');
    await shot(page, 'transfer-running');
    await entry.locator('button:text("取消")').click();
    // Cancelled inside a file, the core names the file: "<remote path>: 已取消".
    await toast('err', /^上传失败：(.+: )?已取消$/).waitFor({ timeout: 30000 });
    assert.match(await entry.locator('.xfer-status').innerText(), /^✗ (.+\/huge\.bin: )?已取消$/);
    assert.equal(await entry.evaluate((e) => e.classList.contains('bad')), true);
  });

  test('lock with a dialog open, unlock: the tab, its scrollback and session survive', async () => {
    await page.click('.foot-btn[data-a=settings]');
    await dlg('设置').waitFor();
    // The backdrop covers the padlock (as when the idle timer locks); press it underneath.
    await page.evaluate(() => document.querySelector('.side-head [data-a=lock]').click());
    await page.waitForSelector('.lock-screen.overlay');
    assert.equal(await page.locator('.dlg-back').count(), 0, 'dialogs are removed');
    await page.fill('[name=p1]', MASTER);
    await page.keyboard.press('Enter');
    await waitGone(page.locator('.lock-screen'), 'overlay removed');
    assert.match(await termText(), /qv-42/);
    await typeInTerminal('echo after-$((1+1))\r');
    await waitTerm(/after-2/, 'the session still answers');
  });

  test('settings: font size 40 and scrollback 50 come back corrected, terminals follow', async () => {
    await page.click('.foot-btn[data-a=settings]');
    const d = dlg('设置');
    await d.waitFor();
    assert.match(await d.locator('.ver').innerText(), /^Quorvel 1\.0\.1$/);
    await shot(page, 'settings');
    await d.locator('[name=fontSize]').fill('40');
    await d.locator('[name=scrollback]').fill('50');
    await d.locator('.dlg-foot button:text("保存")').click();
    await toast('ok', '设置已保存').waitFor();
    await page.click('.foot-btn[data-a=settings]');
    await dlg('设置').waitFor();
    assert.equal(await dlg('设置').locator('[name=fontSize]').inputValue(), '14');
    assert.equal(await dlg('设置').locator('[name=scrollback]').inputValue(), '1000');
    await dlg('设置').locator('.dlg-foot button:text("取消")').click();
    const px = await view().locator('.xterm-rows').evaluate((e) => getComputedStyle(e).fontSize);
    assert.equal(px, '14px');
  });

  test('known hosts and log dialogs', async () => {
    await page.click('.foot-btn[data-a=keys]');
    const k = dlg('服务器指纹');
    await k.waitFor();
    assert.match(await k.innerText(), new RegExp(`127\\.0\\.0\\.1:${sshd.port}`));
    assert.ok((await k.innerText()).includes(sshd.hostFinger));
    await page.keyboard.press('Escape');
    await waitGone(page.locator('.dlg'), 'known hosts closed');

    await page.click('.foot-btn[data-a=logs]');
    const l = dlg('操作日志');
    await l.waitFor();
    await l.locator('tbody tr').first().waitFor();
    const before = await l.locator('tbody tr').count();
    assert.ok(before > 0);
    const calls = tap.calls.length;
    await l.locator('input').pressSequentially('no-such-entry-xyz');
    await l.locator('.empty', { hasText: '暂无日志' }).waitFor();
    const searches = tap.calls.slice(calls).filter((c) => c.op === 'ListLogs');
    assert.equal(searches.length, 1, 'typing quickly asks once');
    assert.deepEqual(searches[0].args, ['no-such-entry-xyz', 1000]);
    await page.keyboard.press('Escape');
  });

  test('files dropped on the window: list, folder row, outside, hidden panel', async () => {
    const f = path.join(local, 'dropped.txt');
    fs.writeFileSync(f, 'dropped\n');
    const box = await view().locator('.flist').boundingBox();
    tap.emit('filedrop', { x: Math.round(box.x + box.width / 2), y: Math.round(box.y + box.height - 10), paths: [f] });
    await until(() => fs.existsSync(path.join(sshd.home, 'dropped.txt')), 'upload into the shown folder');
    // The finished upload refreshes the list; measure the folder row in the new one.
    await row('dropped.txt').waitFor();
    await row('docs').waitFor();
    const folder = await row('docs').boundingBox();
    tap.emit('filedrop', { x: Math.round(folder.x + 20), y: Math.round(folder.y + folder.height / 2), paths: [f] });
    await until(() => fs.existsSync(path.join(sshd.home, 'docs', 'dropped.txt')), 'upload into the folder row');

    tap.emit('filedrop', { x: 5, y: 5, paths: [f] });
    await toast('err', '请把文件拖到右侧 SFTP 文件列表里').waitFor();

    await view().locator('.tabbar [data-a=sftp]').click();
    tap.emit('filedrop', { x: Math.round(box.x + 10), y: Math.round(box.y + 40), paths: [f] });
    await toast('err', '打开 SFTP 面板后拖到文件列表里上传').waitFor();
    await view().locator('.tabbar [data-a=sftp]').click();
  });

  test('a host without credential asks for the password; cancel, then Enter asks again', async (t) => {
    if (!sshd.password) return t.skip('password logins need a temporary account (run as root)');
    await page.click('.side-search [data-a=new]');
    const he = dlg('新建主机');
    await he.waitFor();
    await he.locator('[name=name]').fill('pw-host');
    await he.locator('[name=addr]').fill('127.0.0.1');
    await he.locator('[name=port]').fill(String(sshd.port));
    await he.locator('[name=user]').fill(sshd.user);
    await he.locator('[name=credId]').selectOption('');
    await he.locator('.dlg-foot button:text("保存并连接")').click();
    const p = dlg('输入密码');
    await p.waitFor();
    assert.match(await p.innerText(), new RegExp(`${sshd.user}@127\\.0\\.0\\.1:${sshd.port} 的密码（不会保存）`));
    await p.locator('button:text("取消")').click();
    await waitTerm(/已取消。按回车重新连接。/, 'cancel line');
    await typeInTerminal('\r');
    await dlg('输入密码').locator('input').fill(sshd.password);
    await page.keyboard.press('Enter');
    await view().locator('.st-tag.ok').waitFor();
    await typeInTerminal('echo pw-$((2*3))\r');
    await waitTerm(/pw-6/, 'password session output');
  });

  test('a changed host key warns; Enter does not accept; the tab ends untrusted', async () => {
    await sshd.restartWithNewKey();
    await page.locator('.tree .host', { hasText: 'web' }).dblclick();
    const w = dlg('安全警告');
    await w.waitFor();
    assert.ok((await w.innerText()).includes(sshd.hostFinger), 'the offered fingerprint is shown');
    await page.keyboard.press('Enter');
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await w.count(), 1, 'Enter does not accept');
    await w.locator('button:text("接受新指纹")').click();
    await toast('err', '请先勾选确认').waitFor();
    assert.equal(await w.count(), 1);
    await w.locator('button:text("断开（推荐）")').click();
    await waitTerm(/未信任服务器指纹，连接已取消。按回车重试。/, 'untrusted line');
    assert.equal(await view().locator('.st-tag').innerText(), '已断开');
  });
});
