// In the native window: files dragged from another program and dropped over the file list are
// uploaded into the folder shown. Runs under Xvfb; the vault, key, host and trusted host key are
// prepared through the same program in browser mode first.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { App, ARTIFACTS, BINARY, launchBrowser } from './app.mjs';
import { Sshd } from './sshd.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
const MASTER = 'native-master-1';
const DISPLAY = `:${200 + (process.pid % 500)}`;
let sshd;
let app;
let xvfb;
let win;
let local;
const procs = [];
process.once('exit', () => {
  for (const p of procs) if (p.exitCode === null) p.kill('SIGKILL');
  if (local) fs.rmSync(local, { recursive: true, force: true });
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const xdo = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY } }).toString().trim();
const screenshot = (name) => {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  execFileSync('import', ['-window', 'root', path.join(ARTIFACTS, `${name}.png`)], { env: { ...process.env, DISPLAY } });
};

async function until(fn, what, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await fn()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

function haveTools() {
  try {
    execFileSync('sh', ['-c', 'command -v Xvfb && command -v xdotool && command -v import && /usr/bin/python3 -c "import gi"'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

before(async () => {
  if (!haveTools()) return;
  sshd = await new Sshd().start();
  local = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-e2e-native-'));

  // Browser mode: vault, key credential, host, first connection (trusts the host key).
  app = await new App().start();
  const ctx = await launchBrowser();
  const page = await ctx.newPage();
  await page.goto(app.url);
  await page.fill('[name=p1]', MASTER);
  await page.fill('[name=p2]', MASTER);
  await page.keyboard.press('Enter');
  await page.waitForSelector('.layout');
  await page.click('.foot-btn[data-a=creds]');
  await page.click('.dlg-foot button:text("导入私钥 / 添加密码")');
  await page.locator('[name=name]').last().fill('native-key');
  await page.locator('[name=privateKey]').fill(fs.readFileSync(sshd.clientKey, 'utf8'));
  await page.locator('.dlg-foot button:text("保存")').last().click();
  await page.locator('.creds td.finger').waitFor();
  await page.keyboard.press('Escape');
  await page.click('.side-search [data-a=new]');
  await page.locator('[name=name]').fill('native');
  await page.locator('[name=addr]').fill('127.0.0.1');
  await page.locator('[name=port]').fill(String(sshd.port));
  await page.locator('[name=user]').fill(sshd.user);
  await page.locator('.dlg-foot button:text("保存并连接")').click();
  await page.locator('.dlg-foot button:text("信任并继续")').click();
  await page.locator('.st-tag.ok').waitFor();
  await ctx.close();
  await app.stop(); // the shutdown hook writes what is pending

  xvfb = spawn('Xvfb', [DISPLAY, '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
  procs.push(xvfb);
  await until(() => {
    try {
      execFileSync('xdpyinfo', [], { env: { ...process.env, DISPLAY }, stdio: 'ignore' });
      return true;
    } catch {
      return false;
    }
  }, 'Xvfb');
  win = spawn(BINARY, [], { env: { ...process.env, DISPLAY, QUORVEL_HOME: app.home }, stdio: 'ignore' });
  procs.push(win);
});

after(async () => {
  for (const p of procs.reverse()) if (p.exitCode === null) p.kill('SIGTERM');
  await sleep(300);
  await app?.dispose();
  await sshd?.dispose();
  if (local) fs.rmSync(local, { recursive: true, force: true });
});

test('a file dropped from another program over the file list uploads into the folder shown', async (t) => {
  if (!haveTools()) return t.skip('needs Xvfb, xdotool, ImageMagick and python3-gi');
  let id = '';
  await until(() => {
    try {
      id = xdo('search', '--onlyvisible', '--name', 'Quorvel 安全终端').split('\n')[0];
      return !!id;
    } catch {
      return false; // windows come and go while the program starts
    }
  }, 'the window');
  const geo = Object.fromEntries(
    xdo('getwindowgeometry', '--shell', id)
      .split('\n')
      .map((l) => l.split('='))
  );
  const X = Number(geo.X);
  const Y = Number(geo.Y);
  const W = Number(geo.WIDTH);
  const H = Number(geo.HEIGHT);
  await sleep(4000); // the page loads and asks the core for its state
  xdo('mousemove', String(X + W / 2), String(Y + H / 2));
  xdo('type', '--delay', '20', MASTER);
  xdo('key', 'Return');
  await sleep(3000);
  // The host row: first row under the default group in the side bar.
  xdo('mousemove', String(X + 100), String(Y + 132));
  xdo('click', '--repeat', '2', '--delay', '80', '1');
  await sleep(6000); // connect and first listing
  screenshot('native-window');

  const file = path.join(local, 'native-dropped.txt');
  fs.writeFileSync(file, 'from the desktop\n');
  const src = spawn('/usr/bin/python3', [path.join(here, 'dragsource.py'), String(X + W + 60), '80', file], {
    env: { ...process.env, DISPLAY },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  procs.push(src);
  await new Promise((r) => readline.createInterface({ input: src.stdout }).once('line', r));
  await sleep(800);
  const sx = X + W + 150;
  const sy = 140;
  const tx = X + Math.round(W * 0.8);
  const ty = Y + Math.round(H * 0.55);
  xdo('mousemove', String(sx), String(sy));
  xdo('mousedown', '1');
  for (let i = 1; i <= 20; i++) {
    xdo('mousemove', String(Math.round(sx + ((tx - sx) * i) / 20)), String(Math.round(sy + ((ty - sy) * i) / 20)));
    await sleep(40);
  }
  await sleep(300);
  xdo('mouseup', '1');
  const target = path.join(sshd.home, 'native-dropped.txt');
  try {
    await until(() => fs.existsSync(target) && fs.statSync(target).size === 17, 'the dropped file on the server');
  } finally {
    screenshot('native-drop');
  }
  assert.equal(fs.readFileSync(target, 'utf8'), 'from the desktop\n');
});
