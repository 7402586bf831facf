// The state folder as it may be found: full or read-only (the browser
// pairing tells whether it was saved, and saves it once writing works; the
// dashboard's actions answer 500 in one form), holding what cannot be a
// record (a FIFO, a sparse file of 1 GiB: start-up goes on, they are set
// aside), open to others (closed) or another user's (refused).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, chownSync, existsSync, mkdirSync, readdirSync, readFileSync, statSync, truncateSync, writeFileSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';
import { MacHome, Agent, readPairingCode, request, runAgentSync } from './lib/agent.mjs';
import { readGUIToken } from './lib/dashboard.mjs';
import { Mounts, fillUp, mountsUnavailable } from './lib/mounts.mjs';

const APP = 'https://app.example';
const homes = [];
let mounts;

function freshHome() {
  const home = new MacHome();
  homes.push(home);
  return home;
}

after(() => {
  mounts?.unmountAll();
  for (const home of homes) home.cleanup();
});

// A state folder on a small file system of its own, offline by hand with a
// server address (the settings savers need one).
function homeWithOwnStateFolder() {
  const home = freshHome();
  mounts ??= new Mounts();
  mounts.tmpfs(home.stateDir, 1024);
  writeFileSync(join(home.stateDir, 'zanto_sorvane.ini'), '[ZANTO]\r\nserver_url=https://zanto.example\r\nnetwork_enabled=0\r\n', { mode: 0o600 });
  return home;
}

const ways = [
  { name: 'read-only', spoil: (h) => mounts.readOnly(h.stateDir), mend: (h) => mounts.writable(h.stateDir) },
  { name: 'full', spoil: (h) => (h.filler = fillUp(h.stateDir)), mend: (h) => h.filler.free() },
];

for (const way of ways) {
  test(`browser pairing in a ${way.name} state folder says it was not saved, and is saved once writing works`, { skip: mountsUnavailable() ?? false }, async () => {
    const home = homeWithOwnStateFolder();
    let agent = await new Agent(home).start();
    let token;
    try {
      way.spoil(home);
      await request('GET', '/v1/status', { origin: APP });
      const code = await readPairingCode(home, APP);
      const paired = await request('POST', '/v1/pair', { origin: APP, body: { code, origin: APP } });
      assert.equal(paired.status, 200, paired.text);
      assert.equal(paired.json.persistent, false);
      token = paired.json.token;
      await agent.waitForLog(/^PAIRING PERSIST ERROR error=/);
      await agent.waitForLog(new RegExp(`^PAIRING OK origin="${APP}" persistent=false$`));
      const restored = await request('POST', '/v1/restore', { origin: APP, body: { origin: APP } });
      assert.deepEqual([restored.status, restored.json.persistent, restored.json.token], [200, false, token]);

      way.mend(home);
      await agent.waitForLog(new RegExp(`^PAIRING PERSISTED origin="${APP}" after an earlier failure$`), 15000);
      const record = JSON.parse(readFileSync(join(home.stateDir, 'pairing.json'), 'utf8'));
      assert.deepEqual(record, { paired_origin: APP, token });
      const again = await request('POST', '/v1/restore', { origin: APP, body: { origin: APP } });
      assert.equal(again.json.persistent, true);
    } finally {
      await agent.stop();
    }
    // The next start has it.
    agent = await new Agent(home).start();
    try {
      await agent.waitForLog(new RegExp(`^PAIRING RESTORED origin="${APP}"$`));
      const restored = await request('POST', '/v1/restore', { origin: APP, body: { origin: APP } });
      assert.deepEqual([restored.status, restored.json.token, restored.json.persistent], [200, token, true]);
    } finally {
      await agent.stop();
    }
  });
}

test('a read-only state folder is 500 with one French message on every dashboard route that saves', { skip: mountsUnavailable() ?? false }, async () => {
  const home = homeWithOwnStateFolder();
  const agent = await new Agent(home).start();
  try {
    const token = readGUIToken(home);
    mounts.readOnly(home.stateDir);
    const gui = (path, body) => request('POST', path, { body, headers: { 'X-ZANTO-GUI-Token': token } });
    const cases = [
      ['/v1/gui-dashboard-startup', { enabled: true }, 'zanto_sorvane.ini'],
      ['/v1/gui-config', { server_url: 'https://other.example' }, 'server.json'],
      ['/v1/gui-network-mode', { enabled: false, duration_minutes: 5 }, 'zanto_sorvane.ini'],
    ];
    for (const [path, body, record] of cases) {
      const r = await gui(path, body);
      assert.equal(r.status, 500, `${path}: ${r.text}`);
      assert.equal(r.json.ok, false);
      assert.ok(r.json.error.startsWith("impossible d'écrire dans le dossier de ZANTO Sorvane : "), `${path}: ${r.json.error}`);
      assert.ok(r.json.error.includes(join(home.stateDir, record)) && r.json.error.includes('read-only file system'), `${path}: ${r.json.error}`);
    }
  } finally {
    mounts.writable(home.stateDir);
    await agent.stop();
  }
});

test('start-up goes on past a FIFO and a sparse 1 GiB file where records should be, and sets them aside unread', async () => {
  const home = freshHome();
  mkdirSync(home.stateDir, { recursive: true, mode: 0o700 });
  assert.equal(spawnSync('mkfifo', [join(home.stateDir, 'server.json')]).status, 0);
  const settings = join(home.stateDir, 'zanto_sorvane.ini');
  writeFileSync(settings, '[ZANTO]\r\nnetwork_enabled=0\r\n');
  truncateSync(settings, 1 << 30);
  const agent = new Agent(home);
  const started = Date.now();
  await agent.start(); // GUI READY within its 8 s
  try {
    assert.ok(Date.now() - started < 8000);
    for (const name of ['server.json', 'zanto_sorvane.ini']) {
      await agent.waitForLog(new RegExp(`^STATE RECORD UNREADABLE file=".*/${name.replace('.', '\\.')}" kept_as=".*/${name.replace('.', '\\.')}\\.unreadable-[0-9TZ]+"; defaults apply$`));
    }
    const names = readdirSync(home.stateDir);
    assert.ok(names.some((n) => n.startsWith('server.json.unreadable-')), names.join(' '));
    assert.ok(names.some((n) => n.startsWith('zanto_sorvane.ini.unreadable-')), names.join(' '));
    // Neither was read into memory.
    const peakKB = Number(readFileSync(`/proc/${agent.proc.pid}/status`, 'utf8').match(/^VmHWM:\s+(\d+) kB$/m)[1]);
    assert.ok(peakKB < 256 * 1024, `peak resident memory ${peakKB} kB`);
  } finally {
    await agent.stop();
  }
});

test('a state folder others may enter is made 0700, one of another user is refused untouched', async () => {
  const home = freshHome();
  mkdirSync(home.stateDir, { recursive: true });
  chmodSync(home.stateDir, 0o777);
  const agent = await new Agent(home).start();
  try {
    await agent.waitForLog(new RegExp(`^STATE DIRECTORY CLOSED path="${home.stateDir.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}" mode=0777 now=0700$`));
  } finally {
    await agent.stop();
  }
  assert.equal(statSync(home.stateDir).mode & 0o777, 0o700);

  if (process.getuid() !== 0) return; // handing it to another user needs root
  const foreign = freshHome();
  mkdirSync(foreign.stateDir, { recursive: true });
  chownSync(foreign.stateDir, 65534, 65534);
  chmodSync(foreign.stateDir, 0o777);
  const run = runAgentSync(foreign, ['-background']);
  assert.equal(run.status, 1, `${run.stdout}${run.stderr}`);
  assert.equal(run.stderr, `STATE DIRECTORY REFUSED state directory ${foreign.stateDir} belongs to another user (uid 65534); it is not used\n`);
  assert.deepEqual(readdirSync(foreign.stateDir), []);
  assert.equal(statSync(foreign.stateDir).mode & 0o777, 0o777);
  chownSync(foreign.stateDir, 0, 0);
  assert.equal(existsSync(join(foreign.stateDir, 'gui_token')), false);
});
