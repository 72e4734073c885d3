// The page's one way to the core: `call` runs an operation by name, `on` subscribes to an event.
// In the native window the messages go through the WebKit script message handler "qv" and the
// core answers by calling window.__qvBridge.receive(obj); in browser mode they are JSON text frames
// on a WebSocket that needs the access token the program printed.

const pending = new Map(); // call id -> { resolve, reject, frame, sent }
const handlers = new Map(); // event name -> Set of handlers
let nextId = 1;
let transport = null;

const DROPPED = '与程序核心的连接已断开，操作结果未知，请重试。';
const UNREACHABLE = '连不上程序核心：请用程序给出的地址重新打开本页。';
const TOKEN_KEY = 'qvToken';

function dispatch(msg) {
  if (!msg || typeof msg !== 'object') return;
  if (typeof msg.event === 'string') {
    const set = handlers.get(msg.event);
    if (!set) return;
    for (const h of [...set]) {
      try {
        h(msg.payload);
      } catch (e) {
        console.error(e);
      }
    }
    return;
  }
  const p = pending.get(msg.id);
  if (!p) return;
  pending.delete(msg.id);
  if (Object.prototype.hasOwnProperty.call(msg, 'error') && msg.error != null) p.reject(new Error(String(msg.error)));
  else p.resolve(msg.result === undefined ? null : msg.result);
}

function nativeTransport(port) {
  window.__qvBridge = {
    receive(obj) {
      if (typeof obj === 'string') {
        try {
          obj = JSON.parse(obj);
        } catch {
          return;
        }
      }
      dispatch(obj);
    },
  };
  return {
    send(obj) {
      port.postMessage(JSON.stringify(obj));
      return true;
    },
  };
}

// Takes the token out of the visible address (it would otherwise sit in the history and in
// screenshots) and keeps it for this tab only, so that a reload still connects.
export function takeToken(loc = window.location, store = window.sessionStorage, hist = window.history) {
  const m = /(?:^#|&)token=([^&]*)/.exec(loc.hash || '');
  if (m) {
    const token = decodeURIComponent(m[1]);
    try {
      store.setItem(TOKEN_KEY, token);
    } catch {
      /* storage refused: the token still serves this load */
    }
    hist.replaceState(null, '', loc.pathname + loc.search);
    return token;
  }
  try {
    return store.getItem(TOKEN_KEY) || '';
  } catch {
    return '';
  }
}

function socketTransport() {
  const token = takeToken();
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  const url = `${scheme}://${location.host}/bridge?token=${encodeURIComponent(token)}`;
  let ws = null;
  let open = false;
  let delay = 200;
  let queue = []; // frames waiting for an open socket

  function connect() {
    ws = new WebSocket(url);
    ws.onopen = () => {
      open = true;
      delay = 200;
      const q = queue;
      queue = [];
      for (const f of q) ws.send(f.text);
      for (const f of q) if (f.id != null && pending.has(f.id)) pending.get(f.id).sent = true;
    };
    ws.onmessage = (e) => {
      let m;
      try {
        m = JSON.parse(e.data);
      } catch {
        return;
      }
      dispatch(m);
    };
    ws.onclose = () => {
      const everOpen = open;
      open = false;
      ws = null;
      if (!everOpen) {
        // Refused (wrong token) or nobody listening: the waiting calls would otherwise wait forever.
        const q = queue;
        queue = [];
        for (const f of q) {
          const p = f.id != null && pending.get(f.id);
          if (p) {
            pending.delete(f.id);
            p.reject(new Error(UNREACHABLE));
          }
        }
      }
      // Calls already on the wire may or may not have run; their callers must not wait forever.
      for (const [id, p] of pending) {
        if (p.sent) {
          pending.delete(id);
          p.reject(new Error(DROPPED));
        }
      }
      setTimeout(connect, delay);
      delay = Math.min(delay * 2, 5000);
    };
  }
  connect();
  return {
    send(obj) {
      const text = JSON.stringify(obj);
      if (open && ws) {
        ws.send(text);
        return true;
      }
      queue.push({ id: obj.id, text });
      return false;
    },
  };
}

function ensureTransport() {
  if (transport) return transport;
  const port = typeof window !== 'undefined' && window.webkit?.messageHandlers?.qv;
  transport = port ? nativeTransport(port) : socketTransport();
  return transport;
}

/** Runs a core operation; resolves to its result, rejects with an Error carrying the core's text. */
export function call(op, ...args) {
  const t = ensureTransport();
  const id = nextId++;
  return new Promise((resolve, reject) => {
    const p = { resolve, reject, sent: false };
    pending.set(id, p);
    try {
      p.sent = t.send({ id, op, args });
    } catch (e) {
      pending.delete(id);
      reject(e);
    }
  });
}

/** Subscribes to a core event; returns the disposer. */
export function on(event, handler) {
  if (!handlers.has(event)) handlers.set(event, new Set());
  handlers.get(event).add(handler);
  return () => handlers.get(event)?.delete(handler);
}

/** Tells the core that `n` bytes of a session's output have been processed by its terminal. */
export function ack(sid, n) {
  if (!sid || !(n > 0)) return;
  ensureTransport().send({ ack: sid, n });
}

/** Starts the transport before the first call (so the socket is opening while the page builds). */
export function startBridge() {
  ensureTransport();
}

// For tests: feed a message as if the core had sent it.
export const _dispatch = dispatch;
