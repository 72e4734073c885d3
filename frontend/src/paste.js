// Pasted text must not be able to end bracketed paste early: a text holding ESC [ 2 0 1 ~ would
// otherwise let the rest of it run as typed commands. xterm.js 6 wraps the text as it is, so the
// markers are taken out here (repeatedly, since removing one can join the pieces of another).
const MARKERS = /\x1b\[20[01]~/g;

export function sanitizePaste(text) {
  let prev;
  let s = String(text);
  do {
    prev = s;
    s = s.replace(MARKERS, '');
  } while (s !== prev);
  return s;
}
