// Killed (SIGKILL) at random moments while it writes, the agent starts again
// with every record whole: browser pairings, settings from the dashboard,
// server addresses, keys added by hand, key files written for the page and
// keys created by the server run back to back until the kill; after it,
// each record holds the version last confirmed or the one being written,
// nothing else. At the next start no temporary file is left or read as a
// record, nothing needs setting aside, and the agent works with what it
// reads. The seed of the kill delays is printed; ZANTO_CRASH_SEED=N draws
// the same delays again.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { MacHome, Agent, request, pairWithDeskCode, readPairingCode, sleep } from './lib/agent.mjs';
import { DevServer } from './lib/devserver.mjs';
import { dashboardClient, readGUIToken } from './lib/dashboard.mjs';
import { makeKeyDocument } from './lib/webkey.mjs';

// A, B, C, D: the writers that run together in a round (see `writers`).
const PLAN = 'ABCD'.repeat(6);
const BUDGET_MS = 35000; // no round starts after this; every kind runs before it
const TEMPORARY = /\.tmp-[A-Za-z0-9]{6}$/;
const KEY = 'ZANTO-K-515151';
const FILE = `Fay-${KEY}.zanto`;
const NEW_PIN = 'eve new pin 5252';
const NOTICE = 'ZANTO-KEY-README.txt';
const RETRIES = [0, 15, 30, 60, 120, 300];
const INI_KEYS = [
  'server_url', 'server_url_mode', 'network_enabled', 'network_offline_until_unix',
  'degraded_retry_seconds', 'startup_refresh_seconds', 'dashboard_on_startup',
];

const seed = Number(process.env.ZANTO_CRASH_SEED) || Date.now() % 1000000007;
let rngState = seed >>> 0;
function random() { // mulberry32
  rngState = (rngState + 0x6d2b79f5) >>> 0;
  let t = rngState;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const between = (lo, hi) => lo + Math.floor(random() * (hi - lo + 1));

let server;
let home;
let agent;
let disk;
let volume;
let versions; // two versions of one key file
let otherOrigin;
let deviceUID;
const noticeTexts = new Set();
const created = new Map(); // file name -> { uid, confirmed }, the keys the server created
let manualCount = 0;

const state = (name) => join(home.stateDir, name);
const temporaries = () => readdirSync(home.stateDir).filter((n) => TEMPORARY.test(n));
// Answers the desk did not get to before a kill are not for the next round.
const clearAnswers = () => writeFileSync(join(home.home, '.macsim', 'answers.json'), '[]');
const readIf = (path) => (existsSync(path) ? readFileSync(path, 'utf8') : null);

// The settings file as the agent writes it: seven comment and section lines,
// then the seven keys in order, every line ended by CR LF.
function parseSettings(text) {
  assert.ok(text.endsWith('\r\n'), `settings file cut short: ${JSON.stringify(text)}`);
  const lines = text.slice(0, -2).split('\r\n');
  assert.equal(lines.length, 14, `settings file lines: ${JSON.stringify(text)}`);
  assert.ok(lines.slice(0, 6).every((l) => l.startsWith('; ')), text);
  assert.equal(lines[6], '[ZANTO]');
  const out = {};
  lines.slice(7).forEach((l, i) => {
    const eq = l.indexOf('=');
    assert.equal(l.slice(0, eq), INI_KEYS[i], text);
    out[INI_KEYS[i]] = l.slice(eq + 1);
  });
  return out;
}

function readRecords() {
  const ini = readIf(state('zanto_sorvane.ini'));
  const server = readIf(state('server.json'));
  const pairing = readIf(state('pairing.json'));
  const manual = readIf(state('manual_keys.json'));
  const parsed = {
    settings: ini === null ? null : parseSettings(ini),
    server: server === null ? null : JSON.parse(server),
    pairing: pairing === null ? null : JSON.parse(pairing),
    manual: manual === null ? null : JSON.parse(manual),
    token: readIf(state('gui_token')),
    file: readIf(join(volume, FILE)),
    notice: readIf(join(volume, NOTICE)),
  };
  if (parsed.server) assert.deepEqual(Object.keys(parsed.server), ['server_url', 'device_uid'], server);
  if (parsed.pairing) {
    assert.deepEqual(Object.keys(parsed.pairing), ['paired_origin', 'token'], pairing);
    assert.match(parsed.pairing.token, /^[0-9a-f]{64}$/);
  }
  if (parsed.manual) assert.ok(Array.isArray(parsed.manual) && parsed.manual.every((p) => typeof p === 'string'), manual);
  return parsed;
}

// What a round may leave: per record, the version confirmed last (at first
// the one found at the start of the round) and the one being written.
let confirmed = 0; // writes the agent confirmed, over all rounds

function newModel(found) {
  return {
    settings: { acked: found.settings, inflight: null },
    // The bridge saves the address it settles on at each start.
    servers: new Set([found.server.server_url, found.settings.server_url]),
    pairing: { acked: found.pairing, inflight: null },
    manual: { acked: found.manual, inflight: null },
    file: { acked: found.file, inflight: null },
  };
}

function checkRecords(model, found) {
  for (const key of INI_KEYS) {
    const v = found.settings[key];
    assert.ok(
      v === model.settings.acked[key] || (model.settings.inflight && v === model.settings.inflight[key]),
      `settings ${key}=${v}: confirmed ${model.settings.acked[key]}, being written ${model.settings.inflight?.[key]}`,
    );
  }
  assert.ok(model.servers.has(found.server.server_url), `server.json names ${found.server.server_url}`);
  assert.equal(found.server.device_uid, deviceUID, 'the device identity never changes');
  const p = model.pairing;
  assert.ok(
    JSON.stringify(found.pairing) === JSON.stringify(p.acked) || (p.inflight && found.pairing.paired_origin === p.inflight),
    `pairing ${JSON.stringify(found.pairing)}: confirmed ${JSON.stringify(p.acked)}, being written ${p.inflight}`,
  );
  const m = model.manual;
  assert.ok(
    JSON.stringify(found.manual) === JSON.stringify(m.acked) || JSON.stringify(found.manual) === JSON.stringify(m.inflight),
    `manual keys ${JSON.stringify(found.manual)}: confirmed ${JSON.stringify(m.acked)}, being written ${JSON.stringify(m.inflight)}`,
  );
  assert.ok(found.file === model.file.acked || found.file === model.file.inflight, `${FILE} is neither version`);
  assert.ok(found.notice === null || noticeTexts.has(found.notice), `notice: ${JSON.stringify(found.notice)}`);
  assert.match(found.token, /^[0-9a-f]{64}\n$/);
  for (const [name, { uid, confirmed }] of created) {
    const text = readIf(join(volume, name));
    if (text === null) {
      assert.ok(!confirmed, `${name} confirmed to the server but missing`);
      continue;
    }
    const doc = JSON.parse(text);
    assert.deepEqual([doc.format, doc.key_uid], ['ZANTO-ZTKEY', uid], name);
  }
}

// Started again after a kill: the leftovers are cleared, nothing is set
// aside, and the state the dashboard and the page see is the one on disk.
async function startAndCheck(found, leftovers) {
  agent = await new Agent(home).start();
  await agent.waitForLog(/^(SERVER CONNECTED|SERVER PAIRING REQUIRED) /, 20000);
  const names = readdirSync(home.stateDir);
  assert.deepEqual(names.filter((n) => leftovers.includes(n)), [], 'leftover temporary files removed');
  for (const n of leftovers) assert.ok(agent.messages().includes(`STATE TEMPORARY REMOVED file="${state(n)}"`), n);
  assert.deepEqual(names.filter((n) => n.includes('.unreadable-')), [], 'no record found unreadable');
  assert.deepEqual(agent.messages().filter((m) => m.startsWith('STATE RECORD UNREADABLE')), []);
  const { gui } = dashboardClient(() => readGUIToken(home));
  const s = (await gui('/v1/gui-state')).json;
  assert.equal(s.server, found.settings.server_url);
  assert.deepEqual(
    [s.degraded_retry_seconds, s.startup_refresh_seconds, s.dashboard_on_startup],
    [Number(found.settings.degraded_retry_seconds), Number(found.settings.startup_refresh_seconds), found.settings.dashboard_on_startup === '1'],
  );
  assert.deepEqual(s.manual_paths, found.manual);
  const expected = new Set([KEY, ...[...created.values()].map((c) => c.uid)]);
  for (const k of s.keys) {
    assert.doesNotMatch(k.path, TEMPORARY, 'a temporary file listed as a key');
    assert.ok(expected.has(k.key_uid), k.path);
  }
  // The pairing read back: the page gets its token again.
  const restored = await request('POST', '/v1/restore', { origin: s.server, body: { origin: s.server } });
  assert.deepEqual([restored.status, restored.json.token], [200, found.pairing.token], restored.text);
  return { gui, pairedOrigin: s.server, browserToken: found.pairing.token };
}

// The writers: each sends its requests one after the other until the kill,
// noting what it is writing and what the agent confirmed.
const writers = {
  // Browser pairings from new origins (the desk notice shows each code).
  async pair(ctx, model) {
    for (let i = 0; i < 4; i++) {
      const origin = `https://app-${ctx.round}-${i}.example`;
      await request('GET', '/v1/status', { origin });
      const code = await ctx.whileAlive(readPairingCode(home, origin));
      model.pairing.inflight = origin;
      const r = await request('POST', '/v1/pair', { origin, body: { code, origin } });
      assert.equal(r.status, 200, r.text);
      model.pairing.acked = { paired_origin: origin, token: r.json.token };
      confirmed++;
      model.pairing.inflight = null;
    }
  },
  // Dashboard settings; with `origins`, the server address changes too.
  async settings(ctx, model, origins = [model.settings.acked.server_url]) {
    for (let i = 0; ; i++) {
      const next = { ...model.settings.acked };
      let path;
      let body;
      if (i % 3 === 2) {
        next.dashboard_on_startup = next.dashboard_on_startup === '1' ? '0' : '1';
        path = '/v1/gui-dashboard-startup';
        body = { enabled: next.dashboard_on_startup === '1' };
      } else {
        const origin = origins[i % origins.length];
        const retry = RETRIES[between(0, RETRIES.length - 1)];
        const refresh = between(3, 60);
        Object.assign(next, { server_url: origin, server_url_mode: 'manual', degraded_retry_seconds: String(retry), startup_refresh_seconds: String(refresh) });
        model.servers.add(origin);
        path = '/v1/gui-config';
        body = { server_url: origin, degraded_retry_seconds: retry, startup_refresh_seconds: refresh };
      }
      model.settings.inflight = next;
      const r = await ctx.gui(path, body);
      assert.equal(r.status, 200, `${path}: ${r.text}`);
      model.settings.acked = next;
      confirmed++;
      model.settings.inflight = null;
    }
  },
  async addresses(ctx, model) {
    return writers.settings(ctx, model, [otherOrigin, server.origin]);
  },
  // Keys added by hand, each chosen in the file dialog.
  async manual(ctx, model) {
    for (;;) {
      const path = join(home.home, 'Documents', `manual-${++manualCount}.zanto`);
      writeFileSync(path, versions[0].text, { mode: 0o600 });
      const next = [...(model.manual.acked ?? []), path].sort();
      model.manual.inflight = next;
      home.macsim('answer', '--text', path);
      const r = await ctx.gui('/v1/gui-manual-add', {});
      assert.equal(r.status, 200, r.text);
      model.manual.acked = next;
      confirmed++;
      model.manual.inflight = null;
    }
  },
  // The page writing one key file, in turn in two versions.
  async keyFile(ctx, model) {
    for (;;) {
      const content = model.file.acked === versions[0].text ? versions[1].text : versions[0].text;
      model.file.inflight = content;
      const r = await request('POST', '/v1/write', {
        origin: ctx.pairedOrigin, token: ctx.browserToken, body: { disk_id: disk, filename: FILE, content },
      });
      assert.equal(r.status, 200, r.text);
      model.file.acked = content;
      confirmed++;
      model.file.inflight = null;
    }
  },
  // The server creating keys on the stick; the kill comes while the agent
  // finalises one (writes its file, trusts it, answers).
  async create(ctx) {
    for (let i = 0; i < 2; i++) {
      const uid = `ZANTO-K-7${String(created.size + 1).padStart(5, '0')}`;
      const file = `Eve-${uid}.zanto`;
      home.macsim('answer', '--text', NEW_PIN);
      home.macsim('answer', '--text', NEW_PIN);
      const prepare = await server.queueCommand('portable_prepare', { disk_id: disk, mount_hint: '', owner: 'Eve' });
      const prepared = await ctx.whileAlive(server.waitForResult(prepare, 20000));
      assert.equal(prepared.success, true, prepared.error);
      const entry = { uid, confirmed: false };
      created.set(file, entry);
      const payload = { generation_id: prepared.result.generation_id, key_uid: uid, filename: file };
      const finalize = await server.queueCommand('portable_finalize', payload);
      if (i === 0) ctx.arm(agent.waitForLog(new RegExp(`^REMOTE COMMAND START id=${finalize} type="portable_finalize"$`), 10000));
      const done = await ctx.whileAlive(server.waitForResult(finalize, 20000));
      assert.equal(done.success, true, done.error);
      entry.confirmed = true;
      confirmed++;
    }
  },
};

const ROUND_KINDS = {
  A: { writers: ['pair', 'settings', 'manual'], kill: [10, 400] },
  B: { writers: ['keyFile', 'settings'], kill: [10, 300] },
  C: { writers: ['create', 'keyFile'], kill: [0, 150], armed: true, needsServer: true },
  D: { writers: ['addresses', 'manual'], kill: [10, 300] },
};

before(async () => {
  server = await DevServer.start();
  otherOrigin = server.origin.replace('127.0.0.1', 'localhost');
  home = new MacHome();
  disk = home.macsim('plug', '--volume', 'KEYS', '--name', 'Stick K').trim();
  volume = join(home.home, '.macsim', 'Volumes', 'KEYS');
  mkdirSync(join(home.home, 'Documents'), { recursive: true });
  versions = await Promise.all([1, 2].map((n) => makeKeyDocument({ uid: KEY, pin: `fay pin ${n}`, iterations: 200000 })));
  await server.writeBootstrapFile(join(home.home, 'Downloads'));
  // First start: paired to the server by the bootstrap file, the address
  // set by hand, a page paired, one key written (for both notice texts).
  agent = await new Agent(home).start();
  await agent.waitForLog(/^SERVER CONNECTED /, 20000);
  const { ok } = dashboardClient(() => readGUIToken(home));
  await ok('/v1/gui-config', { server_url: server.origin });
  // Once the bridge has settled, the paired origin is the server's, with
  // the page's token (which a new start takes from the pairing file).
  const page = 'https://app.example';
  const browserToken = await pairWithDeskCode(home, page);
  const w = await request('POST', '/v1/write', { origin: page, token: browserToken, body: { disk_id: disk, filename: FILE, content: versions[0].text } });
  assert.equal(w.status, 200, w.text);
  noticeTexts.add(readFileSync(join(volume, NOTICE), 'utf8'));
  noticeTexts.add('ZAVORIVA - ZANTO Hardware Security\r\nNe supprimez pas le fichier .zanto. La cle privee est chiffree.\r\n');
  deviceUID = JSON.parse(readFileSync(state('server.json'), 'utf8')).device_uid;
});

after(async () => {
  await agent?.stop();
  await server?.stop();
  home?.cleanup();
});

test('killed at random moments while writing, the agent restarts with every record old or new', { timeout: 120000 }, async (t) => {
  t.diagnostic(`seed ${seed}`);
  const began = Date.now();
  const ran = [];
  let inFlightAtKill = 0;
  let cutShort = 0;
  agent.proc.kill('SIGKILL');
  await agent.exited;
  let leftovers = temporaries();
  for (const kind of PLAN) {
    if (Date.now() - began > BUDGET_MS) break;
    const plan = ROUND_KINDS[kind];
    const round = ran.length;
    let found = readRecords();
    clearAnswers();
    let ctx = await startAndCheck(found, leftovers);
    if (plan.needsServer && found.settings.server_url !== server.origin) {
      // Back on the paired server before it can send commands.
      await ctx.gui('/v1/gui-config', { server_url: server.origin });
      await agent.stop();
      found = readRecords();
      ctx = await startAndCheck(found, []);
      assert.ok(agent.messages().some((m) => m.startsWith('SERVER CONNECTED ')), 'connected again');
    }
    const model = newModel(found);
    let killed;
    let isDead = false;
    const dead = new Promise((res) => (killed = res));
    let armed = plan.armed ? null : Promise.resolve();
    const run = {
      ...ctx,
      round,
      arm: (p) => (armed = p),
      whileAlive: (p) => Promise.race([p, dead.then(() => { throw new Error('killed'); })]),
    };
    // A writer cut by the kill ends in whatever error; one that failed
    // before it ends the test.
    const running = plan.writers.map((name) => writers[name](run, model).then(
      () => 'done',
      (error) => (isDead ? 'cut' : { name, error }),
    ));
    // Armed when the writer that decides when to kill says so.
    for (let i = 0; armed === null && i < 400; i++) await sleep(25);
    await armed;
    await sleep(between(...plan.kill));
    isDead = true;
    agent.proc.kill('SIGKILL');
    await agent.exited;
    killed();
    const outcomes = await Promise.all(running);
    for (const o of outcomes) if (o.error) throw new Error(`round ${round} (${kind}), writer ${o.name}: ${o.error.stack}`);
    if (outcomes.includes('cut')) inFlightAtKill++;
    checkRecords(model, readRecords());
    leftovers = temporaries();
    if (leftovers.length > 0) cutShort++;
    ran.push(kind);
  }
  t.diagnostic(
    `rounds ${ran.join('')} in ${Date.now() - began} ms, ${confirmed} writes confirmed; ` +
      `a request cut by ${inFlightAtKill} of the kills, a record's temporary file left by ${cutShort}`,
  );
  assert.deepEqual([...new Set(ran)].sort(), ['A', 'B', 'C', 'D'], 'every kind of writer killed at least once');
  // The last start, checked like the others, and a clean stop.
  clearAnswers();
  await startAndCheck(readRecords(), leftovers);
  assert.ok([...created.values()].some((c) => c.confirmed), 'a key created whole at least once');
});
