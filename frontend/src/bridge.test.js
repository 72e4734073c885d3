import { describe, expect, it } from 'vitest';
import { takeToken } from './bridge.js';

function fakes(hash) {
  const store = new Map();
  const replaced = [];
  return {
    loc: { hash, pathname: '/', search: '' },
    store: { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => store.set(k, v) },
    hist: { replaceState: (_, __, url) => replaced.push(url) },
    replaced,
  };
}

describe('takeToken', () => {
  it('takes the token from the address, keeps it and clears the address', () => {
    const f = fakes('#token=abc123');
    expect(takeToken(f.loc, f.store, f.hist)).toBe('abc123');
    expect(f.replaced).toEqual(['/']);
    // a reload has no hash any more and still finds it
    f.loc.hash = '';
    expect(takeToken(f.loc, f.store, f.hist)).toBe('abc123');
  });

  it('gives the empty text when there is none', () => {
    const f = fakes('');
    expect(takeToken(f.loc, f.store, f.hist)).toBe('');
    expect(f.replaced).toEqual([]);
  });
});
