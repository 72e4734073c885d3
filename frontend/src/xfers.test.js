import { describe, expect, it } from 'vitest';
import { addTransfer, newEntry, onDone, onProgress, xferView } from './xfers.js';

function setup() {
  const tab = { xfers: [] };
  const other = { xfers: [] };
  const early = new Map();
  const events = [];
  const changed = (t, e, fin) => events.push([t === tab ? 'tab' : 'other', e.xid, fin]);
  return { tab, other, tabs: [other, tab], early, events, changed };
}

const prog = (xid, done, extra = {}) => ({ xid, done, total: 100, files: 1, filesDone: 0, file: '/r/a', elapsed: 300, ...extra });

describe('early transfer events', () => {
  it('a progress event before the entry is applied when the entry arrives', () => {
    const s = setup();
    onProgress(s.tabs, prog('x1', 40), s.changed, s.early);
    onProgress(s.tabs, prog('x1', 60), s.changed, s.early);
    expect(s.events).toEqual([]);
    const e = newEntry({ xid: 'x1', kind: 'upload' });
    addTransfer(s.tab, e, s.tabs, s.changed, s.early);
    expect(e.done).toBe(60);
    expect(e.finished).toBe(false);
    expect(s.early.size).toBe(0);
  });

  it('a done event held early is not replaced by a later progress, and finishes the entry', () => {
    const s = setup();
    onDone(s.tabs, prog('x2', 100, { filesDone: 1 }), s.changed, s.early);
    onProgress(s.tabs, prog('x2', 50), s.changed, s.early);
    const e = newEntry({ xid: 'x2', kind: 'upload' });
    addTransfer(s.tab, e, s.tabs, s.changed, s.early);
    expect(e).toMatchObject({ finished: true, err: '', done: 100, filesDone: 1 });
    expect(s.events.at(-1)).toEqual(['tab', 'x2', true]);
  });

  it('a held failure carries its error', () => {
    const s = setup();
    onDone(s.tabs, prog('x3', 10, { err: '已取消' }), s.changed, s.early);
    const e = newEntry({ xid: 'x3', kind: 'download' });
    addTransfer(s.tab, e, s.tabs, s.changed, s.early);
    expect(e.err).toBe('已取消');
  });

  it('events find their entry in whichever tab holds it', () => {
    const s = setup();
    addTransfer(s.other, newEntry({ xid: 'x4' }), s.tabs, s.changed, s.early);
    onProgress(s.tabs, prog('x4', 20), s.changed, s.early);
    expect(s.events.at(-1)).toEqual(['other', 'x4', false]);
    expect(s.other.xfers[0].done).toBe(20);
  });

  it('an entry already ended by the session end keeps its outcome', () => {
    const s = setup();
    const e = newEntry({ xid: 'x5' });
    addTransfer(s.tab, e, s.tabs, s.changed, s.early);
    Object.assign(e, { finished: true, err: '连接已断开' });
    onDone(s.tabs, prog('x5', 10, { err: '会话已断开' }), s.changed, s.early);
    onProgress(s.tabs, prog('x5', 90), s.changed, s.early);
    expect(e).toMatchObject({ err: '连接已断开', done: 0 });
  });

  it('new entries go first', () => {
    const s = setup();
    addTransfer(s.tab, newEntry({ xid: 'a' }), s.tabs, s.changed, s.early);
    addTransfer(s.tab, newEntry({ xid: 'b' }), s.tabs, s.changed, s.early);
    expect(s.tab.xfers.map((x) => x.xid)).toEqual(['b', 'a']);
  });
});

describe('xferView', () => {
  const x = (o) => ({ ...newEntry({ xid: 'v' }), ...o });
  it.each([
    [{ done: 512 * 1024, total: 1024 * 1024, elapsed: 2000, files: 1 }, 50, '50% · 512.0 KB/1.00 MB · 256.0 KB/s'],
    [{ done: 30, total: 100, elapsed: 1000, files: 3, filesDone: 1 }, 30, '30% · 30 B/100 B · 30 B/s · 1/3'],
    [{ done: 10, total: 100, elapsed: 0 }, 10, '10% · 10 B/100 B · '],
    [{ done: 120, total: 100, elapsed: 1000, files: 1 }, 100, '100% · 120 B/100 B · 120 B/s'],
    [{ finished: true, total: 0 }, 100, '✓ 完成 0 B'],
    [{ finished: true, err: '已取消', done: 5, total: 10 }, 50, '✗ 已取消'],
    [{ finished: true, err: '连接已断开', total: 0 }, 0, '✗ 连接已断开'],
  ])('%j', (o, pct, status) => {
    const v = xferView(x(o));
    expect(v.percent).toBeCloseTo(pct);
    expect(v.status).toBe(status);
  });
});
