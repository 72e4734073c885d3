// Terminal output through the whole page. A session prints 256 MiB (`cat` of a text file) into a
// tab of the real program in browser mode; measured: the time from Enter until the last byte is in
// the terminal, against the same bytes written into a bare xterm.js page with no bridge, in the
// same browser, in the same run. Meanwhile clicks are sent to the page and the time each waits
// before its handler runs is recorded. Prints figures; never fails on a number.
//
//   node bench/page_output.mjs            (QV_BINARY as for the end-to-end tests; QV_BENCH_MIB=256)
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { App, launchBrowser } from '../tests/e2e/app.mjs';
import { Sshd } from '../tests/e2e/sshd.mjs';

const MIB = Number(process.env.QV_BENCH_MIB || 256);
const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const MARK = 'QV-BENCH-END';

// Printable lines with varied content and colour, like real output: a block of just under 1 MiB
// of whole lines, repeated.
function makeFile(file) {
  const lines = [];
  let size = 0;
  for (let i = 0; size < 1024 * 1024; i++) {
    const l = `${String(i).padStart(7, '0')} \x1b[3${i % 8}mcolour\x1b[0m ${'abcdefghijklmnopqrstuvwxyz0123456789'.slice(i % 20)} 中文输出 ${i * 7919}\n`;
    lines.push(l);
    size += Buffer.byteLength(l);
  }
  const all = Buffer.from(lines.join(''));
  const block = all.subarray(0, all.lastIndexOf(10, 1024 * 1024 - 1) + 1); // whole lines only
  const fd = fs.openSync(file, 'w');
  for (let i = 0; i < MIB; i++) fs.writeSync(fd, block);
  fs.closeSync(fd);
}

// The bare page: the page's own xterm.js build and stylesheet, the same terminal options, the
// bytes fetched first and then written in 64 KiB pieces, timed until the last write callback.
function barePage(dir, size) {
  const assets = path.join(root, 'frontend/node_modules/@xterm/xterm');
  const html = `<!doctype html><meta charset=utf-8><link rel=stylesheet href=/xterm.css>
<body style="margin:0;background:#0b0d10"><div id=t style="width:${Math.round(size.width)}px;height:${Math.round(size.height)}px"></div>
<script src=/xterm.js></script><script src=/fit.js></script><script>
window.run = async () => {
  const term = new Terminal({ scrollback: 10000, fontSize: 14, allowProposedApi: true,
    fontFamily: '"Cascadia Mono", Consolas, "Microsoft YaHei Mono", "Microsoft YaHei", monospace' });
  const fit = new FitAddon.FitAddon();
  term.loadAddon(fit);
  term.open(document.getElementById('t'));
  fit.fit();
  const buf = new Uint8Array(await (await fetch('/data')).arrayBuffer());
  const t0 = performance.now();
  // The same flow control the page has with the core: at most 1 MiB written and not yet parsed
  // (xterm.js drops data beyond its own buffer limit).
  await new Promise((done) => {
    const step = 64 * 1024;
    let i = 0;
    let pending = 0;
    const pump = () => {
      while (i < buf.length && pending < 1024 * 1024) {
        const piece = buf.subarray(i, i + step);
        i += step;
        pending += piece.length;
        const last = i >= buf.length;
        term.write(piece, () => {
          pending -= piece.length;
          if (last) done();
          else pump();
        });
      }
    };
    pump();
  });
  return performance.now() - t0;
};</script>`;
  const server = http.createServer((req, res) => {
    const files = {
      '/xterm.css': path.join(assets, 'css/xterm.css'),
      '/xterm.js': path.join(assets, 'lib/xterm.js'),
      '/fit.js': path.join(root, 'frontend/node_modules/@xterm/addon-fit/lib/addon-fit.js'),
      '/data': path.join(dir, 'out.txt'),
    };
    if (req.url === '/') return res.end(html);
    if (!files[req.url]) return res.writeHead(404).end();
    fs.createReadStream(files[req.url]).pipe(res);
  });
  return new Promise((r) => server.listen(0, '127.0.0.1', () => r(server)));
}

const sshd = await new Sshd().start();
const app = await new App().start();
const ctx = await launchBrowser();
try {
  const file = path.join(sshd.home, 'out.txt');
  makeFile(file);
  execFileSync('chown', ['-R', `${sshd.user}:`, sshd.home]);

  // Through the page: vault, key credential, host, connection.
  const page = await ctx.newPage();
  await page.goto(app.url);
  await page.waitForSelector('.lock-card');
  await page.fill('[name=p1]', 'bench-master-1');
  await page.fill('[name=p2]', 'bench-master-1');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.layout');
  await page.click('.foot-btn[data-a=creds]');
  await page.click('.dlg-foot button:text("导入私钥 / 添加密码")');
  await page.locator('[name=name]').last().fill('bench');
  await page.locator('[name=privateKey]').fill(fs.readFileSync(sshd.clientKey, 'utf8'));
  await page.locator('.dlg-foot button:text("保存")').last().click();
  await page.locator('.creds td.finger').waitFor();
  await page.keyboard.press('Escape');
  await page.click('.side-search [data-a=new]');
  await page.locator('[name=addr]').fill('127.0.0.1');
  await page.locator('[name=port]').fill(String(sshd.port));
  await page.locator('[name=user]').fill(sshd.user);
  await page.locator('.dlg-foot button:text("保存并连接")').click();
  await page.locator('.dlg-foot button:text("信任并继续")').click();
  await page.locator('.st-tag.ok').waitFor();
  await page.click('.tabbar [data-a=sftp]'); // the terminal alone, as wide as the bare one roughly

  // The end is watched inside the page (textContent, no forced layout) so that the watching costs
  // the page next to nothing; the clock starts at the Enter key.
  await page.evaluate((mark) => {
    window.__lat = [];
    document.addEventListener('click', (e) => window.__lat.push(performance.now() - e.timeStamp), true);
    window.__end = new Promise((resolve) => {
      let t0 = 0;
      document.addEventListener('keydown', (e) => {
        if (e.key === 'Enter' && !t0) t0 = performance.now();
      }, true);
      const rows = document.querySelector('.tabview:not([hidden]) .xterm-rows');
      const timer = setInterval(() => {
        if (t0 && [...rows.children].some((r) => r.textContent.startsWith(mark))) {
          clearInterval(timer);
          resolve(performance.now() - t0);
        }
      }, 50);
    });
  }, MARK);
  await page.locator('.xterm-helper-textarea').focus();
  await page.keyboard.type(`cat ${file}; echo ${MARK}`);
  await page.keyboard.press('Enter');
  const end = page.evaluate(() => window.__end);
  let finished = false;
  end.then(() => (finished = true));
  for (let i = 0; i < 20 && !finished; i++) {
    await page.mouse.click(700, 18); // the tab row's empty part
    await new Promise((r) => setTimeout(r, 250));
  }
  const viaPage = await end;
  const size = await page.locator('.tabview:not([hidden]) .termhost').boundingBox();
  const lat = (await page.evaluate(() => window.__lat)).sort((a, b) => a - b);

  const bytes = fs.statSync(file).size;
  console.log(`output ${(bytes / 1048576).toFixed(1)} MiB through the page: ${viaPage.toFixed(0)} ms (${(bytes / 1048.576 / viaPage).toFixed(1)} MiB/s)`);
  const bare = await barePage(sshd.home, size);
  const p2 = await ctx.newPage();
  await p2.goto(`http://127.0.0.1:${bare.address().port}/`);
  const bareMs = await p2.evaluate(() => window.run());
  bare.close();

  console.log(`same bytes into a bare xterm.js page: ${bareMs.toFixed(0)} ms`);
  console.log(`ratio page / bare: ${(viaPage / bareMs).toFixed(2)} (goal <= 1.3)`);
  if (lat.length) {
    console.log(`click wait during output: median ${lat[lat.length >> 1].toFixed(0)} ms, max ${lat[lat.length - 1].toFixed(0)} ms over ${lat.length} clicks (goal < 100)`);
  }
} finally {
  await ctx.close();
  await app.dispose();
  await sshd.dispose();
}
