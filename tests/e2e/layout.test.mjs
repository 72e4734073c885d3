// The page's shell against the real program: side bar width and visibility preferences, the idle
// lock (on a controlled clock), and a context menu opened in the bottom-right corner.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { App, launchBrowser } from './app.mjs';

const MASTER = 'layout-master-1';
let app;
let ctx;
let page;

async function until(fn, what, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await fn().catch(() => false)) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const sideWidth = () => page.locator('.side').evaluate((e) => Math.round(e.getBoundingClientRect().width));
const pref = (k) => page.evaluate((key) => localStorage.getItem(key), k);
const dlg = (title) => page.locator('.dlg', { has: page.locator('.dlg-title', { hasText: title }) }).last();

before(async () => {
  app = await new App().start();
  ctx = await launchBrowser();
  page = await ctx.newPage();
  // A stored width beyond the limit, as an old or hand-edited preference would be.
  await page.addInitScript(() => {
    if (!sessionStorage.getItem('seeded')) {
      localStorage.setItem('sideWidth', '9999');
      sessionStorage.setItem('seeded', '1');
    }
  });
  await page.clock.install();
  await page.goto(app.url);
  await page.waitForSelector('.lock-card');
  await page.fill('[name=p1]', MASTER);
  await page.fill('[name=p2]', MASTER);
  await page.keyboard.press('Enter');
  await page.waitForSelector('.layout');
});

after(async () => {
  await ctx?.close();
  await app?.dispose();
});

describe('page shell', () => {
  test('side bar: width clamped at 480, drag to the left edge hides it and stores 170', async () => {
    assert.equal(await sideWidth(), 480);
    const split = await page.locator('.side-split').boundingBox();
    await page.mouse.move(split.x + 3, split.y + 200);
    await page.mouse.down();
    await page.mouse.move(300, split.y + 200, { steps: 4 });
    assert.equal(await sideWidth(), 300);
    assert.equal(await page.evaluate(() => document.body.classList.contains('col-resizing')), true);
    await page.mouse.move(50, split.y + 200, { steps: 4 });
    assert.equal(await sideWidth(), 170, 'left of 90 px the width shows 170');
    await page.mouse.up();
    assert.equal(await page.locator('.side').isVisible(), false);
    assert.equal(await pref('sideWidth'), '170');
    assert.equal(await pref('sideHidden'), '1');

    await page.click('.show-side');
    assert.equal(await sideWidth(), 170);
    assert.equal(await pref('sideHidden'), '0');
    await page.keyboard.press('Control+Shift+KeyB');
    assert.equal(await page.locator('.side').isVisible(), false);
    await page.keyboard.press('Control+Shift+KeyB');
    assert.equal(await page.locator('.side').isVisible(), true);

    // The stored state is what a reload comes back to.
    await page.reload();
    await page.waitForSelector('.layout');
    assert.equal(await sideWidth(), 170);
  });

  test('idle lock: activity restarts the count; one idle minute locks within the next check', async () => {
    await page.click('.foot-btn[data-a=settings]');
    const d = dlg('设置');
    await d.waitFor();
    await d.locator('[name=autoLockMin]').fill('1');
    await d.locator('.dlg-foot button:text("保存")').click();
    await page.locator('.toast.ok', { hasText: '设置已保存' }).waitFor();

    await page.clock.runFor(50_000);
    await page.mouse.move(400, 300);
    await page.mouse.move(420, 310);
    await page.clock.runFor(50_000);
    assert.equal(await page.locator('.lock-screen.overlay').count(), 0, 'movement reset the idle time');
    await page.clock.runFor(30_000);
    await until(async () => (await page.locator('.lock-screen.overlay').count()) === 1, 'the idle lock');
    await page.fill('[name=p1]', MASTER);
    await page.keyboard.press('Enter');
    await until(async () => (await page.locator('.lock-screen').count()) === 0, 'unlocked');

    await page.click('.foot-btn[data-a=settings]');
    await dlg('设置').locator('[name=autoLockMin]').fill('0');
    await dlg('设置').locator('.dlg-foot button:text("保存")').click();
    await page.locator('.toast.ok', { hasText: '设置已保存' }).first().waitFor();
    await page.clock.runFor(10 * 60_000);
    assert.equal(await page.locator('.lock-screen.overlay').count(), 0, '0 never locks');
  });

  test('a field reached while a dialog opens keeps the focus', async () => {
    // The dialog focuses its first field a moment after it opens; a user already typing elsewhere
    // must not have the rest of the text land in another field.
    await page.evaluate(() => {
      document.querySelector('.side-search [data-a=new]').click();
      document.querySelector('.dlg [name=addr]').focus();
    });
    await page.waitForTimeout(200);
    assert.equal(await page.evaluate(() => document.activeElement?.name), 'addr');
    await dlg('新建主机').locator('.dlg-foot button:text("取消")').click();
    assert.equal(await dlg('新建主机').count(), 0);
  });

  test('a context menu opened at the bottom-right corner stays inside the window', async () => {
    await page.click('.foot-btn[data-a=settings]');
    await dlg('设置').locator('[name=rightPaste]').uncheck();
    await dlg('设置').locator('.dlg-foot button:text("保存")').click();
    await page.locator('.toast.ok', { hasText: '设置已保存' }).first().waitFor();

    await page.click('.side-search [data-a=new]');
    const he = dlg('新建主机');
    await he.locator('[name=addr]').fill('127.0.0.1');
    await he.locator('[name=port]').fill('1');
    await he.locator('[name=credId]').selectOption('');
    await he.locator('.dlg-foot button:text("保存并连接")').click();
    // A host without credential asks for a password first; cancelled, the tab stays (dead) with
    // its terminal area. The file panel is hidden so that the terminal reaches the window's corner.
    await dlg('输入密码').locator('button:text("取消")').click();
    await page.locator('.tabview .st-tag', { hasText: '已断开' }).waitFor();
    if (await page.locator('.tabview .fpanel').isVisible()) await page.click('.tabbar [data-a=sftp]');
    const vp = page.viewportSize();
    await page.mouse.click(vp.width - 3, vp.height - 3, { button: 'right' });
    const menu = page.locator('.menu');
    await menu.waitFor();
    const r = await menu.boundingBox();
    assert.ok(r.x + r.width <= vp.width - 6 && r.y + r.height <= vp.height - 6, `menu inside: ${JSON.stringify(r)}`);
    assert.deepEqual(await menu.locator('.menu-item > span:first-child').allInnerTexts(), ['复制', '粘贴', '全选', '查找', '清屏']);
    await page.mouse.click(200, 200);
    assert.equal(await menu.count(), 0, 'a press outside closes it');
  });
});
