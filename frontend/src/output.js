// A session's output on its way into its tab's terminal.
//
// Two costs dominate bulk output (`cat` of a big file) and neither is the parsing itself:
// - Drawing. The terminal redraws every row on each animation frame in which its content moved.
//   Pieces arriving a few kilobytes at a time, each parsed at once, move the content on nearly
//   every frame, so most of the time goes into drawing screens nobody can read. While output
//   streams in, pieces are therefore gathered and handed over together at most every
//   BULK_SPACING_MS; the terminal parses a batch in short slices, answering input in between.
//   Small pieces after a pause (an echoed key, a prompt) go in at once.
// - Acknowledgements. The core reads a session's shell only while less than its limit of output
//   is waiting to be drawn, so every byte must be acknowledged once the terminal has parsed it.
//   Parsed bytes are summed and reported once ACK_BATCH has gathered or the terminal has caught
//   up with all it was given, whichever comes first; ACK_BATCH stays well below the core's limit
//   so that the core keeps reading while the terminal parses.
import { ack } from './bridge.js';

export const ACK_BATCH = 256 * 1024;
export const BULK_SPACING_MS = 40;
// A handover at least this large marks streaming output: the next one waits its turn.
export const BULK_PIECE = 4096;

const flows = new Map(); // session id -> flow

function flowOf(tab, sid) {
  let f = flows.get(sid);
  if (!f) {
    f = { tab, queue: [], queued: 0, pending: 0, parsed: 0, timer: 0, lastAt: 0, lastSize: 0 };
    flows.set(sid, f);
  }
  return f;
}

function parsed(sid, f, n) {
  f.pending -= n;
  f.parsed += n;
  if (f.parsed >= ACK_BATCH || f.pending === 0) {
    const done = f.parsed;
    f.parsed = 0;
    ack(sid, done);
  }
}

function flush(sid, f) {
  clearTimeout(f.timer);
  f.timer = 0;
  if (!f.queued) return;
  const parts = f.queue;
  const size = f.queued;
  f.queue = [];
  f.queued = 0;
  f.lastAt = Date.now();
  f.lastSize = size;
  f.pending += size;
  if (f.tab.closed) {
    // Nobody will draw it; the core must not wait for it either.
    parsed(sid, f, size);
    return;
  }
  // Separate writes rather than one joined copy: the terminal checks its time slice between
  // writes, and the callback of the last one means all of them are parsed.
  const last = parts.length - 1;
  for (let i = 0; i < last; i++) f.tab.term.write(parts[i]);
  f.tab.term.write(parts[last], () => parsed(sid, f, size));
}

/** Writes a piece of a session's output into the tab's terminal (see above for when). */
export function writeOutput(tab, sid, bytes) {
  if (!bytes.length) return;
  const f = flowOf(tab, sid);
  f.queue.push(bytes);
  f.queued += bytes.length;
  if (f.timer) return;
  // Bounded both ways: the wall clock may be set back (or forward) meanwhile.
  const wait = f.lastSize >= BULK_PIECE ? Math.min(BULK_SPACING_MS, f.lastAt + BULK_SPACING_MS - Date.now()) : 0;
  if (wait <= 0) flush(sid, f);
  else f.timer = setTimeout(() => flush(sid, f), wait);
}

/**
 * The session leaves its tab (it ended, or the tab reconnects or closes): what is still gathered
 * goes into the terminal now, ahead of whatever the tab writes next, and the session is forgotten.
 */
export function finishOutput(sid) {
  const f = flows.get(sid);
  if (!f) return;
  flush(sid, f);
  flows.delete(sid);
}
