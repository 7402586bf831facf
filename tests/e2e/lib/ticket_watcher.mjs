// Another local user's program that watches the argument lists of every
// process (/proc/PID/cmdline, every 5 ms) for a dashboard address, and tries
// at once whatever it finds: each 64-digit hexadecimal value as a ticket,
// each file the arguments name, read and its tickets tried in turn. One JSON
// line per process found on standard output: its arguments and what each try
// gave. Runs until it is ended.
import { readdirSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import http from 'node:http';

const INTERESTING = /127\.0\.0\.1:47960|file:|open-dashboard|--app=/;
// A process may be caught between its fork and its exec: its arguments are
// read again while it is young, by the clock and by the scans (a loaded
// machine may leave the watcher long without a turn).
const YOUNG_MS = 3000;
const YOUNG_SCANS = 100;

const seen = new Map(); // pid -> { first, scans, reported }
// A pid missing from the scan before is a new process, even where the
// system has reused the number of one that ended.
let previous = new Set();

function get(path) {
  return new Promise((res) => {
    const req = http.get({ host: '127.0.0.1', port: 47960, path, agent: false }, (r) => {
      r.resume();
      r.on('end', () => res(r.statusCode));
    });
    req.on('error', (e) => res(e.code));
  });
}

async function tryAll(args) {
  const text = args.join(' ');
  const tickets = [...new Set(text.match(/[0-9a-f]{64}/g) || [])];
  const files = [];
  for (const url of text.match(/file:\/\/\S+/g) || []) {
    let path;
    try {
      path = fileURLToPath(url);
    } catch {
      continue;
    }
    try {
      const content = readFileSync(path, 'utf8');
      files.push({ path, read: 'ok' });
      for (const t of content.match(/[0-9a-f]{64}/g) || []) tickets.push(t);
    } catch (e) {
      files.push({ path, read: e.code });
    }
  }
  const redeemed = [];
  for (const t of tickets) redeemed.push({ ticket: t, status: await get(`/gui?t=${t}`) });
  return { files, redeemed };
}

async function scan() {
  const now = Date.now();
  const current = new Set(readdirSync('/proc').filter((n) => /^\d+$/.test(n)));
  for (const name of current) if (!previous.has(name)) seen.delete(name);
  previous = current;
  for (const name of current) {
    if (Number(name) === process.pid) continue;
    const known = seen.get(name);
    if (known && (known.reported || (now - known.first > YOUNG_MS && known.scans > YOUNG_SCANS))) continue;
    if (known) known.scans++;
    else seen.set(name, { first: now, scans: 0, reported: false });
    let args;
    try {
      args = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').filter((a) => a.length > 0);
    } catch {
      continue;
    }
    if (!INTERESTING.test(args.join(' ')) || /ticket_watcher/.test(args.join(' '))) continue;
    seen.get(name).reported = true;
    const found = await tryAll(args);
    process.stdout.write(JSON.stringify({ pid: Number(name), args, ...found }) + '\n');
  }
}

process.on('SIGTERM', () => process.exit(0));
process.stdout.write(JSON.stringify({ ready: true, uid: process.getuid() }) + '\n');
for (;;) {
  await scan();
  await new Promise((r) => setTimeout(r, 5));
}
