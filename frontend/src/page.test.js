import { execFileSync } from 'node:child_process';
import { describe, expect, it } from 'vitest';

process.env.TZ = 'Asia/Shanghai';

const {
  baseName,
  decodeBase64,
  errorText,
  escapeHtml,
  formatSize,
  formatTime,
  joinPath,
  parentPath,
  pasteLineCount,
  selectionRange,
  shellQuote,
  utcDate,
} = await import('./page.js');

describe('escapeHtml', () => {
  it.each([
    ['<b>web</b>', '&lt;b&gt;web&lt;/b&gt;'],
    [`a "q" & 'b'`, 'a &quot;q&quot; &amp; &#39;b&#39;'],
    ['&amp;', '&amp;amp;'],
    [undefined, ''],
    [null, ''],
    [0, '0'],
    [22, '22'],
    ['中文', '中文'],
  ])('%j -> %j', (v, out) => expect(escapeHtml(v)).toBe(out));

  it('keeps markup characters inert inside an attribute', () => {
    const s = `" onmouseover="x' <img>`;
    expect(escapeHtml(s)).not.toMatch(/["'<>]/);
  });
});

describe('errorText', () => {
  it.each([
    [new Error('主密码错误'), '主密码错误'],
    ['Error: 会话已断开', '会话已断开'],
    [new Error('Error:   端口范围 1-65535'), '端口范围 1-65535'],
    ['NEED_PASSWORD', 'NEED_PASSWORD'],
    [{ message: 'x' }, 'x'],
    ['前缀 Error: 不动', '前缀 Error: 不动'],
  ])('%j -> %j', (e, out) => expect(errorText(e)).toBe(out));
});

describe('formatSize', () => {
  it.each([
    [0, '0 B'],
    [512, '512 B'],
    [1023, '1023 B'],
    [1024, '1.00 KB'],
    [1536, '1.50 KB'],
    [10 * 1024, '10.0 KB'],
    [10 * 1024 * 1024, '10.0 MB'],
    [5.5 * 1024 ** 3, '5.50 GB'],
    [2048 * 1024 ** 4, '2048.0 TB'],
    [undefined, '0 B'],
  ])('%j -> %j', (n, out) => expect(formatSize(n)).toBe(out));
});

describe('formatTime', () => {
  it.each([
    [0, '-'],
    [undefined, '-'],
    [1700000000, '2023-11-15 06:13'],
    [1704038400, '2024-01-01 00:00'],
  ])('%j -> %j', (t, out) => expect(formatTime(t)).toBe(out));

  it('utcDate uses the UTC day even when the local day differs', () => {
    // 2024-01-01 00:30 in Shanghai is still 2023-12-31 in UTC.
    expect(utcDate(new Date(Date.UTC(2023, 11, 31, 16, 30)))).toBe('2023-12-31');
  });
});

describe('remote paths', () => {
  it.each([
    ['/', 'a', '/a'],
    ['/x//', 'a', '/x/a'],
    ['/home/u', 'f.txt', '/home/u/f.txt'],
    ['', 'a', '/a'],
  ])('joinPath(%j, %j) = %j', (d, n, out) => expect(joinPath(d, n)).toBe(out));

  it.each([
    ['/', '/'],
    ['', '/'],
    ['/x', '/'],
    ['/x/y/', '/x'],
    ['/x/y//', '/x'],
    ['/a/b/c', '/a/b'],
    ['//', '/'],
  ])('parentPath(%j) = %j', (p, out) => expect(parentPath(p)).toBe(out));

  it.each([
    ['C:\\Users\\me\\a.txt', 'a.txt'],
    ['/home/me/dir/', 'dir'],
    ['b.bin', 'b.bin'],
  ])('baseName(%j) = %j', (p, out) => expect(baseName(p)).toBe(out));
});

describe('shellQuote', () => {
  it.each([
    "/home/it's here",
    '/tmp/$(reboot)',
    '/a b/`x`/"q"',
    "''",
    '/中文/目录',
    '-rf',
  ])('a POSIX shell reads %j back unchanged', (s) => {
    const out = execFileSync('/bin/sh', ['-c', `printf %s ${shellQuote(s)}`]).toString();
    expect(out).toBe(s);
  });
});

describe('pasteLineCount', () => {
  it.each([
    ['ls', 1],
    ['ls\n', 1],
    ['ls\r\n', 1],
    ['a\nb\nc', 3],
    ['a\r\nb\r\nc\r\n', 3],
    ['a\n\n\nb', 2],
    ['', 0],
  ])('%j has %i lines', (t, n) => expect(pasteLineCount(t)).toBe(n));
});

describe('selectionRange', () => {
  it.each([
    ['report.tar.gz', true, [0, 10]],
    ['.bashrc', true, [0, 7]],
    ['Makefile', true, [0, 8]],
    ['a.txt', false, [0, 5]],
  ])('%j (selectName %j) selects %j', (t, sel, r) => expect(selectionRange(t, sel)).toEqual(r));
});

describe('decodeBase64', () => {
  it('gives the bytes, UTF-8 multi-byte sequences intact', () => {
    const bytes = decodeBase64(Buffer.from('欢迎\r\n').toString('base64'));
    expect(Buffer.from(bytes).toString()).toBe('欢迎\r\n');
    expect(decodeBase64('').length).toBe(0);
  });
});
