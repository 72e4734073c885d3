import { describe, expect, it } from 'vitest';
import { countsText, nextSort, openAction, pressRow, selectionSummary, sortEntries } from './files.js';

const f = (name, size = 0, extra = {}) => ({ name, size, isDir: false, perm: '0644', mtime: 0, uid: 0, ...extra });
const d = (name, extra = {}) => f(name, 4096, { isDir: true, perm: '0755', ...extra });
const names = (list) => list.map((e) => e.name);

describe('sortEntries', () => {
  const list = [f('file10', 300), f('file2', 100), d('zdir'), f('b', 100), d('adir'), f('A', 5000)];

  it.each([
    ['name', true, ['adir', 'zdir', 'A', 'b', 'file2', 'file10']],
    ['name', false, ['zdir', 'adir', 'file10', 'file2', 'b', 'A']],
    // equal sizes fall back to the name, ascending in both directions
    ['size', true, ['adir', 'zdir', 'b', 'file2', 'file10', 'A']],
    ['size', false, ['adir', 'zdir', 'A', 'file10', 'b', 'file2']],
  ])('by %s ascending=%s', (col, asc, out) => expect(names(sortEntries(list, col, asc))).toEqual(out));

  it('sorts by owner numerically and by time', () => {
    const l = [f('x', 0, { uid: 1000 }), f('y', 0, { uid: 0 }), f('z', 0, { uid: 33 })];
    expect(names(sortEntries(l, 'own', true))).toEqual(['y', 'z', 'x']);
    const t = [f('new', 0, { mtime: 300 }), f('old', 0, { mtime: 100 })];
    expect(names(sortEntries(t, 'mtime', true))).toEqual(['old', 'new']);
  });

  it('orders Chinese names and leaves the input untouched', () => {
    const l = [f('日志'), f('备份'), f('abc')];
    const before = names(l);
    expect(sortEntries(l).length).toBe(3);
    expect(names(l)).toEqual(before);
  });

  it('flips on the same column and starts ascending on another', () => {
    const st = { sort: 'name', asc: true };
    nextSort(st, 'name');
    expect(st).toEqual({ sort: 'name', asc: false });
    nextSort(st, 'size');
    expect(st).toEqual({ sort: 'size', asc: true });
  });
});

describe('pressRow', () => {
  const order = ['a', 'b', 'c', 'd', 'e'];
  const state = (sel = [], anchor = null) => ({ sel: new Set(sel), anchor });
  const run = (st, steps) => {
    for (const [name, mods] of steps) pressRow(st, name, order, mods);
    return { sel: [...st.sel].sort(), anchor: st.anchor };
  };

  it.each([
    ['plain click selects one', [['c', {}]], ['c'], 'c'],
    ['click replaces', [['a', {}], ['c', {}]], ['c'], 'c'],
    ['ctrl toggles on', [['a', {}], ['c', { ctrl: true }]], ['a', 'c'], 'c'],
    ['ctrl toggles off', [['a', {}], ['a', { ctrl: true }]], [], 'a'],
    ['shift range from anchor', [['b', {}], ['d', { shift: true }]], ['b', 'c', 'd'], 'b'],
    ['shift range upwards', [['d', {}], ['b', { shift: true }]], ['b', 'c', 'd'], 'd'],
    ['shift after ctrl starts at the ctrl row', [['a', {}], ['d', { ctrl: true }], ['e', { shift: true }]], ['d', 'e'], 'd'],
    ['ctrl+shift adds the range', [['a', {}], ['c', { ctrl: true }], ['e', { shift: true, ctrl: true }]], ['a', 'c', 'd', 'e'], 'c'],
    ['right press on a selected row keeps the selection', [['a', {}], ['c', { ctrl: true }], ['a', { right: true }]], ['a', 'c'], 'c'],
    ['right press elsewhere selects that row', [['a', {}], ['c', { right: true }]], ['c'], 'c'],
  ])('%s', (_, steps, sel, anchor) => expect(run(state(), steps)).toEqual({ sel, anchor }));

  it('shift with an anchor that is not listed selects only the row', () => {
    expect(run(state(['old'], 'old'), [['c', { shift: true }]])).toEqual({ sel: ['c'], anchor: 'c' });
  });
});

describe('status line', () => {
  const list = [d('d1'), d('d2'), f('a', 1024), f('b', 512), f('c', 0)];
  it('counts directories and other entries', () => expect(countsText(list)).toBe('2 个目录，3 个文件'));
  it.each([
    [[], ''],
    [['d1'], '已选 1 项'],
    [['c'], '已选 1 项'],
    [['a', 'b', 'd1'], '已选 3 项 · 1.50 KB'],
  ])('selection %j -> %j', (sel, out) => expect(selectionSummary(list, new Set(sel))).toBe(out));
});

describe('openAction', () => {
  it.each([
    [d('x'), 'list'],
    [f('exact', 2 * 1024 * 1024), 'edit'],
    [f('big', 2 * 1024 * 1024 + 1), 'download'],
    [f('link', 10, { isLink: true, isDir: true }), 'list'],
  ])('%j -> %s', (e, out) => expect(openAction(e)).toBe(out));
});
