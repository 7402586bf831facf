// Runs benchmark parts side by side, each in a network namespace of its own
// (the agent's port is fixed): the program runs itself again under
// `unshare -n` with --part and the part's arguments, and each part writes
// one JSON object a line on its standard output ({ sample }, { event },
// { done }). Needs root with unshare and ip; without them, one part runs at
// a time in this namespace.
import { spawn, spawnSync } from 'node:child_process';
import { createInterface } from 'node:readline';

export function namespacesAvailable() {
  if (process.getuid?.() !== 0) return false;
  const r = spawnSync('unshare', ['-n', 'sh', '-c', 'ip link set lo up'], { stdio: 'ignore' });
  return r.status === 0;
}

// Starts `node script --part ...args` in a fresh namespace (or here).
// onLine(object) gets each JSON line; resolves with the { done } object.
export function runPart(script, args, onLine = () => {}, { isolated = namespacesAvailable() } = {}) {
  const node = [process.execPath, script, '--part', ...args];
  const cmd = isolated ? ['unshare', '-n', 'sh', '-c', 'ip link set lo up && exec "$@"', 'part', ...node] : node;
  const proc = spawn(cmd[0], cmd.slice(1), { stdio: ['ignore', 'pipe', 'inherit'], env: process.env });
  let done = null;
  createInterface({ input: proc.stdout }).on('line', (line) => {
    let o;
    try {
      o = JSON.parse(line);
    } catch {
      process.stderr.write(`${line}\n`);
      return;
    }
    if (o.done) done = o.done;
    onLine(o);
  });
  return new Promise((res, rej) =>
    proc.once('close', (code) => (done ? res(done) : rej(new Error(`part ${args.join(' ')} ended (${code}) without a result`)))),
  );
}

export function emit(o) {
  process.stdout.write(`${JSON.stringify(o)}\n`);
}

// The value of --name in argv, or def.
export function option(argv, name, def) {
  const i = argv.indexOf(`--${name}`);
  return i >= 0 && i + 1 < argv.length ? argv[i + 1] : def;
}
