// The page's one state record, the session index and the layout preferences kept in local storage.

function readPref(key) {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function readClosedGroups() {
  try {
    const v = JSON.parse(readPref('closedGroups') || '[]');
    return new Set(Array.isArray(v) ? v.map(String) : []);
  } catch {
    return new Set();
  }
}

export const S = {
  hosts: [],
  groups: [],
  creds: [],
  settings: {},
  tabs: [],
  active: null,
  closedGroups: typeof window === 'undefined' ? new Set() : readClosedGroups(),
  filter: '',
  locked: true,
  lastAct: Date.now(),
};

/** Core session id -> tab record. Core events for ids not in here are dropped. */
export const sessionTabs = new Map();

export const prefs = {
  get: readPref,
  set(key, value) {
    try {
      window.localStorage.setItem(key, String(value));
    } catch {
      /* storage full or refused: the preference just does not survive a restart */
    }
  },
};

export function clamp(v, lo, hi) {
  return Math.min(hi, Math.max(lo, v));
}

/** A numeric preference, `def` when absent or not a number, clamped to lo..hi. */
export function numPref(key, def, lo, hi) {
  const n = parseInt(readPref(key) ?? '', 10);
  return clamp(Number.isFinite(n) ? n : def, lo, hi);
}
