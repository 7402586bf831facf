// The server path end to end: the agent on a simulated Mac pairs itself with
// the development server from a bootstrap file, polls, reports its state,
// answers queued commands, rides out a reset and a run of failures,
// recovers from a rejected token without the user, retries a result, and
// honours the offline mode. The server records no protocol violation, and
// no device token or secret shows up outside the Keychain.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { MacHome, Agent, checkedBuild, sleep } from './lib/agent.mjs';
import { DevServer } from './lib/devserver.mjs';
import { regularFilesUnder } from './lib/files.mjs';
import { makeKeyDocument } from './lib/webkey.mjs';

const KEY_UID = 'ZANTO-K-424242';
let server;
let home;
let agent;
let device;
let keyDisk;
let blankDisk;
let bootstrapPath;

const esc = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const ms = (iso) => Date.parse(iso);

// The settings file as the agent writes it.
function writeSettings({ online }) {
  const lines = [
    '; ZANTO Sorvane local configuration',
    '[ZANTO]',
    `server_url=${server.origin}`,
    'server_url_mode=auto',
    `network_enabled=${online ? 1 : 0}`,
    'network_offline_until_unix=0',
    'degraded_retry_seconds=30',
    'startup_refresh_seconds=3',
    'dashboard_on_startup=0',
  ];
  writeFileSync(join(home.stateDir, 'zanto_sorvane.ini'), lines.map((l) => `${l}\r\n`).join(''), { mode: 0o600 });
}

async function polls(since = 0) {
  return (await server.requests({ since, action: 'poll' })).filter((r) => r.device_uid === device);
}

async function lastSeq() {
  const all = await server.requests();
  return all.length ? all[all.length - 1].seq : 0;
}

// Waits for the number of log lines matching pattern to reach n.
async function waitForCount(pattern, n, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (agent.messages().filter((m) => pattern.test(m)).length >= n) return;
    await sleep(50);
  }
  throw new Error(`fewer than ${n} lines ${pattern}; log:\n${agent.stdout}`);
}

before(async () => {
  server = await DevServer.start();
  home = new MacHome();
  keyDisk = home.macsim('plug', '--volume', 'KEYS', '--name', 'Stick A').trim();
  blankDisk = home.macsim('plug', '--name', 'Stick B').trim();
  const key = await makeKeyDocument({ uid: KEY_UID, pin: 'pin of the bench 42' });
  writeFileSync(join(home.home, '.macsim', 'Volumes', 'KEYS', `Alice-${KEY_UID}.zanto`), key.text, { mode: 0o600 });
  ({ path: bootstrapPath } = await server.writeBootstrapFile(join(home.home, 'Downloads')));
  agent = await new Agent(home, ['-background']).start();
});

after(async () => {
  await agent?.stop();
  await server?.stop();
  home?.cleanup();
});

test('pairs from the bootstrap file, bursts, then polls every 5 s with the state every 20 s', async () => {
  const paired = await agent.waitForLog(/^AUTO PAIRING OK /, 15000);
  const m = paired.match(/^AUTO PAIRING OK origin="(.*)" device="(ZTVL-[0-9a-f]{32})"$/);
  assert.ok(m, paired);
  assert.equal(m[1], server.origin);
  device = m[2];
  await agent.waitForLog(new RegExp(`^AUTO PAIR BOOTSTRAP REMOVED file="${esc(bootstrapPath)}"$`));
  assert.equal(existsSync(bootstrapPath), false);
  await agent.waitForLog(new RegExp(`^SERVER CONNECTED origin="${esc(server.origin)}" device="${device}"$`), 10000);
  await agent.waitForLog(/^STARTUP REFRESH active duration=3s interval=700ms$/);
  await agent.waitForLog(/^STARTUP REFRESH complete duration=3s$/, 10000);

  // Two steady polls: the one after the burst and the next, 5 s later.
  const deadline = Date.now() + 15000;
  let all;
  for (;;) {
    all = await polls();
    if (all.filter((p) => !p.body.state).length >= 2) break;
    assert.ok(Date.now() < deadline, 'no steady polls');
    await sleep(250);
  }
  const firstPlain = all.findIndex((p) => !p.body.state);
  // Polls 700 ms apart for 3 s; in a checked build one report with its
  // drive listing may take most of the burst.
  assert.ok(firstPlain >= (checkedBuild ? 1 : 2), `burst of ${firstPlain} polls`);
  for (let i = 0; i < firstPlain; i++) {
    assert.equal(all[i].body.state_refresh, true);
    if (i > 0) {
      const gap = ms(all[i].at) - ms(all[i - 1].at);
      // 700 ms and the time the report takes to build.
      assert.ok(gap >= 690 && gap < 4500, `burst gap ${gap} ms`);
    }
  }
  const steadyGap = ms(all[firstPlain + 1].at) - ms(all[firstPlain].at);
  assert.ok(steadyGap >= 4990 && steadyGap < 7000, `steady gap ${steadyGap} ms`);
  assert.equal(all[firstPlain + 1].body.state, undefined);
  assert.equal(agent.messages().filter((l) => l.startsWith('STARTUP REFRESH complete')).length, 1);

  // What the server keeps of the last report.
  const d = await server.device(device);
  assert.equal(d.state.status, 'online');
  assert.deepEqual(d.state.keys.map((k) => [k.key_uid, k.drive_id]), [[KEY_UID, keyDisk]]);
  assert.deepEqual(d.state.drives.map((x) => x.id).sort(), [keyDisk, blankDisk].sort());
  assert.equal(d.secret_known, true);
});

test('answers queued scan, drives, format and autostart commands', async () => {
  const scan = await server.queueCommand('scan');
  const drives = await server.queueCommand('drives');
  const noDisk = await server.queueCommand('format', {});
  const format = await server.queueCommand('format', { disk_id: blankDisk });
  const autostartOn = await server.queueCommand('autostart_set', { enabled: true });
  const autostart = await server.queueCommand('autostart_status');

  const r1 = await server.waitForResult(scan, 20000);
  assert.equal(r1.success, true);
  assert.deepEqual(r1.result.keys.map((k) => [k.key_uid, k.drive_id, k.trusted]), [[KEY_UID, keyDisk, false]]);
  const r2 = await server.waitForResult(drives);
  assert.equal(r2.success, true);
  assert.deepEqual(r2.result.drives.map((x) => [x.id, x.name]).sort(), [[keyDisk, 'Stick A'], [blankDisk, 'Stick B']].sort());
  const r3 = await server.waitForResult(noDisk);
  assert.deepEqual([r3.success, r3.error, r3.result], [false, 'support USB non selectionne', null]);
  const r4 = await server.waitForResult(format, 30000);
  assert.equal(r4.success, true, r4.error);
  assert.equal(r4.result.disk_id, blankDisk);
  assert.equal(typeof r4.result.message, 'string');
  assert.ok(home.calls().some((c) => c[0] === 'diskutil' && c[1] === 'eraseDisk' && c.includes(blankDisk)));
  assert.equal(home.macsim('dialogs').trim(), '', 'no confirmation on this Mac');
  const r5 = await server.waitForResult(autostartOn);
  assert.equal(r5.success, true, r5.error);
  assert.equal(r5.result.enabled, true);
  const r6 = await server.waitForResult(autostart);
  assert.equal(r6.success, true, r6.error);
  assert.equal(r6.result.enabled, true);
  assert.match(r6.result.method, /^LaunchAgent macOS/);

  await agent.waitForLog(new RegExp(`^REMOTE COMMAND ERROR id=${noDisk} type="format" error="support USB non selectionne"$`));
  for (const [id, type] of [[scan, 'scan'], [drives, 'drives'], [format, 'format'], [autostart, 'autostart_status']]) {
    await agent.waitForLog(new RegExp(`^REMOTE COMMAND START id=${id} type="${type}"$`));
    await agent.waitForLog(new RegExp(`^REMOTE COMMAND OK id=${id} type="${type}"$`));
  }
  await agent.waitForLog(new RegExp(`^REMOTE FORMAT START disk="${blankDisk}" name="Stick B"`));
  // Each result is followed at once by a poll with the state.
  const results = await server.requests({ action: 'result' });
  assert.equal(results.length, 6);
  await server.waitForRequest({ action: 'poll', since: results[5].seq }, 5000);
  const all = await server.requests();
  for (const r of results) {
    const next = all.find((x) => x.seq > r.seq);
    assert.equal(next.action, 'poll');
    assert.ok(next.body.state, `poll with the state after the result of ${r.body.command_id}`);
  }
});

test('a reset is retried at once; five failures degrade the channel, which is then restored', async () => {
  await server.fault('reset', { action: 'poll', count: 1 });
  const reset = await server.waitForRequest((r) => r.action === 'poll' && r.fault === 'reset', 15000);
  const retried = await server.waitForRequest({ action: 'poll', since: reset.seq }, 5000);
  assert.ok(ms(retried.at) - ms(reset.at) < 2000, 'second attempt of the same poll');
  assert.equal(retried.status, 200);

  // Each failing poll meets two resets: its attempt and the retry.
  await server.fault('reset', { action: 'poll', count: 10 });
  const origin = esc(server.origin);
  await agent.waitForLog(new RegExp(`^SERVER CHANNEL DEGRADED origin="${origin}" failures=5 http=0$`), 30000);
  await agent.waitForLog(new RegExp(`^SERVER CHANNEL RESTORED origin="${origin}"$`), 10000);
  const failing = (await server.requests({ action: 'poll' })).filter((r) => r.fault === 'reset');
  assert.equal(failing.length, 11);
  assert.equal(agent.messages().filter((l) => l.startsWith('SERVER CHANNEL DEGRADED')).length, 1);
  assert.equal(agent.messages().filter((l) => l.startsWith('SERVER CHANNEL RESTORED')).length, 1);
  await waitForCount(/^SERVER CONNECTED /, 2, 5000);
});

test('a rejected token is forgotten and the device recovers by itself', async () => {
  const before = (await server.device(device)).tokens.filter((t) => !t.revoked);
  assert.equal(before.length, 1);
  await server.revoke({ deviceUid: device });
  const origin = esc(server.origin);
  await agent.waitForLog(new RegExp(`^SERVER TOKEN REJECTED origin="${origin}" - automatic device recovery scheduled$`), 15000);
  await agent.waitForLog(new RegExp(`^SERVER PAIRING RECOVERED origin="${origin}" device="${device}"$`), 15000);
  await waitForCount(/^STARTUP REFRESH active /, 2, 5000);
  const live = (await server.device(device)).tokens.filter((t) => !t.revoked);
  assert.equal(live.length, 1);
  assert.equal(live[0].via, 'recover');
  assert.notEqual(live[0].token, before[0].token);
  // Polling goes on with the new token.
  const since = await lastSeq();
  const next = await server.waitForRequest({ action: 'poll', since }, 10000);
  assert.equal(next.status, 200);
  assert.equal(home.macsim('dialogs').trim(), '');
});

test('a result that fails twice is delivered on the third attempt, and a poll with the state follows', async () => {
  await server.fault('status', { action: 'result', count: 2, status: 503 });
  const id = await server.queueCommand('drives');
  const r = await server.waitForResult(id, 20000);
  assert.equal(r.success, true);
  await agent.waitForLog(new RegExp(`^REMOTE RESULT DELIVERED id=${id} retry=2$`), 5000);
  const lines = agent.messages().filter((l) => l.startsWith(`REMOTE RESULT RETRY id=${id} `));
  assert.deepEqual(lines, [1, 2].map((n) => `REMOTE RESULT RETRY id=${id} attempt=${n} error="HTTP 503"`));
  const posted = (await server.requests({ action: 'result' })).filter((x) => x.body?.command_id === id);
  assert.equal(posted.length, 3);
  assert.ok(ms(posted[1].at) - ms(posted[0].at) >= 490);
  assert.ok(ms(posted[2].at) - ms(posted[1].at) >= 990);
  const next = await server.waitForRequest({ action: 'poll', since: posted[2].seq }, 5000);
  assert.ok(next.body.state, 'the poll after the delivery carries the state');
  assert.ok(ms(next.at) - ms(posted[2].at) < 4500, 'and comes at once, not after the steady 5 s');
});

test('offline mode stops the polls; back online, the next poll carries the state', async () => {
  writeSettings({ online: false });
  // Quiet for longer than a steady interval: the loop has stopped polling.
  const deadline = Date.now() + 20000;
  let quietSince = Date.now();
  let seen = await lastSeq();
  for (;;) {
    await sleep(250);
    const now = await lastSeq();
    if (now !== seen) (seen = now), (quietSince = Date.now());
    if (Date.now() - quietSince >= 6500) break;
    assert.ok(Date.now() < deadline, 'polls went on in offline mode');
  }
  const switched = Date.now();
  writeSettings({ online: true });
  const next = await server.waitForRequest({ action: 'poll', since: seen }, 5000);
  assert.ok(Date.now() - switched < 4000);
  assert.equal(next.body.state?.status, 'online');
});

test('no protocol violation, and no device token or secret outside the Keychain', async () => {
  await server.assertNoViolations();
  const d = await server.device(device);
  assert.ok(d.secret.length >= 40 && d.tokens.length >= 2);
  // Each secret as it is and as the Keychain encodes it.
  const secrets = [d.secret, ...d.tokens.map((t) => t.token)];
  const forms = secrets.flatMap((s) => [s, Buffer.from(s).toString('base64')]);

  const args = JSON.stringify(home.calls());
  const keychain = join(home.home, '.macsim', 'keychain.json');
  const files = regularFilesUnder(home.home, new Set([keychain]));
  assert.ok(files.some((f) => f.endsWith('zanto_sorvane.log')));
  for (const s of forms) {
    assert.equal(args.includes(s), false, 'secret in a tool argument list');
    assert.equal(agent.stdout.includes(s) || agent.stderr.includes(s), false, 'secret in the output');
    for (const f of files) assert.equal(readFileSync(f, 'latin1').includes(s), false, `secret in ${f}`);
  }
  // The Keychain does hold the live token and the secret.
  const kept = JSON.parse(readFileSync(keychain, 'utf8')).items.map((i) => Buffer.from(i.password, 'base64').toString());
  assert.ok(kept.includes(d.secret));
  assert.ok(kept.includes(d.tokens.find((t) => !t.revoked).token));
});
