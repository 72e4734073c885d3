import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('./bridge.js', () => ({ ack: vi.fn() }));
const { ack } = await import('./bridge.js');
const { ACK_BATCH, BULK_PIECE, BULK_SPACING_MS, finishOutput, writeOutput } = await import('./output.js');

// A terminal that parses only when told to, the way xterm.js calls back after its own slices.
function fakeTab() {
  const writes = []; // { data, cb }
  let parsedUpTo = 0;
  return {
    closed: false,
    writes,
    term: { write: (data, cb) => writes.push({ data, cb }) },
    text: () => Buffer.concat(writes.map((w) => Buffer.from(w.data))).toString('latin1'),
    parse() {
      for (; parsedUpTo < writes.length; parsedUpTo++) writes[parsedUpTo].cb?.();
    },
  };
}

const bytes = (s) => new Uint8Array(Buffer.from(s, 'latin1'));
const acked = (sid) => ack.mock.calls.filter(([s]) => s === sid).reduce((sum, [, n]) => sum + n, 0);
let seq = 0;
const newSid = () => `s${++seq}`;

beforeEach(() => {
  vi.useFakeTimers();
  ack.mockClear();
});
afterEach(() => vi.useRealTimers());

describe('session output into the terminal', () => {
  it('writes a small piece at once and acknowledges it once parsed', () => {
    const tab = fakeTab();
    const sid = newSid();
    writeOutput(tab, sid, bytes('$ '));
    expect(tab.text()).toBe('$ ');
    expect(ack).not.toHaveBeenCalled(); // not parsed yet
    tab.parse();
    expect(ack.mock.calls).toEqual([[sid, 2]]);
  });

  it('gathers streaming output and hands it over together after the spacing, in order', () => {
    const tab = fakeTab();
    const sid = newSid();
    const big = 'a'.repeat(BULK_PIECE);
    writeOutput(tab, sid, bytes(big));
    tab.parse();
    writeOutput(tab, sid, bytes('b1'));
    writeOutput(tab, sid, bytes('c22'));
    expect(tab.text()).toBe(big); // held back while output streams
    vi.advanceTimersByTime(BULK_SPACING_MS - 1);
    expect(tab.text()).toBe(big);
    vi.advanceTimersByTime(1);
    expect(tab.text()).toBe(`${big}b1c22`);
    tab.parse();
    expect(acked(sid)).toBe(BULK_PIECE + 5);
    // after a pause a small piece is immediate again
    vi.advanceTimersByTime(1000);
    writeOutput(tab, sid, bytes('x'));
    expect(tab.text()).toBe(`${big}b1c22x`);
  });

  it('never holds output longer than the spacing, even when the clock is set back', () => {
    const tab = fakeTab();
    const sid = newSid();
    writeOutput(tab, sid, bytes('w'.repeat(BULK_PIECE)));
    vi.setSystemTime(Date.now() - 3600 * 1000);
    writeOutput(tab, sid, bytes('next'));
    vi.advanceTimersByTime(BULK_SPACING_MS);
    expect(tab.text().endsWith('next')).toBe(true);
  });

  it('echoes keys at once even when they come quickly', () => {
    const tab = fakeTab();
    const sid = newSid();
    for (const k of 'hello') {
      writeOutput(tab, sid, bytes(k));
      expect(tab.text().endsWith(k)).toBe(true);
      tab.parse();
    }
    expect(acked(sid)).toBe(5);
  });

  it('acknowledges in batches while the terminal still has work, and everything in the end', () => {
    const tab = fakeTab();
    const sid = newSid();
    const piece = 'p'.repeat(32 * 1024);
    const n = (ACK_BATCH / piece.length) * 3 + 1; // several batches and a rest
    for (let i = 0; i < n; i++) {
      writeOutput(tab, sid, bytes(piece));
      vi.advanceTimersByTime(BULK_SPACING_MS);
    }
    expect(ack).not.toHaveBeenCalled(); // nothing parsed yet: nothing may be acknowledged
    // Parse all but the last handover: the terminal still has work, so only whole batches go.
    for (let i = 0; i < tab.writes.length - 1; i++) tab.writes[i].cb?.();
    expect(ack.mock.calls.length).toBeLessThanOrEqual(3);
    for (const [, k] of ack.mock.calls) expect(k).toBeGreaterThanOrEqual(ACK_BATCH);
    tab.writes[tab.writes.length - 1].cb();
    expect(acked(sid)).toBe(n * piece.length);
  });

  it('puts gathered output into the terminal before the session leaves the tab', () => {
    const tab = fakeTab();
    const sid = newSid();
    writeOutput(tab, sid, bytes('z'.repeat(BULK_PIECE)));
    writeOutput(tab, sid, bytes('last line\r\n'));
    finishOutput(sid);
    tab.term.write('[closed]');
    expect(tab.text().endsWith('last line\r\n[closed]')).toBe(true);
    vi.advanceTimersByTime(BULK_SPACING_MS * 2); // no second copy from the timer
    expect(tab.text().match(/last line/g)).toHaveLength(1);
    tab.parse();
    expect(acked(sid)).toBe(BULK_PIECE + 11);
  });

  it('acknowledges output for a tab closed meanwhile without writing it', () => {
    const tab = fakeTab();
    const sid = newSid();
    writeOutput(tab, sid, bytes('y'.repeat(BULK_PIECE)));
    writeOutput(tab, sid, bytes('late'));
    tab.closed = true;
    vi.advanceTimersByTime(BULK_SPACING_MS);
    tab.parse();
    expect(tab.text()).toBe('y'.repeat(BULK_PIECE));
    expect(acked(sid)).toBe(BULK_PIECE + 4);
  });

  it('keeps sessions apart', () => {
    const a = fakeTab();
    const b = fakeTab();
    const sa = newSid();
    const sb = newSid();
    writeOutput(a, sa, bytes('q'.repeat(BULK_PIECE)));
    writeOutput(b, sb, bytes('other'));
    expect(b.text()).toBe('other'); // a's streaming does not hold b back
    a.parse();
    b.parse();
    expect([acked(sa), acked(sb)]).toEqual([BULK_PIECE, 5]);
  });
});
