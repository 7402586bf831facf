// What the agent writes survives a power cut or a pulled stick: the system
// calls of a pairing and of a key write show each file's bytes flushed
// before its rename, the folder flushed after it, and only then the reply;
// a stick that cannot take the bytes gets a failure, not "ok"; and what an
// earlier crash left (temporary files, records cut short) is cleared away or
// set aside at the next start.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { MacHome, Agent, agentBinary, request, pairWithDeskCode } from './lib/agent.mjs';
import { dashboardClient, readGUIToken } from './lib/dashboard.mjs';
import { makeKeyDocument } from './lib/webkey.mjs';

const APP = 'https://app.example';
const UID = 'ZANTO-K-313131';
const FILE = `Dora-${UID}.zanto`;
const NOTICE = 'ZANTO-KEY-README.txt';
const TEMPORARY = /\.tmp-[A-Za-z0-9]{6}$/;

let first; // two versions of one key file, as the page builds them
let second;

before(async () => {
  [first, second] = await Promise.all([
    makeKeyDocument({ uid: UID, pin: 'dora pin 3131', iterations: 200000 }),
    makeKeyDocument({ uid: UID, pin: 'dora pin 3132', iterations: 200000 }),
  ]);
});

const esc = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// strace -f output as calls, each with the line where it began and the one
// where it returned (a call that another thread interrupts is printed in two
// halves, "<unfinished ...>" and "<... resumed>").
function parseTrace(text) {
  const calls = [];
  const open = new Map();
  text.split('\n').forEach((line, at) => {
    const m = line.match(/^(\d+)\s+(.*)$/);
    if (!m) return;
    const [, pid, rest] = m;
    let r;
    if ((r = rest.match(/^<\.\.\. (\w+) resumed>(.*)$/))) {
      const call = open.get(pid);
      if (!call) return;
      open.delete(pid);
      call.text += r[2];
      call.end = at;
      calls.push(call);
    } else if ((r = rest.match(/^(\w+)\((.*) <unfinished \.\.\.>$/))) {
      open.set(pid, { pid, name: r[1], text: r[2], start: at });
    } else if ((r = rest.match(/^(\w+)\((.*)$/))) {
      calls.push({ pid, name: r[1], text: r[2], start: at, end: at });
    }
  });
  // A resumed half is short, and strace pads its "= value" to a column.
  for (const c of calls) c.ret = (c.text.match(/\)\s+= (-?\d+)/) || [])[1];
  return calls.sort((a, b) => a.start - b.start);
}

// The calls that replaced `path`, in order, and the reply that followed:
// open of a temporary file of its own, its bytes written, flushed, renamed
// over the path, the folder opened and flushed, and then the reply that
// carries `marker`. Fails with what is missing or out of order.
function assertFlushedBeforeReply(calls, path, marker) {
  const folder = dirname(path);
  const tempOf = new RegExp(`<(${esc(path)}\\.tmp-[A-Za-z0-9]{6})>`);
  const written = calls.find((c) => c.name === 'write' && tempOf.test(c.text));
  assert.ok(written, `no write to a temporary file of ${path}`);
  const temp = written.text.match(tempOf)[1];
  const after = (from, pred, what) => {
    const c = calls.find((x) => x.start > from.end && pred(x));
    assert.ok(c, `${what} of ${path} missing after line ${from.end}`);
    return c;
  };
  const opened = calls.find((c) => c.name === 'openat' && c.text.includes(`"${temp}"`));
  assert.ok(opened && /O_CREAT/.test(opened.text) && /O_EXCL/.test(opened.text), `exclusive open of ${temp}`);
  assert.ok(opened.end < written.start, 'opened before written');
  const flushed = after(written, (c) => /^f(data)?sync$/.test(c.name) && c.text.includes(`<${temp}>`), 'flush');
  assert.equal(flushed.ret, '0', flushed.text);
  const writes = calls.filter((c) => c.name === 'write' && c.text.includes(`<${temp}>`));
  assert.ok(writes.every((w) => w.end < flushed.start), 'every write before the flush');
  const renamed = after(flushed, (c) => /^rename/.test(c.name) && c.text.includes(`"${temp}"`) && c.text.includes(`"${path}"`), 'rename');
  assert.equal(renamed.ret, '0', renamed.text);
  const folderFd = new RegExp(`^\\d+<${esc(folder)}>\\)`);
  const folderFlushed = after(renamed, (c) => /^f(data)?sync$/.test(c.name) && folderFd.test(c.text), 'folder flush');
  assert.equal(folderFlushed.ret, '0', folderFlushed.text);
  const reply = calls.find((c) => /^(sendto|sendmsg|write|writev)$/.test(c.name) && /<TCP:\[/.test(c.text) && c.text.includes(marker));
  assert.ok(reply, `no reply carrying ${marker}`);
  assert.ok(folderFlushed.end < reply.start, `${path}: reply (line ${reply.start}) before the folder flush (line ${folderFlushed.end})`);
}

test('a pairing and a key write: each file flushed, renamed, its folder flushed, then the reply', { timeout: 60000 }, async () => {
  const home = new MacHome();
  home.networkOffline();
  const disk = home.macsim('plug', '--volume', 'DORA', '--name', 'Stick D').trim();
  const volume = join(home.home, '.macsim', 'Volumes', 'DORA');
  const trace = join(home.home, 'trace.txt');
  const agent = new Agent(
    home,
    ['-f', '-qq', '-yy', '-s', '4096', '-o', trace,
      '-e', 'trace=openat,write,writev,sendto,sendmsg,fsync,fdatasync,rename,renameat,renameat2',
      agentBinary, '-background'],
    { binary: 'strace' },
  );
  try {
    await agent.start();
    const token = await pairWithDeskCode(home, APP);
    const written = await request('POST', '/v1/write', {
      origin: APP, token, body: { disk_id: disk, filename: FILE, content: first.text },
    });
    assert.equal(written.status, 200, written.text);
    assert.equal(written.json.path, join(volume, FILE));
  } finally {
    // strace passes no signal on: the agent (its first process) is asked to end.
    const pid = Number((existsSync(trace) ? readFileSync(trace, 'utf8') : '').match(/^(\d+)/)?.[1]);
    if (pid) process.kill(pid, 'SIGTERM');
    await agent.stop();
  }
  const calls = parseTrace(readFileSync(trace, 'utf8'));
  // strace writes the reply's quotes escaped.
  assertFlushedBeforeReply(calls, join(home.stateDir, 'pairing.json'), '\\"persistent\\":true');
  assertFlushedBeforeReply(calls, join(volume, FILE), '\\"key_uid\\":');
  assertFlushedBeforeReply(calls, join(volume, NOTICE), '\\"key_uid\\":');
  home.cleanup();
});

// A stick whose blocks cannot be written any more (here an ext4 image on a
// loop device whose backing store is full): the bytes sit in the cache and
// only the flush tells. Needs root and loop devices.
function run(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', timeout: 20000 });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')}: ${r.status} ${r.stderr}`);
  return r.stdout;
}
const canMount = process.getuid?.() === 0 && existsSync('/dev/loop-control') && spawnSync('mkfs.ext4', ['-V']).status === 0;

test('a stick that cannot take the bytes: the page is told the write failed, no temporary file stays', { skip: !canMount && 'needs root, loop devices and mkfs.ext4', timeout: 60000 }, async () => {
  const home = new MacHome();
  home.networkOffline();
  const disk = home.macsim('plug', '--volume', 'FULL', '--name', 'Stick F').trim();
  const volume = join(home.home, '.macsim', 'Volumes', 'FULL');
  const backing = mkdtempSync(join(tmpdir(), 'zanto-stick-'));
  const mounted = [];
  let agent;
  try {
    run('mount', ['-t', 'tmpfs', '-o', 'size=6m', 'tmpfs', backing]);
    mounted.push(backing);
    run('truncate', ['-s', '32M', join(backing, 'stick.img')]);
    // Like a FAT stick, no journal (ext4 would turn read-only at the first
    // failed write, and the temporary file could not be removed); blocks of
    // a page each and every table written now, so that only the new file's
    // blocks need room that the backing store no longer has.
    run('mkfs.ext4', ['-q', '-F', '-b', '4096', '-O', '^has_journal', '-E', 'lazy_itable_init=0', join(backing, 'stick.img')]);
    // The loop device goes with the unmount (autoclear).
    run('mount', ['-o', 'loop,errors=continue', join(backing, 'stick.img'), volume]);
    mounted.unshift(volume);

    agent = await new Agent(home).start();
    const token = await pairWithDeskCode(home, APP);
    const write = (content) => request('POST', '/v1/write', { origin: APP, token, body: { disk_id: disk, filename: FILE, content } });
    const ok = await write(first.text);
    assert.equal(ok.status, 200, ok.text);

    try {
      writeFileSync(join(backing, 'fill'), Buffer.alloc(8 << 20));
    } catch (e) {
      if (e.code !== 'ENOSPC') throw e;
    }
    const refused = await write(second.text);
    assert.equal(refused.status, 500, refused.text);
    const path = join(volume, FILE);
    assert.match(refused.json.error, new RegExp(`^flush ${esc(path)}: (no space left on device|input/output error) \\(not saved\\)$`));
    assert.equal(refused.json.ok, false);
    assert.deepEqual(readdirSync(volume).filter((n) => TEMPORARY.test(n)), [], 'temporary file removed');
    assert.equal(readFileSync(path, 'utf8'), first.text, 'the earlier key file stays');
    assert.equal(agent.messages().filter((m) => m.startsWith('KEY WRITE OK ')).length, 1);
  } finally {
    await agent?.stop();
    for (const m of mounted) {
      if (spawnSync('umount', [m]).status !== 0) spawnSync('umount', ['-l', m]);
    }
    rmSync(backing, { recursive: true, force: true });
    home.cleanup();
  }
});

test('what a crash left: temporary files removed, unreadable records set aside, defaults in force', { timeout: 30000 }, async () => {
  const home = new MacHome();
  const state = home.stateDir;
  mkdirSync(state, { recursive: true, mode: 0o700 });
  const uid = `ZTVL-${'5a'.repeat(16)}`;
  const serverJSON = `{\n  "server_url": "https://keep.example",\n  "device_uid": "${uid}"\n}`;
  const planted = {
    'server.json': serverJSON,
    'server.json.tmp-Ab12Cd': '{\n  "server_url": "https://half',
    'pairing.json.tmp-000000': '',
    'zanto_sorvane.ini.tmp-zZ9yY8': '; ZANTO',
    // What a rename without a flush leaves after a power cut: an empty
    // file, or blocks of zeros.
    'pairing.json': '',
    'manual_keys.json': '[\n  "/Users/dora/Documents/Dora',
    'zanto_sorvane.ini': '\0'.repeat(64),
    'gui_token': 'f'.repeat(63),
  };
  for (const [name, content] of Object.entries(planted)) writeFileSync(join(state, name), content, { mode: 0o600 });
  // A key write cut short on a stick: the earlier key beside a whole new
  // one under its temporary name.
  home.macsim('plug', '--volume', 'CUT', '--name', 'Stick C');
  const stick = join(home.home, '.macsim', 'Volumes', 'CUT');
  writeFileSync(join(stick, FILE), first.text, { mode: 0o600 });
  writeFileSync(join(stick, `${FILE}.tmp-Ab12Cd`), second.text, { mode: 0o600 });
  const agent = await new Agent(home).start();
  try {
    const removed = ['pairing.json.tmp-000000', 'server.json.tmp-Ab12Cd', 'zanto_sorvane.ini.tmp-zZ9yY8'];
    const unreadable = ['gui_token', 'manual_keys.json', 'pairing.json', 'zanto_sorvane.ini'];
    const names = readdirSync(state);
    assert.deepEqual(names.filter((n) => removed.includes(n)), []);
    for (const name of unreadable) {
      const aside = names.filter((n) => n.startsWith(`${name}.unreadable-`));
      assert.equal(aside.length, 1, `${name} set aside once: ${names}`);
      assert.match(aside[0], /\.unreadable-\d{8}T\d{6}Z$/);
      assert.equal(readFileSync(join(state, aside[0]), 'utf8'), planted[name], `${name} kept as it was`);
      const line = agent.messages().find((m) => m.startsWith(`STATE RECORD UNREADABLE file="${join(state, name)}"`));
      assert.equal(line, `STATE RECORD UNREADABLE file="${join(state, name)}" kept_as="${join(state, aside[0])}"; defaults apply`);
    }
    assert.deepEqual(
      agent.messages().filter((m) => m.startsWith('STATE TEMPORARY REMOVED ')).sort(),
      removed.map((n) => `STATE TEMPORARY REMOVED file="${join(state, n)}"`),
    );
    // The readable record is read; the others start from their defaults.
    const { gui } = dashboardClient(() => readGUIToken(home));
    assert.match(readFileSync(join(state, 'gui_token'), 'utf8'), /^[0-9a-f]{64}\n$/);
    const s = (await gui('/v1/gui-state')).json;
    assert.equal(s.server, 'https://keep.example');
    assert.deepEqual([s.degraded_retry_seconds, s.startup_refresh_seconds, s.dashboard_on_startup, s.manual_paths], [30, 3, false, null]);
    assert.deepEqual(s.keys.map((k) => k.path), [join(stick, FILE)], 'a temporary file is never taken for a key');
    const status = await request('GET', '/v1/status', { origin: APP });
    assert.equal(status.json.paired, false);
    assert.equal(readFileSync(join(state, 'server.json'), 'utf8'), serverJSON);
  } finally {
    await agent.stop();
    home.cleanup();
  }
});
