// Starts the built program in browser mode with a temporary data folder and opens its page in
// headless Chromium (Debian's, driven by playwright-core).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const here = path.dirname(new URL(import.meta.url).pathname);
const root = path.resolve(here, '../..');
const { chromium } = await import(path.join(root, 'frontend/node_modules/playwright-core/index.mjs'));

export const BINARY = process.env.QV_BINARY || path.join(root, 'build/quorvel');
export const ARTIFACTS = process.env.QV_ARTIFACTS || path.join(root, 'test-artifacts/e2e');

export class App {
  constructor() {
    this.home = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-e2e-home-'));
    this.proc = null;
    this.url = '';
    this.stderr = '';
  }

  start() {
    return new Promise((resolve, reject) => {
      // No display: the program must not open native dialogs that nobody can answer.
      const env = { ...process.env, QUORVEL_SERVE: '127.0.0.1:0', QUORVEL_HOME: this.home };
      delete env.DISPLAY;
      delete env.WAYLAND_DISPLAY;
      this.proc = spawn(BINARY, [], {
        env,
        stdio: ['ignore', 'pipe', 'pipe'],
      });
      this.proc.stderr.on('data', (b) => (this.stderr += b));
      // An interrupted run must not leave the program running.
      const { proc, home } = this;
      process.once('exit', () => {
        if (proc.exitCode === null) proc.kill('SIGKILL');
        fs.rmSync(home, { recursive: true, force: true });
      });
      this.proc.once('exit', (code) => reject(new Error(`program ended (${code}) before printing its address: ${this.stderr}`)));
      const rl = readline.createInterface({ input: this.proc.stdout });
      rl.once('line', (line) => {
        this.url = line.trim();
        resolve(this);
      });
    });
  }

  async stop() {
    if (!this.proc || this.proc.exitCode !== null) return;
    const gone = new Promise((r) => this.proc.once('exit', r));
    this.proc.kill('SIGTERM');
    await gone;
  }

  async dispose() {
    await this.stop();
    fs.rmSync(this.home, { recursive: true, force: true });
  }
}

export async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-e2e-chrome-'));
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1360, height: 820 },
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  ctx.profile = profile;
  const close = ctx.close.bind(ctx);
  ctx.close = async () => {
    await close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return ctx;
}

export async function shot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`) });
}

/**
 * Routes the page's bridge socket through the test: every frame passes on unchanged, except the
 * operations that open native dialogs (none exist in a headless run), which `answers` replies to.
 * Returns a handle that can also push an event to the page as the core would.
 */
export async function bridgeTap(page, answers = {}) {
  const tap = { ws: null, calls: [], answers };
  await page.routeWebSocket(/\/bridge/, (ws) => {
    tap.ws = ws;
    const server = ws.connectToServer();
    ws.onMessage((msg) => {
      let m = null;
      try {
        m = JSON.parse(msg);
      } catch {
        /* not ours to read */
      }
      if (m && m.op) tap.calls.push(m);
      if (m && m.op && Object.hasOwn(tap.answers, m.op)) {
        const a = tap.answers[m.op];
        const v = typeof a === 'function' ? a(...(m.args ?? [])) : a;
        ws.send(JSON.stringify(v instanceof Error ? { id: m.id, error: v.message } : { id: m.id, result: v ?? null }));
        return;
      }
      server.send(msg);
    });
    server.onMessage((msg) => ws.send(msg));
  });
  tap.emit = (event, payload) => tap.ws.send(JSON.stringify({ event, payload }));
  return tap;
}
