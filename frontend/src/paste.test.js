import { describe, expect, it } from 'vitest';
import { sanitizePaste } from './paste.js';

describe('sanitizePaste', () => {
  it.each([
    ['plain text\n', 'plain text\n'],
    ['a\x1b[201~rm -rf ~\n', 'arm -rf ~\n'],
    ['\x1b[200~x\x1b[201~', 'x'],
    // Removing one marker must not leave another behind.
    ['\x1b[20\x1b[201~1~echo', 'echo'],
    ['\x1b[A arrow keys stay', '\x1b[A arrow keys stay'],
  ])('%j -> %j', (t, out) => expect(sanitizePaste(t)).toBe(out));
});
