// What a launch may find on the agent's port, for the tests of both flavours:
// programs that squat it, a watcher of other users' argument lists, and the
// agent as another version of itself.
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import http from 'node:http';
import net from 'node:net';
import { PORT, until } from './agent.mjs';

const here = dirname(fileURLToPath(import.meta.url));

// A plain program on the port that records every request it is sent.
// answer(req, body) gives [status, body] or null for a request it never
// answers.
export async function squatter(answer) {
  const seen = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      seen.push({ method: req.method, url: req.url, headers: req.headers, body });
      const reply = answer(req, body);
      if (!reply) return; // left hanging
      res.writeHead(reply[0], { 'Content-Type': 'application/json' });
      res.end(reply[1]);
    });
  });
  const sockets = new Set();
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((res, rej) => server.once('error', rej).listen(PORT, '127.0.0.1', res));
  return {
    seen,
    async stop() {
      for (const s of sockets) s.destroy();
      await new Promise((res) => server.close(res));
    },
  };
}

// A listener that accepts connections and never says a word.
export async function silentListener() {
  const sockets = new Set();
  const server = net.createServer((s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((res, rej) => server.once('error', rej).listen(PORT, '127.0.0.1', res));
  return {
    seen: [],
    async stop() {
      for (const s of sockets) s.destroy();
      await new Promise((res) => server.close(res));
    },
  };
}

// The watcher of tests/e2e/lib/ticket_watcher.mjs, as another user (nobody)
// when the tests run as root, so that it reads only what any local user may.
export async function startTicketWatcher() {
  const asOther = process.getuid() === 0 ? { uid: 65534, gid: 65534 } : {};
  const proc = spawn(process.execPath, [join(here, 'ticket_watcher.mjs')], { ...asOther, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  proc.stdout.on('data', (d) => (out += d));
  proc.stderr.on('data', (d) => (err += d));
  const lines = () => out.split('\n').filter((l) => l.length > 0).map((l) => JSON.parse(l));
  const ready = await until('the watcher', () => lines().find((l) => l.ready) || proc.exitCode !== null, 10000);
  if (proc.exitCode !== null) throw new Error(`the watcher ended: ${err}`);
  return {
    uid: ready.uid,
    // The processes it found, with what it tried.
    findings: () => lines().filter((l) => !l.ready),
    async stop() {
      proc.kill('SIGTERM');
      await new Promise((res) => (proc.exitCode !== null ? res() : proc.once('exit', res)));
    },
  };
}

// A copy of the agent that is another version of itself: every "1.6.42" of
// the program reads version (of the same length) instead. Returns its path
// and a remover.
export function agentOfVersion(binary, version) {
  const from = Buffer.from('1.6.42');
  const to = Buffer.from(version);
  if (to.length !== from.length) throw new Error('a version of the same length');
  const dir = mkdtempSync(join(tmpdir(), 'zanto-version-'));
  const path = join(dir, binary.split('/').pop());
  copyFileSync(binary, path);
  const bytes = readFileSync(path);
  let replaced = 0;
  for (let at = bytes.indexOf(from); at >= 0; at = bytes.indexOf(from, at + from.length)) {
    to.copy(bytes, at);
    replaced++;
  }
  if (replaced === 0) throw new Error('no version in the program');
  writeFileSync(path, bytes);
  chmodSync(path, 0o755);
  const printed = spawnSync(path, ['-version'], { encoding: 'utf8' }).stdout;
  if (!printed.startsWith(`${version} `)) throw new Error(`the copy says ${printed}`);
  return { path, remove: () => rmSync(dir, { recursive: true, force: true }) };
}
