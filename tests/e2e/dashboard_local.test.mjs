// The dashboard's local journeys, driven as the page drives them, with the
// agent paired to the development server: the state through pairing, polls,
// the manual offline mode and a failing server; the change events long poll
// woken by a key plugged, a trust, a network mode change and the end of an
// offline period; autostart and the dashboard at start-up; the log and a key
// added by hand; quitting (status 0) and the next start. No protocol
// violation, and the dashboard token never reaches a log line.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { MacHome, Agent, agentBinary, request, runAgentSync, sleep } from './lib/agent.mjs';
import { DevServer } from './lib/devserver.mjs';
import { dashboardClient, launcherOf, launcherTicket, readGUIToken } from './lib/dashboard.mjs';
import { makeKeyDocument } from './lib/webkey.mjs';

const KEY_A = 'ZANTO-K-616161';
const KEY_B = 'ZANTO-K-616162';
const KEY_MANUAL = 'ZANTO-K-616163';
const PIN = 'pin of the desk 61';
const OFFLINE = 'Mode hors ligne manuel';
const DURATION_REFUSED = 'durée Hors ligne invalide : choisissez entre 1 et 1440 minutes';

let server;
let home;
let agent;
let guiToken;
let device;
let earlierOutput = '';  // the standard output of agents that have ended

const esc = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const nowUnix = () => Math.floor(Date.now() / 1000);

const { gui, ok, stateWhen } = dashboardClient(() => guiToken);

async function refused(path, body, status, error) {
  const r = await gui(path, body);
  assert.deepEqual([r.status, r.json], [status, { error, ok: false }], path);
}

// A long poll as the page's events loop sends it. `settled` tells whether it
// has answered yet; `reply` resolves to { seq, at } (at: when it answered).
function events(since) {
  const poll = { settled: false };
  poll.reply = gui(`/v1/gui-events?since=${since}`).then((r) => {
    poll.settled = true;
    assert.equal(r.status, 200, r.text);
    assert.equal(r.json.ok, true);
    return { seq: r.json.seq, at: Date.now() };
  });
  return poll;
}

// Starts a long poll at the current number and makes sure it is waiting.
async function waitingPoll() {
  const since = (await gui('/v1/gui-state')).json.inventory_seq;
  const poll = events(since);
  await sleep(300);
  assert.equal(poll.settled, false, 'a long poll at the current number waits');
  poll.since = since;
  return poll;
}

// The long poll answered with a higher number, and long before its 110 s.
async function assertWoken(poll, since, what) {
  const { seq, at } = await poll.reply;
  assert.ok(seq > poll.since, `${what}: seq ${seq} after ${poll.since}`);
  assert.ok(at - since < 10000, `${what}: woken ${at - since} ms after the change`);
  return seq;
}

// The opener and the dialogs run beside the agent, which does not wait for
// them: their record of the call may come just after the reply.
async function callMade(pred, what, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const calls = home.calls();
    if (calls.some(pred)) return;
    if (Date.now() > deadline) throw new Error(`no call ${what} in ${JSON.stringify(calls)}`);
    await sleep(50);
  }
}

async function putKey(volume, owner, uid) {
  const key = await makeKeyDocument({ uid, pin: PIN });
  writeFileSync(join(volume, `${owner}-${uid}.zanto`), key.text, { mode: 0o600 });
}

function settingsFile() {
  return join(home.stateDir, 'zanto_sorvane.ini');
}

before(async () => {
  server = await DevServer.start();
  home = new MacHome();
  home.macsim('plug', '--volume', 'KEYS', '--name', 'Stick A');
  await putKey(join(home.home, '.macsim', 'Volumes', 'KEYS'), 'Alice', KEY_A);
  agent = await new Agent(home, ['-background']).start();
  guiToken = readGUIToken(home);
});

after(async () => {
  await agent?.stop();
  await server?.stop();
  home?.cleanup();
});

test('the state before and through pairing, then while polling', async () => {
  // Without a bootstrap the bridge settles on the build's default origin,
  // which does not answer here, and asks for pairing.
  const required = await agent.waitForLog(/^SERVER PAIRING REQUIRED origin="(https:[^"]+)" /, 10000);
  const first = (await gui('/v1/gui-state')).json;
  assert.equal(first.paired, false);
  assert.equal(first.server, required.match(/origin="([^"]+)"/)[1]);
  assert.equal(first.server_reachable, false);
  assert.equal(first.pairing_required, true);
  assert.equal(first.connection_state, 'offline');
  assert.equal(first.last_success_at, '');
  assert.deepEqual(first.keys.map((k) => [k.key_uid, k.trusted]), [[KEY_A, false]]);

  const saved = await ok('/v1/gui-config', { server_url: `${server.origin}/`, degraded_retry_seconds: 15 });
  assert.deepEqual(saved, {
    config_path: settingsFile(),
    degraded_retry_seconds: 15,
    message: 'Configuration ZANTO enregistrée.',
    ok: true,
    server_url: server.origin,
    startup_refresh_seconds: 3,
  });
  const unpaired = await stateWhen((s) => s.server_reachable, 'the server reachable');
  assert.equal(unpaired.server, server.origin);
  assert.equal(unpaired.connection_state, 'unpaired');
  assert.equal(unpaired.pairing_required, true);
  assert.equal(unpaired.degraded_retry_seconds, 15);

  await server.writeBootstrapFile(join(home.home, 'Downloads'));
  const paired = await agent.waitForLog(new RegExp(`^AUTO PAIRING OK origin="${esc(server.origin)}" `), 20000);
  device = paired.match(/device="(ZTVL-[0-9a-f]{32})"$/)[1];
  const online = await stateWhen((s) => s.connected, 'the connection');
  assert.equal(online.paired, true);
  assert.equal(online.connection_state, 'online');
  assert.equal(online.command_state, 'ok');
  assert.equal(online.pairing_required, false);
  assert.equal(online.last_error, '');
  assert.match(online.last_success_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$/);
  await server.waitForRequest((r) => r.action === 'poll' && r.device_uid === device);
});

test('a long poll is woken by a key plugged and by a trust', async () => {
  const plugged = await waitingPoll();
  home.macsim('plug', '--volume', 'SPARE', '--name', 'Stick B');
  await putKey(join(home.home, '.macsim', 'Volumes', 'SPARE'), 'Bob', KEY_B);
  // The page's refresh scans; the change it sees wakes every waiting poll.
  const changedAt = Date.now();
  const scan = await ok('/v1/gui-scan');
  assert.equal(scan.count, 2);
  const afterPlug = await assertWoken(plugged, changedAt, 'key plugged');
  assert.ok(afterPlug <= scan.state.inventory_seq);

  const trusted = await waitingPoll();
  home.macsim('answer', '--text', PIN);
  const trustAt = Date.now();
  const trust = await ok('/v1/gui-trust-key', { key_uid: KEY_A });
  assert.equal(trust.result.trusted, true);
  await assertWoken(trusted, trustAt, 'trust');
  assert.equal(trust.state.keys.find((k) => k.key_uid === KEY_A).trusted, true);
});

test('desk dialogs come one at a time, each in its turn', async () => {
  const shown = () => home.macsim('dialogs').split('\n').filter((l) => l.length > 0).map((l) => JSON.parse(l));
  const before = shown().length;
  // Every dialog stays up a while before it is dismissed: two at once would show.
  for (let i = 0; i < 5; i++) home.macsim('answer', '--hold', '300', '--cancel');
  const replies = await Promise.all([
    ...[1, 2, 3].map(() => gui('/v1/gui-trust-key', { key_uid: KEY_B })),
    ...[1, 2].map(() => gui('/v1/gui-manual-add', {})),
  ]);
  assert.deepEqual(
    replies.map((r) => [r.status, r.json.error]),
    [...Array(3).fill([400, 'approbation PIN annulee']), ...Array(2).fill([400, 'sélection annulée'])],
  );
  const dialogs = shown().slice(before);
  assert.equal(dialogs.length, 5);
  assert.deepEqual(dialogs.map((d) => d.on_desk), [1, 1, 1, 1, 1], JSON.stringify(dialogs));
});

test('offline for a duration, by hand and by the end of the period', async () => {
  await refused('/v1/gui-network-mode', { enabled: false, duration_minutes: 0 }, 400, DURATION_REFUSED);
  await refused('/v1/gui-network-mode', { enabled: false, duration_minutes: 1441 }, 400, DURATION_REFUSED);
  await refused('/v1/gui-network-mode', '{"enabled":', 400, 'mode reseau invalide');
  assert.equal((await gui('/v1/gui-state')).json.network_enabled, true);

  const poll = await waitingPoll();
  const before = nowUnix();
  const switchedAt = Date.now();
  const off = await ok('/v1/gui-network-mode', { enabled: false, duration_minutes: 1 });
  assert.equal(off.enabled, false);
  assert.equal(off.message, 'ZANTO Sorvane est Hors ligne pour 1 minute(s).');
  assert.ok(off.offline_until >= before + 60 && off.offline_until <= nowUnix() + 60, `${off.offline_until}`);
  await assertWoken(poll, switchedAt, 'offline switch');

  const s = (await gui('/v1/gui-state')).json;
  assert.equal(s.network_enabled, false);
  assert.equal(s.network_offline_until, off.offline_until);
  assert.ok(s.network_remaining_seconds >= 1 && s.network_remaining_seconds <= 60);
  assert.equal(s.connected, false);
  assert.equal(s.connection_state, 'manual_offline');
  assert.equal(s.command_state, 'manual_offline');
  assert.equal(s.pairing_required, false);
  assert.equal(s.command_failures, 0);
  assert.equal(s.last_error, OFFLINE);

  // The server hears of it once, with the state as it now is.
  const presence = await server.waitForRequest((r) => r.action === 'presence');
  assert.equal(presence.body.state.status, 'offline_manual');
  assert.equal(presence.status, 200);

  // The period's end, brought close by editing the file as another start
  // would find it: the agent goes back online by itself.
  const text = readFileSync(settingsFile(), 'utf8');
  const endSoon = nowUnix() + 4;
  writeFileSync(settingsFile(), text.replace(/network_offline_until_unix=\d+/, `network_offline_until_unix=${endSoon}`));
  const ending = await waitingPoll();
  await agent.waitForLog(/^NETWORK MODE AUTO ONLINE AFTER MANUAL TIMER$/, 15000);
  await assertWoken(ending, endSoon * 1000, 'end of the offline period');
  const back = await stateWhen((x) => x.connected, 'the connection again');
  assert.equal(back.network_enabled, true);
  assert.equal(back.network_offline_until, 0);
  assert.equal(back.network_remaining_seconds, 0);
  assert.equal(back.last_error, '');
  const ini = readFileSync(settingsFile(), 'utf8');
  assert.match(ini, /\r\nnetwork_enabled=1\r\nnetwork_offline_until_unix=0\r\n/);

  // No poll while offline, beyond the one turn that was under way.
  const offlinePolls = (await server.requests({ since: presence.seq, action: 'poll' })).filter(
    (r) => Date.parse(r.at) < endSoon * 1000 - 1000,
  );
  assert.ok(offlinePolls.length <= 1, JSON.stringify(offlinePolls.map((r) => r.at)));

  // By hand: offline for five minutes, back online at once.
  await ok('/v1/gui-network-mode', { enabled: false, duration_minutes: 5 });
  const on = await ok('/v1/gui-network-mode', { enabled: true, duration_minutes: 0 });
  assert.deepEqual(on, { enabled: true, message: 'ZANTO Sorvane repasse En ligne.', offline_until: 0, ok: true });
  await stateWhen((x) => x.connected && x.last_error === '', 'the connection after going online');
  const bodies = home.notifications().filter((n) => n.title === 'ZANTO Sorvane').map((n) => n.body);
  for (const expected of [
    'Mode Hors ligne active manuellement. Les approbations distantes sont suspendues.',
    'Durée Hors ligne terminée. Reconnexion automatique au Centre ZANTO.',
    'Mode En ligne active. Reconnexion au Centre ZANTO en cours.',
  ])
    assert.ok(bodies.includes(expected), `${expected} in ${JSON.stringify(bodies)}`);
});

test('a failing server shows as degraded, then recovers', async () => {
  await server.fault('status', { action: 'poll', status: 500, error: 'panne simulée', count: 6 });
  const degraded = await stateWhen((s) => s.command_failures >= 5, 'five failed polls', 40000);
  assert.equal(degraded.command_state, 'degraded');
  assert.equal(degraded.connected, false);
  assert.equal(degraded.connection_state, 'offline');
  assert.equal(degraded.last_error, 'panne simulée');
  await agent.waitForLog(/^SERVER CHANNEL DEGRADED /);
  const restored = await stateWhen((s) => s.connected && s.command_failures === 0, 'the recovery', 40000);
  assert.equal(restored.command_state, 'ok');
  assert.equal(restored.last_error, '');
});

test('autostart and the dashboard at start-up', async () => {
  const plist = join(home.home, 'Library', 'LaunchAgents', 'veltra.zanto-sorvane.plist');
  const on = await ok('/v1/gui-autostart', { enabled: true });
  assert.deepEqual(on, { enabled: true, method: 'LaunchAgent macOS · moteur', ok: true });
  const written = readFileSync(plist, 'utf8');
  assert.ok(written.includes(`<string>${agentBinary}</string><string>--autostart</string>`), written);
  assert.deepEqual((await gui('/v1/gui-state')).json.autostart, { enabled: true, method: 'LaunchAgent macOS' });

  const shown = await ok('/v1/gui-dashboard-startup', { enabled: true });
  assert.deepEqual(shown, {
    enabled: true,
    message: "Le Dashboard s'affichera au prochain démarrage automatique.",
    ok: true,
  });
  assert.equal((await gui('/v1/gui-state')).json.dashboard_on_startup, true);
  await agent.waitForLog(/^DASHBOARD STARTUP PREFERENCE enabled=true$/);
  assert.ok(existsSync(plist));

  // A body that is not JSON turns autostart off.
  const off = await ok('/v1/gui-autostart', 'off please');
  assert.deepEqual(off, { enabled: false, method: 'LaunchAgent macOS', ok: true });
  assert.equal(existsSync(plist), false);
  assert.ok(home.calls().some((c) => c[0] === 'launchctl' && c[1] === 'unload' && c[2] === plist));
  assert.equal((await gui('/v1/gui-state')).json.autostart.enabled, false);
});

test('the log opened and a key added by hand', async () => {
  const opened = await ok('/v1/gui-open-log', {});
  assert.equal(opened.path, join(home.stateDir, 'zanto_sorvane.log'));
  await agent.waitForLog(new RegExp(`^LOG FILE OPENED path="${esc(opened.path)}"$`));
  await callMade((c) => c[0] === 'open' && c[1] === opened.path && c.length === 2, 'opening the log');

  home.macsim('answer', '--cancel');
  await refused('/v1/gui-manual-add', '{}', 400, 'sélection annulée');
  const folder = join(home.home, 'Documents');
  mkdirSync(folder, { recursive: true });
  await putKey(folder, 'Carol', KEY_MANUAL);
  const path = join(folder, `Carol-${KEY_MANUAL}.zanto`);
  home.macsim('answer', '--text', path);
  const added = await ok('/v1/gui-manual-add', '{}');
  assert.equal(added.path, path);
  const key = added.state.keys.find((k) => k.key_uid === KEY_MANUAL);
  assert.equal(key.manual, true);
  assert.deepEqual(added.state.manual_paths, [path]);
  await agent.waitForLog(new RegExp(`^MANUAL ZANTO KEY ADDED path="${esc(path)}"$`));
});

test('quit ends the agent with status 0; the next automatic start shows the dashboard', async () => {
  // A second launch hands over to this agent: it opens this dashboard through
  // a launcher file holding a ticket of its own, which the page exchanges once.
  const second = runAgentSync(home, []);
  assert.equal(second.status, 0);
  assert.equal(second.stdout.includes('START '), false);
  const launcher = /^file:\/\/.*\/open-dashboard-[0-9a-f]{16}\.html$/;
  await callMade((c) => c[0] === 'open' && launcher.test(c[1] ?? ''), 'opening the dashboard');
  const ticket = launcherTicket(launcherOf(home, home.calls().find((c) => c[0] === 'open' && launcher.test(c[1] ?? ''))[1]));
  assert.notEqual(ticket, guiToken);
  assert.equal((await request('GET', `/gui?t=${ticket}`)).status, 200);
  assert.equal((await request('GET', `/gui?t=${ticket}`)).status, 403);
  assert.equal(JSON.stringify(home.calls()).includes(guiToken), false);

  const poll = events((await gui('/v1/gui-state')).json.inventory_seq);
  poll.reply.catch(() => {});  // cut by the shutdown
  const bye = await ok('/v1/gui-quit', '{}');
  assert.deepEqual(bye, { message: 'ZANTO Sorvane va se fermer', ok: true });
  const exit = await agent.exited;
  assert.deepEqual(exit, { code: 0, signal: null });
  const m = agent.messages();
  assert.ok(m.indexOf('SHUTDOWN REQUESTED') >= 0 && m.indexOf('SHUTDOWN REQUESTED') < m.indexOf('SHUTDOWN COMPLETE'));
  const quits = home.macsim('quits');
  assert.ok(quits.includes('veltra.zanto-sorvane.menubar') && quits.includes('veltra.zanto-sorvane\n'), quits);

  earlierOutput += agent.stdout;
  agent = await new Agent(home, ['-autostart']).start();
  await agent.waitForLog(/^DASHBOARD STARTUP visible=true autostart=true$/);
  assert.ok((await ok('/v1/gui-quit', {})).message);
  assert.deepEqual(await agent.exited, { code: 0, signal: null });
});

test('no protocol violation, and the dashboard token in no log line', async () => {
  await server.assertNoViolations();
  assert.match(guiToken, /^[0-9a-f]{64}$/);
  const log = home.logFile();
  assert.ok(log.includes('HTTP POST "/v1/gui-network-mode" '), 'dashboard actions are logged');
  assert.equal(log.includes(guiToken), false);
  assert.equal((earlierOutput + agent.stdout).includes(guiToken), false);
});
