// A real OpenSSH server for the browser tests: its own host key, config and (when we run as root)
// a temporary account with a password and an authorized key. Listens on 127.0.0.1 only.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import crypto from 'node:crypto';

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on('error', reject);
  });
}

function waitPort(port, ms = 10000) {
  const until = Date.now() + ms;
  return new Promise((resolve, reject) => {
    const tryOnce = () => {
      const c = net.connect(port, '127.0.0.1');
      c.once('connect', () => {
        c.destroy();
        resolve();
      });
      c.once('error', () => {
        c.destroy();
        if (Date.now() > until) reject(new Error(`sshd did not listen on ${port}`));
        else setTimeout(tryOnce, 50);
      });
    };
    tryOnce();
  });
}

const keygen = (file, type = 'ed25519', comment = '') =>
  execFileSync('ssh-keygen', ['-q', '-t', type, '-N', '', '-C', comment, '-f', file], { stdio: 'ignore' });

export function fingerprint(pubFile) {
  // "256 SHA256:xxxx comment (ED25519)"
  return execFileSync('ssh-keygen', ['-lf', pubFile]).toString().split(' ')[1];
}

export class Sshd {
  constructor() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-e2e-sshd-'));
    this.proc = null;
    this.port = 0;
    this.isRoot = process.getuid?.() === 0;
  }

  /** Creates the account, the keys and starts the server. */
  async start() {
    const d = this.dir;
    // An interrupted run (Ctrl+C, a time-out) must not leave the account or the server behind.
    this.onExit = () => this.disposeSync();
    process.once('exit', this.onExit);
    for (const sig of ['SIGINT', 'SIGTERM']) process.once(sig, () => process.exit(130));
    fs.chmodSync(d, 0o755);
    this.clientKey = path.join(d, 'client_ed25519');
    keygen(this.clientKey, 'ed25519', 'qv-e2e');
    if (this.isRoot) {
      this.user = `qve2e${crypto.randomBytes(3).toString('hex')}`;
      this.home = path.join(d, 'home');
      this.password = crypto.randomBytes(12).toString('base64url');
      execFileSync('useradd', ['-M', '-d', this.home, '-s', '/bin/bash', this.user]);
      fs.mkdirSync(path.join(this.home, '.ssh'), { recursive: true });
      execFileSync('chpasswd', { input: `${this.user}:${this.password}\n` });
    } else {
      this.user = os.userInfo().username;
      this.home = os.homedir();
      this.password = null;
    }
    this.authKeys = this.isRoot ? path.join(this.home, '.ssh', 'authorized_keys') : path.join(d, 'authorized_keys');
    fs.writeFileSync(this.authKeys, fs.readFileSync(`${this.clientKey}.pub`));
    if (this.isRoot) execFileSync('chown', ['-R', `${this.user}:`, this.home]);
    this.port = await freePort();
    this.newHostKey();
    await this.run();
    return this;
  }

  /** A fresh host key (used before a restart to show a changed key). */
  newHostKey() {
    this.hostKey = path.join(this.dir, `host_${crypto.randomBytes(3).toString('hex')}`);
    keygen(this.hostKey);
    this.hostFinger = fingerprint(`${this.hostKey}.pub`);
  }

  async run() {
    const cfg = path.join(this.dir, 'sshd_config');
    fs.writeFileSync(
      cfg,
      [
        `Port ${this.port}`,
        'ListenAddress 127.0.0.1',
        `HostKey ${this.hostKey}`,
        `PidFile ${path.join(this.dir, 'sshd.pid')}`,
        `AuthorizedKeysFile ${this.isRoot ? '.ssh/authorized_keys' : this.authKeys}`,
        'UsePAM no',
        `PasswordAuthentication ${this.isRoot ? 'yes' : 'no'}`,
        'KbdInteractiveAuthentication no',
        'PubkeyAuthentication yes',
        'PermitRootLogin no',
        'StrictModes no',
        'Subsystem sftp /usr/lib/openssh/sftp-server',
        'LogLevel ERROR',
        '',
      ].join('\n')
    );
    fs.mkdirSync('/run/sshd', { recursive: true });
    this.proc = spawn('/usr/sbin/sshd', ['-D', '-e', '-f', cfg], { stdio: ['ignore', 'ignore', 'pipe'] });
    this.log = '';
    this.proc.stderr.on('data', (b) => (this.log += b));
    await waitPort(this.port);
  }

  async stop() {
    if (!this.proc) return;
    const p = this.proc;
    this.proc = null;
    const gone = new Promise((r) => p.once('exit', r));
    p.kill('SIGTERM');
    await gone;
  }

  /** Stops, takes a new host key, and starts again on the same port. */
  async restartWithNewKey() {
    await this.stop();
    this.newHostKey();
    await this.run();
  }

  async dispose() {
    await this.stop();
    this.disposeSync();
  }

  disposeSync() {
    if (this.onExit) process.removeListener('exit', this.onExit);
    this.onExit = null;
    if (this.proc) {
      this.proc.kill('SIGKILL');
      this.proc = null;
    }
    if (this.isRoot && this.user) {
      try {
        execFileSync('pkill', ['-KILL', '-u', this.user], { stdio: 'ignore' });
      } catch {
        /* no process left */
      }
      // userdel refuses while the account's killed processes are still being reaped.
      for (let i = 0; i < 20; i++) {
        try {
          execFileSync('userdel', [this.user], { stdio: 'ignore' });
          break;
        } catch {
          execFileSync('sleep', ['0.1']);
        }
      }
      this.user = null;
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}
