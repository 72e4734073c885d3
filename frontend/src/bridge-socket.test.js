import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// A stand-in for the browser's WebSocket: the test plays the core's side.
class FakeSocket {
  static all = [];
  constructor(url) {
    this.url = url;
    this.sent = [];
    FakeSocket.all.push(this);
  }
  send(text) {
    this.sent.push(JSON.parse(text));
  }
  open() {
    this.onopen?.();
  }
  reply(obj) {
    this.onmessage?.({ data: JSON.stringify(obj) });
  }
  drop() {
    this.onclose?.();
  }
}

let bridge;
beforeEach(async () => {
  vi.useFakeTimers();
  vi.resetModules();
  FakeSocket.all = [];
  const store = new Map();
  Object.assign(globalThis, {
    window: globalThis,
    WebSocket: FakeSocket,
    location: { protocol: 'http:', host: '127.0.0.1:4242', hash: '#token=t0k', pathname: '/', search: '' },
    sessionStorage: { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => store.set(k, v) },
    history: { replaceState() {} },
  });
  bridge = await import('./bridge.js');
});
afterEach(() => {
  vi.useRealTimers();
});

const settle = () => vi.advanceTimersByTimeAsync(0);

describe('browser-mode bridge', () => {
  it('queues calls until the socket opens, then sends them in order; replies match by id', async () => {
    const a = bridge.call('Status');
    const b = bridge.call('ListLogs', 'x', 1000);
    const ws = FakeSocket.all[0];
    expect(ws.url).toBe('ws://127.0.0.1:4242/bridge?token=t0k');
    expect(ws.sent).toEqual([]);
    ws.open();
    expect(ws.sent.map((m) => m.op)).toEqual(['Status', 'ListLogs']);
    expect(ws.sent[1].args).toEqual(['x', 1000]);
    // completion order may differ from call order
    ws.reply({ id: ws.sent[1].id, error: '已锁定，请先解锁' });
    ws.reply({ id: ws.sent[0].id, result: { version: '1.0.1' } });
    await expect(b).rejects.toThrow('已锁定，请先解锁');
    await expect(a).resolves.toEqual({ version: '1.0.1' });
  });

  it('an operation without a value resolves to null', async () => {
    const p = bridge.call('Lock');
    const ws = FakeSocket.all[0];
    ws.open();
    ws.reply({ id: ws.sent[0].id, result: null });
    await expect(p).resolves.toBeNull();
  });

  it('a dropped socket fails the calls on the wire with a sentence and reconnects', async () => {
    const p = bridge.call('Connect', { hostId: 'h' });
    const ws = FakeSocket.all[0];
    ws.open();
    ws.drop();
    await expect(p).rejects.toThrow('与程序核心的连接已断开，操作结果未知，请重试。');
    const q = bridge.call('Status'); // made while down: waits for the next socket
    await vi.advanceTimersByTimeAsync(250);
    const ws2 = FakeSocket.all[1];
    expect(ws2).toBeDefined();
    ws2.open();
    expect(ws2.sent.map((m) => m.op)).toEqual(['Status']);
    ws2.reply({ id: ws2.sent[0].id, result: 1 });
    await expect(q).resolves.toBe(1);
  });

  it('a socket that never opens (refused token) fails the waiting calls instead of hanging', async () => {
    const p = bridge.call('Status');
    FakeSocket.all[0].drop();
    await expect(p).rejects.toThrow('连不上程序核心：请用程序给出的地址重新打开本页。');
  });

  it('delivers events to subscribers until disposed; acknowledgements are plain frames', async () => {
    const got = [];
    const off = bridge.on('term:data', (p) => got.push(p.id));
    bridge.startBridge();
    const ws = FakeSocket.all[0];
    ws.open();
    ws.reply({ event: 'term:data', payload: { id: 's1', d: '' } });
    ws.reply({ event: 'xfer:done', payload: { xid: 'x' } });
    off();
    ws.reply({ event: 'term:data', payload: { id: 's2', d: '' } });
    expect(got).toEqual(['s1']);
    bridge.ack('s1', 4096);
    bridge.ack('s1', 0); // nothing to acknowledge
    expect(ws.sent).toEqual([{ ack: 's1', n: 4096 }]);
    await settle();
  });
});

describe('native-window bridge', () => {
  it('posts JSON text to the message handler and takes answers through __qvBridge.receive', async () => {
    const posted = [];
    globalThis.webkit = { messageHandlers: { qv: { postMessage: (t) => posted.push(JSON.parse(t)) } } };
    try {
      vi.resetModules();
      const b = await import('./bridge.js');
      const p = b.call('SftpList', 'sid', '');
      expect(posted).toEqual([{ id: posted[0].id, op: 'SftpList', args: ['sid', ''] }]);
      globalThis.__qvBridge.receive({ id: posted[0].id, result: { path: '/root', entries: [] } });
      await expect(p).resolves.toEqual({ path: '/root', entries: [] });
      expect(FakeSocket.all).toEqual([]);
    } finally {
      delete globalThis.webkit;
    }
  });
});
