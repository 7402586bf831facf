// The dashboard's server-backed journeys, driven as the page drives them:
// preference, bindings, a ticket request, the approvals history and its
// purge as the server records them; a canonical migration that the connected
// server publishes (the same device, no new pairing, the old server polled no
// more); a server address typed by the user, then pairing with that server.
// Three development servers; none records a protocol violation, and the
// dashboard token never reaches a log line.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { MacHome, Agent } from './lib/agent.mjs';
import { DevServer } from './lib/devserver.mjs';
import { dashboardClient, readGUIToken } from './lib/dashboard.mjs';
import { makeKeyDocument } from './lib/webkey.mjs';

const KEY_UID = 'ZANTO-K-515151';
const OTHER_UID = 'ZANTO-K-515152';
let first;
let second;
let third;
let home;
let agent;
let guiToken;
let device;

const esc = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

const { gui, ok, stateWhen } = dashboardClient(() => guiToken, { stateTimeoutMs: 20000 });

const keyOf = (s, uid) => s.keys.find((k) => k.key_uid === uid);
const bodiesOf = async (server, action) => (await server.requests({ action })).map((r) => r.body);

before(async () => {
  [first, second, third] = await Promise.all([DevServer.start(), DevServer.start(), DevServer.start()]);
  home = new MacHome();
  home.macsim('plug', '--volume', 'KEYS', '--name', 'Stick A');
  for (const uid of [KEY_UID, OTHER_UID]) {
    const key = await makeKeyDocument({ uid, pin: 'pin of the desk 51' });
    writeFileSync(join(home.home, '.macsim', 'Volumes', 'KEYS', `Alice-${uid}.zanto`), key.text, { mode: 0o600 });
  }
  await first.writeBootstrapFile(join(home.home, 'Downloads'));
  agent = await new Agent(home, ['-background']).start();
  guiToken = readGUIToken(home);
  const paired = await agent.waitForLog(/^AUTO PAIRING OK /, 15000);
  device = paired.match(/device="(ZTVL-[0-9a-f]{32})"$/)[1];
});

after(async () => {
  await agent?.stop();
  await Promise.all([first, second, third].map((s) => s?.stop()));
  home?.cleanup();
});

test('preference, bindings, ticket, history and purge reach the server and the dashboard', async () => {
  await first.setPollReply({
    key_metadata: {
      [KEY_UID]: { user_id: 12, preferred: false, binding_mode: 'universal', ticket: { mode: 'limited', remaining: 0 } },
      [OTHER_UID]: { user_id: 12, preferred: true, binding_mode: 'universal' },
    },
  });
  await stateWhen((s) => keyOf(s, KEY_UID)?.zanto?.user_id === 12, 'the key metadata');

  const preferred = await ok('/v1/gui-preferred-key', { key_uid: KEY_UID });
  assert.equal(preferred.preference.user_id, 12);
  assert.equal(keyOf(preferred.state, KEY_UID).zanto.preferred, true);
  assert.equal(keyOf(preferred.state, OTHER_UID).zanto.preferred, false);
  assert.deepEqual(await bodiesOf(first, 'preferred_key_set'), [{ action: 'preferred_key_set', key_uid: KEY_UID }]);

  await first.setMasterCode('master-5151');
  const refused = await gui('/v1/gui-binding', { bindings: [{ key_uid: KEY_UID, binding_mode: 'device' }], master_code: 'nope' });
  assert.deepEqual([refused.status, refused.json], [400, { error: 'code maître refusé', ok: false }]);
  const bound = await ok('/v1/gui-binding', {
    bindings: [{ key_uid: KEY_UID, binding_mode: 'Device' }],
    master_code: ' master-5151 ',
  });
  assert.equal(bound.bindings.length, 1);
  assert.equal(bound.bindings[0].binding_mode, 'device');
  assert.equal(keyOf(bound.state, KEY_UID).zanto.binding_mode, 'device');
  assert.equal(keyOf(bound.state, OTHER_UID).zanto.binding_mode, 'universal');
  const sentBindings = await bodiesOf(first, 'key_binding_update_batch');
  assert.deepEqual(sentBindings.at(-1), {
    action: 'key_binding_update_batch',
    bindings: [{ key_uid: KEY_UID, binding_mode: 'device' }],
    master_code: 'master-5151',
  });

  const ticket = await ok('/v1/gui-ticket-request', { key_uid: KEY_UID });
  assert.equal(ticket.result.recharge_requested, true);
  // The server's record comes back with the next poll.
  const recharged = await stateWhen((s) => keyOf(s, KEY_UID)?.zanto?.ticket?.recharge_requested === true, 'the recharge');
  assert.equal(keyOf(recharged, KEY_UID).zanto.binding_mode, 'device');
  assert.equal(keyOf(recharged, KEY_UID).zanto.preferred, true);

  const rows = [
    { event_uid: 'EV-1', key_uid: KEY_UID, status: 'approved' },
    { event_uid: 'EV-2', key_uid: OTHER_UID, status: 'refused' },
  ];
  await first.setApprovals(rows);
  const history = await ok('/v1/gui-approval-history');
  assert.deepEqual(history, { device_uid: device, ok: true, rows });

  const wrongWords = await gui('/v1/gui-approval-purge', { confirmation_text: 'PURGER', master_code: 'master-5151' });
  assert.deepEqual([wrongWords.status, wrongWords.json.error], [400, 'tapez exactement PURGER APPROBATIONS']);
  const purged = await ok('/v1/gui-approval-purge', { confirmation_text: ' purger approbations ', master_code: 'master-5151' });
  assert.equal(purged.purged, 2);
  assert.deepEqual((await first.control('GET', '/approvals')).rows, []);
  assert.deepEqual((await ok('/v1/gui-approval-history')).rows, []);
});

test('a canonical origin published by the connected server is adopted without a new pairing', async () => {
  const notYet = await gui('/v1/gui-adopt-canonical', { server_url: second.origin });
  assert.deepEqual([notYet.status, notYet.json.error], [400, 'cette adresse n’est pas publiée par le Centre ZANTO connecté']);

  await first.setPollReply({ canonical_server_url: `${second.origin}/` });
  await stateWhen((s) => s.canonical_server_url === second.origin, 'the published origin');
  await second.importDevicesFrom(first);

  const adopted = await ok('/v1/gui-adopt-canonical', { server_url: second.origin });
  assert.equal(adopted.server_url, second.origin);
  await agent.waitForLog(
    new RegExp(`^SERVER CANONICAL URL MIGRATION old="${esc(first.origin)}" new="${esc(second.origin)}"$`),
  );
  const firstAtNew = await second.waitForRequest((r) => r.action === 'poll' && r.device_uid === device, 15000);
  assert.equal(firstAtNew.status, 200);
  const s = await stateWhen((x) => x.connected && x.server === second.origin, 'the new origin connected');
  assert.equal(s.paired, true);
  assert.equal(s.last_error, '');

  // The same device, the same token, no pairing of any kind at the new origin.
  const atNew = await second.requests();
  assert.deepEqual(atNew.filter((r) => ['pair', 'recover'].includes(r.action)), []);
  const token = (await second.device(device)).tokens.find((t) => !t.revoked).token;
  assert.ok(atNew.every((r) => r.headers.some(([k, v]) => k === 'Authorization' && v === `Bearer ${token}`)));
  // The old server is polled no more once the new one is.
  await second.waitForRequest({ action: 'poll', since: firstAtNew.seq }, 10000);
  const late = (await first.requests({ action: 'poll' })).filter((r) => Date.parse(r.at) > Date.parse(firstAtNew.at));
  assert.deepEqual(late, []);
  assert.equal(agent.messages().filter((m) => /^(AUTO PAIRING OK|SERVER PAIRING RECOVERED|SERVER TOKEN REJECTED)/.test(m)).length, 1);
});

test('an address typed by the user drops the token there and pairs with that server', async () => {
  const oldToken = (await second.device(device)).tokens.find((t) => !t.revoked).token;
  const bad = await gui('/v1/gui-config', { server_url: 'http://zanto.example' });
  assert.deepEqual([bad.status, bad.json.error], [400, 'ZANTO Sorvane exige HTTPS (sauf localhost)']);

  const saved = await ok('/v1/gui-config', { server_url: `${third.origin}/login.php` });
  assert.equal(saved.server_url, third.origin);
  await agent.waitForLog(
    new RegExp(`^SERVER URL CONFIG UPDATED old="${esc(second.origin)}" new="${esc(third.origin)}"$`),
  );
  const unpaired = (await gui('/v1/gui-state')).json;
  assert.equal(unpaired.server, third.origin);
  assert.equal(unpaired.paired, false);
  assert.equal(unpaired.canonical_server_url, '');
  assert.equal(unpaired.last_error, 'Adresse ZANTO modifiée : réassociation du poste requise');

  // The user drops the new server's download beside the others.
  const since = (await second.requests()).at(-1)?.seq ?? 0;
  await third.writeBootstrapFile(join(home.home, 'Downloads'));
  await agent.waitForLog(new RegExp(`^AUTO PAIRING OK origin="${esc(third.origin)}" device="${device}"$`), 20000);
  const s = await stateWhen((x) => x.connected && x.server === third.origin, 'the typed origin connected');
  assert.equal(s.paired, true);

  const atThird = await third.requests();
  assert.equal(atThird.find((r) => r.action !== 'probe').action, 'pair');
  assert.ok(atThird.every((r) => r.headers.every(([, v]) => !String(v).includes(oldToken))), 'old token sent to the new server');
  await third.waitForRequest({ action: 'poll' }, 10000);
  const pairedAt = Date.parse(atThird.find((r) => r.action === 'pair').at);
  const stale = (await second.requests({ since })).filter((r) => Date.parse(r.at) > pairedAt);
  assert.deepEqual(stale, []);
});

test('no protocol violation on any server, and the dashboard token in no log line', async () => {
  await first.assertNoViolations();
  await second.assertNoViolations();
  await third.assertNoViolations();
  assert.match(guiToken, /^[0-9a-f]{64}$/);
  const log = home.logFile();
  assert.ok(log.includes('HTTP POST "/v1/gui-binding" '), 'dashboard actions are logged');
  assert.equal(log.includes(guiToken), false);
  assert.equal(agent.stdout.includes(guiToken), false);
  assert.equal(((await gui('/v1/gui-logs')).json.lines ?? []).some((l) => l.includes(guiToken)), false);
});
