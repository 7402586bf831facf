// Starts the real agent with its own HOME and simulated Mac, and talks to it
// the way the web page, the server and the desk user would.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, readFileSync, existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import http from 'node:http';
import net from 'node:net';

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, '..', '..', '..');
export const buildDir = resolve(repoRoot, process.env.ZANTO_BUILD_DIR || 'build');
export const agentBinary = join(buildDir, 'zanto_sorvane');
export const macsimBinary = join(buildDir, 'macsim');
// A build with sanitizers runs several times slower: timing rules that
// depend on how long a tool run takes are checked more loosely there.
export const checkedBuild = (() => {
  try {
    return /^ZANTO_SANITIZE:STRING=\S/m.test(readFileSync(join(buildDir, 'CMakeCache.txt'), 'utf8'));
  } catch {
    return false;
  }
})();
export const PORT = 47960;
export const BASE = `http://127.0.0.1:${PORT}`;

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// The first truthy value of check(), asked every 25 ms until timeoutMs.
export async function until(what, check, timeoutMs = 8000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

// A fresh HOME holding a simulated Mac.
export class MacHome {
  constructor() {
    this.home = mkdtempSync(join(tmpdir(), 'zanto-e2e-'));
    this.macsim('init');
  }
  get env() {
    const root = join(this.home, '.macsim');
    return {
      ...process.env,
      HOME: this.home,
      PATH: `${join(root, 'usr', 'sbin')}:${join(root, 'bin')}:${process.env.PATH}`,
    };
  }
  get stateDir() {
    return join(this.home, 'Library', 'Application Support', 'ZANTO', 'Sorvane');
  }
  macsim(...args) {
    const r = spawnSync(macsimBinary, args, { env: this.env, encoding: 'utf8' });
    if (r.status !== 0) {
      throw new Error(`macsim ${args.join(' ')} failed (${r.status}): ${r.stdout}${r.stderr}`);
    }
    return r.stdout;
  }
  // The manual offline mode without a timer, set before the agent starts:
  // its server bridge then waits and leaves the browser pairing alone, which
  // tests of the browser path alone need.
  networkOffline() {
    mkdirSync(this.stateDir, { recursive: true, mode: 0o700 });
    writeFileSync(join(this.stateDir, 'zanto_sorvane.ini'), '[ZANTO]\r\nnetwork_enabled=0\r\n', { mode: 0o600 });
  }
  notifications() {
    return this.macsim('notifications')
      .split('\n')
      .filter((l) => l.length > 0)
      .map((l) => {
        const tab = l.indexOf('\t');
        return { title: l.slice(0, tab), body: l.slice(tab + 1) };
      });
  }
  // One array per tool or application run: its name, then its arguments.
  calls() {
    return this.macsim('calls')
      .split('\n')
      .filter((l) => l.length > 0)
      .map((l) => JSON.parse(l));
  }
  // Lines reach the file within a few tens of milliseconds of being made.
  logFile() {
    Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 150);
    const p = join(this.stateDir, 'zanto_sorvane.log');
    return existsSync(p) ? readFileSync(p, 'utf8') : '';
  }
  // A tool that the stopped agent had started (its server bridge reads the
  // Keychain in the background) may still write its record for a moment:
  // the removal is tried again until it has ended.
  cleanup() {
    for (let attempt = 1; ; attempt++) {
      try {
        rmSync(this.home, { recursive: true, force: true });
        return;
      } catch (e) {
        if (e.code !== 'ENOTEMPTY' || attempt >= 50) throw e;
        Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 100);
      }
    }
  }
}

// Runs the agent to its end (for launches that end by themselves).
export function runAgentSync(home, args, timeoutMs = 10000) {
  return spawnSync(agentBinary, args, { env: home.env, encoding: 'utf8', timeout: timeoutMs });
}

export class Agent {
  // binary: another copy of the agent (a personalised download).
  constructor(home, args = ['-background'], { binary = agentBinary } = {}) {
    this.home = home;
    this.args = args;
    this.binary = binary;
    this.stdout = '';
    this.stderr = '';
  }

  // takingOver: started while another agent holds the port, which it is to
  // take over.
  async start({ takingOver = false } = {}) {
    if (!takingOver) await waitPortFree();
    this.proc = spawn(this.binary, this.args, { env: this.home.env });
    this.proc.stdout.on('data', (d) => (this.stdout += d));
    this.proc.stderr.on('data', (d) => (this.stderr += d));
    // 'close' waits for the pipes, so a sanitizer report at exit is complete.
    this.exited = new Promise((res) =>
      this.proc.on('close', (code, signal) => {
        if (/Sanitizer/.test(this.stderr)) process.stderr.write(`agent sanitizer report:\n${this.stderr}\n`);
        res({ code, signal });
      }),
    );
    await this.waitForLog(/GUI READY/, 8000);
    return this;
  }

  lines() {
    return this.stdout.split('\n').filter((l) => l.length > 0);
  }

  // Log messages without their time stamp and tag.
  messages() {
    return this.lines().map((l) => l.replace(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[ZANTO SORVANE\] /, ''));
  }

  async waitForLog(pattern, timeoutMs = 5000) {
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline) {
      const hit = this.messages().find((m) => pattern.test(m));
      if (hit) return hit;
      if (this.proc.exitCode !== null) break;
      await sleep(20);
    }
    throw new Error(`log line ${pattern} not seen; log:\n${this.stdout}\n${this.stderr}`);
  }

  async stop() {
    if (this.proc && this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill('SIGTERM');
      await this.exited;
    }
    await waitPortFree();
  }
}

async function waitPortFree(timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const free = await new Promise((res) => {
      const s = net.createServer();
      s.once('error', () => res(false));
      s.listen(PORT, '127.0.0.1', () => s.close(() => res(true)));
    });
    if (free) return;
    await sleep(50);
  }
  throw new Error(`port ${PORT} still taken`);
}

// One HTTP request on a fresh connection. body: object (sent as JSON) or string.
export function request(method, path, { origin, token, body, headers = {} } = {}) {
  const h = { ...headers };
  if (origin !== undefined) h['Origin'] = origin;
  if (token !== undefined) h['X-Zanto-Key-Token'] = token;
  let payload;
  if (body !== undefined) {
    payload = typeof body === 'string' || Buffer.isBuffer(body) ? body : JSON.stringify(body);
    h['Content-Type'] = h['Content-Type'] || 'application/json';
    h['Content-Length'] = Buffer.byteLength(payload);
  }
  return new Promise((res, rej) => {
    const req = http.request(
      { host: '127.0.0.1', port: PORT, method, path, headers: h, agent: false },
      (r) => {
        const chunks = [];
        r.on('data', (c) => chunks.push(c));
        r.on('end', () => {
          const text = Buffer.concat(chunks).toString('utf8');
          let json;
          try {
            json = JSON.parse(text);
          } catch {
            json = undefined;
          }
          res({ status: r.statusCode, headers: r.headers, text, json });
        });
      },
    );
    req.on('error', rej);
    if (payload !== undefined) req.write(payload);
    req.end();
  });
}

// Pairs an origin with the code that the desk notification shows.
export async function pairWithDeskCode(home, origin) {
  await request('GET', '/v1/status', { origin });
  const code = await readPairingCode(home, origin);
  const r = await request('POST', '/v1/pair', { origin, body: { code, origin } });
  if (r.status !== 200) throw new Error(`pairing failed: ${r.status} ${r.text}`);
  return r.json.token;
}

export async function readPairingCode(home, origin, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  const prefix = `Code d'appairage pour ${origin} : `;
  while (Date.now() < deadline) {
    const n = home.notifications().find((x) => x.body.startsWith(prefix));
    if (n) return n.body.slice(prefix.length);
    await sleep(25);
  }
  throw new Error(`no pairing code notification for ${origin}`);
}
