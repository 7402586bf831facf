// The development server as a strict peer: requests shaped as the agent
// sends them, each correct one recording nothing and each departure
// recording exactly the rule it breaks.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { webcrypto } from 'node:crypto';
import { DevServer, USER_AGENT, exchange, sleep } from './lib/devserver.mjs';
import {
  stateReport, foundKey, drive, hardware, pairBody, recoverBody, pollBody, resultBody, SIGNATURE, DEVICE_SECRET,
} from './lib/agent_requests.mjs';

let server;
let token;
// Devices other than the one whose token the cases use.
const OTHER_UID = `ZTVL-${'f'.repeat(32)}`;
const OTHER_SECRET = 'e'.repeat(64);
const THIRD_UID = `ZTVL-${'d'.repeat(32)}`;

before(async () => {
  server = await DevServer.start();
  // The cases are played by hand, at their own pace: the cadence rules have
  // tests of their own.
  await server.checks({ cadence: false });
  const { token: boot } = await server.bootstrapRecord();
  const r = await server.agentRequest(pairBody({ bootstrapToken: boot }));
  assert.equal(r.status, 200, r.text);
  token = r.json.token;
});
after(() => server?.stop());

// Queues a command and polls it out, as the agent would receive it.
async function delivered(type, payload = {}) {
  const id = await server.queueCommand(type, payload);
  const r = await server.agentRequest(pollBody(), { token });
  assert.equal(r.json.command.id, id);
  return id;
}

const send = (body, opts = {}) => server.agentRequest(body, { token, ...opts });
const port = () => new URL(server.origin).port;
const withState = (edit) => {
  const s = stateReport();
  edit(s);
  return pollBody(s);
};

// [name, request, expected rules, detail pattern]
const cases = [
  ['correct poll with state', () => send(pollBody(stateReport())), []],
  ['correct poll with an empty scan and no drive listing', () => send(pollBody(stateReport({ keys: [], drives: null }))), []],
  ['correct pair by console code', async () => server.agentRequest(pairBody({ code: await server.consoleCode(), uid: OTHER_UID, secret: OTHER_SECRET })), []],
  ['correct pair without a device secret', async () => server.agentRequest(pairBody({ code: await server.consoleCode(), uid: THIRD_UID, secret: '' })), []],
  ['correct recover', () => server.agentRequest(recoverBody({ uid: OTHER_UID, secret: OTHER_SECRET })), []],
  ['correct register_secret', () => send({ action: 'register_secret', device_secret: DEVICE_SECRET }), []],
  ['correct presence', () => send({ action: 'presence', state: stateReport({ status: 'offline_manual' }) }), []],
  ['presence reporting online', () => send({ action: 'presence', state: stateReport() }), ['value'], /presence reports the status online/],
  ['correct approval_history', () => send({ action: 'approval_history' }), []],
  ['correct ticket_request keeps blanks as received', () => send({ action: 'ticket_request', key_uid: ' ZK-X ' }), []],
  ['correct result of a failed command', async () => send(resultBody(await delivered('format'), null, 'support USB non selectionne')), []],

  // Transport
  ['User-Agent of another client', () => send(pollBody(), { headers: { 'User-Agent': 'curl/8.0' } }), ['header'], /User-Agent is "curl\/8.0"/],
  ['Content-Type with a charset', () => send(pollBody(), { headers: { 'Content-Type': 'application/json; charset=utf-8' } }), ['header'], /Content-Type/],
  ['no Accept', () => send(pollBody(), { headers: { Accept: null } }), ['header'], /Accept missing/],
  ['keep-alive connection', () => send(pollBody(), { headers: { Connection: 'keep-alive' } }), ['header'], /Connection/],
  ['two User-Agent headers', () => send(pollBody(), { headers: { 'User-Agent': [USER_AGENT, USER_AGENT] } }), ['header'], /sent 2 times/],
  ['double slash before the API path', () => send(pollBody(), { path: '//sorvane_agent_api.php' }), ['path'], /"\/\/sorvane_agent_api.php"/],
  ['query string on the API path', () => send(pollBody(), { path: '/sorvane_agent_api.php?x=1' }), ['path']],
  ['PUT instead of POST', () => send(pollBody(), { method: 'PUT' }), ['method']],
  ['host written in capitals', () => send(pollBody(), { headers: { Host: `LOCALHOST:${port()}` } }), ['origin', 'token-origin'], /stores as http:\/\/localhost:/],
  ['agent User-Agent on an unknown path', () => exchange(`${server.origin}/api/poll`, { headers: { 'User-Agent': USER_AGENT } }).then(() => ({ seq: -1 })), ['path'], /GET \/api\/poll/],

  // Envelope
  ['body not JSON', () => send('action=poll'), ['json'], /not JSON/],
  ['body not UTF-8', () => send(Buffer.from([0x7b, 0xff, 0x7d])), ['json'], /not UTF-8/],
  ['body a JSON array', () => send('[]'), ['envelope']],
  ['action not a string', () => send({ action: 7 }), ['envelope']],
  ['unknown action', () => send({ action: 'status' }), ['envelope'], /"status"/],
  ['body with blanks', () => send(JSON.stringify(pollBody(), null, 1)), ['compact']],
  ['members not sorted', () => send({ state_refresh: true, action: 'poll', state: stateReport() }), ['order'], /action,state,state_refresh/],
  ['member written twice', () => send('{"action":"poll","action":"poll"}'), ['duplicate']],

  // Token headers
  ['no token on a poll', () => send(pollBody(), { headers: { Authorization: null, 'X-Zanto-Sorvane-Token': null, 'X-Zanto-Vostrel-Token': null } }), ['token'], /no device token/],
  ['Bearer without the two token headers', () => send(pollBody(), { headers: { 'X-Zanto-Sorvane-Token': null, 'X-Zanto-Vostrel-Token': null } }), ['token', 'token'], /x-zanto-vostrel-token missing/],
  ['token headers that disagree', () => send(pollBody(), { headers: { 'X-Zanto-Vostrel-Token': 'x'.repeat(40) } }), ['token'], /same token/],
  ['Authorization not Bearer', () => send(pollBody(), { headers: { Authorization: `Token ${token}` } }), ['token']],
  ['token on pair', () => send(pairBody({ code: '000000' })), ['token', 'token', 'token']],
  ['token on recover', () => send(recoverBody({ uid: OTHER_UID, secret: OTHER_SECRET }), { headers: { 'X-Zanto-Vostrel-Token': null, Authorization: null } }), ['token']],

  // Identity after pairing
  ['device uid in a poll', () => send({ action: 'poll', device_uid: pairBody().device_uid }), ['identity'], /device_uid/],
  ['hostname in a preferred_key_set', () => send({ action: 'preferred_key_set', hostname: 'desk-mac', key_uid: 'ZK-1' }), ['identity']],

  // Members and types of actions
  ['pair of another version', () => server.agentRequest({ ...pairBody({ code: '123456' }), version: '1.6.41' }), ['value'], /1\.6\.41/],
  ['pair with a malformed device uid', () => server.agentRequest({ ...pairBody({ code: '123456' }), device_uid: 'ZTVL-XYZ' }), ['value']],
  ['pair without hostname', () => { const b = pairBody({ code: '123456' }); delete b.hostname; return server.agentRequest(b); }, ['member'], /lacks member "hostname"/],
  ['pair with a code and a bootstrap token', () => server.agentRequest(pairBody({ code: '123456', bootstrapToken: 'b'.repeat(40) })), ['value'], /both/],
  ['pair with a five-digit code', () => server.agentRequest(pairBody({ code: '12345' })), ['value'], /not 6 bytes/],
  ['recover with an empty secret', () => server.agentRequest(recoverBody({ secret: '' })), ['value']],
  ['recover with a secret in capitals', () => server.agentRequest(recoverBody({ uid: OTHER_UID, secret: OTHER_SECRET.toUpperCase() })), ['value'], /64 lower-case hexadecimal/],
  ['pair with a secret that is not hexadecimal', () => server.agentRequest(pairBody({ code: '123456', secret: 'z'.repeat(64) })), ['value']],
  ['register_secret of 40 characters', () => send({ action: 'register_secret', device_secret: 'a'.repeat(40) }), ['value']],
  ['a second register_secret that changes the secret', () => send({ action: 'register_secret', device_secret: 'b2'.repeat(32) }), ['secret'], /changes the device secret/],
  ['the same secret registered again', () => send({ action: 'register_secret', device_secret: 'b2'.repeat(32) }), []],
  ['state without state_refresh', () => send({ action: 'poll', state: stateReport() }), ['value'], /together/],
  ['state_refresh false', () => send({ action: 'poll', state: stateReport(), state_refresh: false }), ['value']],
  ['mobile code with a blank', () => send({ action: 'mobile_code_verify', code: '123 56', command_id: 1 }), ['value']],
  ['mobile code for command 0', () => send({ action: 'mobile_code_verify', code: '123456', command_id: 0 }), ['value']],
  ['untrimmed preferred key', () => send({ action: 'preferred_key_set', key_uid: ' ZK-1' }), ['value'], /not trimmed/],
  ['binding mode in capitals', () => send({ action: 'key_binding_update_batch', bindings: [{ key_uid: 'ZK-1', binding_mode: 'Device' }], master_code: '1' }), ['value']],
  ['empty binding list', () => send({ action: 'key_binding_update_batch', bindings: [], master_code: '1' }), ['value']],
  ['purge confirmation in lower case', () => send({ action: 'approval_history_purge', confirmation_text: 'purger approbations', master_code: '1' }), ['value']],
  ['blank ticket key', () => send({ action: 'ticket_request', key_uid: '  ' }), ['value']],

  // State report contents
  ['key members out of order', () => send(withState((s) => (s.keys = [{ filename: 'a.zanto', key_uid: 'ZK-1', drive_id: '/dev/disk4', trusted: true }]))), ['order'], /declaration order/],
  ['empty mount written', () => send(withState((s) => (s.keys[0].mount = ''))), ['value'], /left out when empty/],
  ['manual false written', () => send(withState((s) => (s.keys[0].manual = false))), ['value']],
  ['drive size with a fraction', () => send(withState((s) => (s.drives[0].size = 1.5))), ['type'], /integer/],
  ['drive size as text', () => send(withState((s) => (s.drives[0].size = '1024'))), ['type']],
  ['drive id not a whole disk', () => send(withState((s) => (s.drives[0].id = '/dev/disk4s1'))), ['value']],
  ['capability off', () => send(withState((s) => (s.capabilities.mobile_sign = false))), ['value']],
  ['autostart members unsorted', () => send(withState((s) => (s.autostart = { method: 'launchagent', enabled: true }))), ['order']],
  ['hardware fingerprint in capitals', () => send(withState((s) => (s.hardware.hardware_fingerprint = 'C0'.repeat(32)))), ['value']],
  ['hardware fields out of order', () => send(withState((s) => { const { arch, ...rest } = hardware(); s.hardware = { arch, ...rest }; })), ['order']],
  ['keys null', () => send(withState((s) => (s.keys = null))), ['type']],
  ['unknown status', () => send(withState((s) => (s.status = 'offline'))), ['value']],
  ['drive record with an extra member', () => send(withState((s) => (s.drives = [{ ...drive(), removable: true }]))), ['member']],

  // Results
  ['command id written 1.0', async () => send(`{"action":"result","command_id":${await delivered('scan')}.0,"result":{"keys":[]},"success":true}`), ['type'], /integer literal/],
  ['failure without error', async () => send({ action: 'result', command_id: await delivered('sign'), result: null, success: false }), ['value'], /without error/],
  ['success with an error', async () => send({ action: 'result', command_id: await delivered('scan'), error: 'x', result: { keys: [] }, success: true }), ['value']],
  ['result for a command never sent', () => send(resultBody(987654, null, 'x')), ['command']],
  ['scan result with a key lacking its uid', async () => send(resultBody(await delivered('scan'), { keys: [(({ key_uid, ...k }) => k)(foundKey())] })), ['member'], /key_uid/],
  ['sign result with a short signature', async () => send(resultBody(await delivered('sign'), { key_uid: 'ZK-1', pin_prompted: false, signature: 'abc', trusted: true })), ['value'], /signature/],
  ['sign result members unsorted', async () => send(resultBody(await delivered('sign'), { trusted: true, key_uid: 'ZK-1', pin_prompted: false, signature: SIGNATURE })), ['order']],
  ['mobile_sign result without the approval marks', async () => send(resultBody(await delivered('mobile_sign'), { key_uid: 'ZK-1', pin_prompted: true, signature: SIGNATURE, trusted: true })), ['member', 'member']],
  ['prepare result with a bad generation id', async () => send(resultBody(await delivered('portable_prepare'), { disk_id: '/dev/disk4', generation_id: 'GEN-1', public_key_spki: 'MFkw' })), ['value']],
  ['drives failure with a result of another shape', async () => send(resultBody(await delivered('drives'), { drives: 'none' }, 'diskutil failed')), ['type']],

  // The probe
  ['correct probe', () => server.probe(), []],
  ['probe with another User-Agent', () => server.probe({ 'User-Agent': 'Go-http-client/1.1' }), ['header']],
  ['probe with a query', () => exchange(`${server.origin}/login.php?x=1`, { method: 'HEAD', headers: { 'User-Agent': USER_AGENT } }).then((r) => ({ seq: Number(r.headers['x-devserver-seq']) })), ['path']],
  ['probe with a token', () => server.probe({ 'User-Agent': USER_AGENT, Authorization: `Bearer ${token}` }), ['token']],
];

test('each departure is recorded under its rule, and correct requests record none', async () => {
  for (const [name, request, rules, detail] of cases) {
    await server.clearViolations();
    const r = await request();
    const found = await server.violations();
    if (r.seq !== -1) assert.ok(found.every((v) => v.seq === r.seq), `${name}: violations of another request`);
    assert.deepEqual(found.map((v) => v.rule).sort(), [...rules].sort(), `${name}: ${JSON.stringify(found)}`);
    if (detail) assert.match(found.map((v) => v.detail).join('\n'), detail, name);
  }
});

test('signatures are verified with the public keys the server registered or had created', async () => {
  const { subtle } = webcrypto;
  const pair = () => subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, true, ['sign', 'verify']);
  const spki = async (k) => Buffer.from(await subtle.exportKey('spki', k.publicKey)).toString('base64url');
  const signed = async (k, message) =>
    Buffer.from(await subtle.sign({ name: 'ECDSA', hash: 'SHA-256' }, k.privateKey, new TextEncoder().encode(message))).toString('base64url');
  const [web, created, other] = await Promise.all([pair(), pair(), pair()]);
  await server.registerKey('ZK-WEB', await spki(web));
  await assert.rejects(server.registerKey('ZK-BAD', 'MFkw'), /400/);

  // A key created through the agent becomes known once its generation is finalised.
  const generation = `ZTGEN-${'a'.repeat(32)}`;
  await send(resultBody(await delivered('portable_prepare', { disk_id: '/dev/disk4', mount_hint: '', owner: 'Bob' }), { disk_id: '/dev/disk4', generation_id: generation, public_key_spki: await spki(created) }));
  assert.equal((await server.publicKeys())['ZK-NEW'], undefined);
  await send(resultBody(await delivered('portable_finalize', { generation_id: generation, key_uid: 'ZK-NEW', filename: 'B-ZK-NEW.zanto' }), { filename: 'B-ZK-NEW.zanto', key_uid: 'ZK-NEW', path: '/Volumes/K/B-ZK-NEW.zanto', trusted: true }));
  assert.deepEqual(await server.publicKeys(), {
    'ZK-WEB': { public_key_spki: await spki(web), source: 'registered' },
    'ZK-NEW': { public_key_spki: await spki(created), source: 'created' },
  });

  const signResult = (uid, signature) => ({ key_uid: uid, pin_prompted: false, signature, trusted: true });
  // [name, accepted keys, key used, signature, verified, rules]
  const rows = [
    ['registered key', ['ZK-WEB'], 'ZK-WEB', await signed(web, 'challenge'), true, []],
    ['created key', ['ZK-WEB', 'ZK-NEW'], 'ZK-NEW', await signed(created, 'challenge'), true, []],
    ['signature of another message', ['ZK-WEB'], 'ZK-WEB', await signed(web, 'challenge!'), false, ['signature']],
    ['signature by another key', ['ZK-NEW'], 'ZK-NEW', await signed(other, 'challenge'), false, ['signature']],
    ['key the command did not accept', ['ZK-NEW'], 'ZK-WEB', await signed(web, 'challenge'), true, ['value']],
    ['key the server does not know', ['ZK-ELSE'], 'ZK-ELSE', await signed(other, 'challenge'), undefined, []],
  ];
  for (const [name, accepted, uid, signature, verified, rules] of rows) {
    await server.clearViolations();
    const id = await delivered('sign', { accepted_keys: accepted, message: 'challenge', allow_prompt: false });
    await send(resultBody(id, signResult(uid, signature)));
    assert.equal((await server.command(id)).result.signature_verified, verified, name);
    assert.deepEqual((await server.violations()).map((v) => v.rule), rules, name);
  }
  await server.clearViolations();
});

test('a request with a blocking departure is refused, one with a minor departure is served', async () => {
  let r = await send({ action: 'poll', device_uid: pairBody().device_uid });
  assert.equal(r.status, 200, 'identity recorded, poll still served');
  r = await send({ action: 'preferred_key_set', key_uid: 7 });
  assert.equal(r.status, 400);
  assert.match(r.json.error, /^requête non conforme : key_uid is number, expected string$/);
  r = await send(pollBody(), { headers: { 'User-Agent': 'curl/8.0' } });
  assert.equal(r.status, 200);
});

test('a token is checked against the origin it was issued for and the origins published to it', async () => {
  const other = server.origin.replace('127.0.0.1', 'localhost');
  const poll = () => exchange(`${other}/sorvane_agent_api.php`, {
    method: 'POST',
    body: '{"action":"poll"}',
    headers: {
      'Content-Type': 'application/json', Accept: 'application/json', Connection: 'close', 'User-Agent': USER_AGENT,
      Authorization: `Bearer ${token}`, 'X-Zanto-Sorvane-Token': token, 'X-Zanto-Vostrel-Token': token,
    },
  });
  await server.clearViolations();
  await poll();
  assert.deepEqual((await server.violations()).map((v) => v.rule), ['token-origin']);

  await server.clearViolations();
  await server.setPollReply({ canonical_server_url: `${other}/` });
  await send(pollBody());
  await poll();
  await server.setPollReply({ canonical_server_url: null });
  assert.deepEqual(await server.violations(), []);
});

test('a bootstrap token sent to another origin is refused and recorded', async () => {
  const { token: boot } = await server.bootstrapRecord({ server_url: 'https://zanto.example' });
  await server.clearViolations();
  const r = await server.agentRequest(pairBody({ bootstrapToken: boot }));
  assert.equal(r.status, 403);
  const v = await server.violations();
  assert.deepEqual(v.map((x) => x.rule), ['bootstrap-origin']);
  assert.match(v[0].detail, /issued for https:\/\/zanto\.example sent to http:\/\/127\.0\.0\.1:/);
});

test('command ids are exact integers beyond 2^53, both ways', async () => {
  const id = 2n ** 63n - 1n;
  await server.queueCommand('scan', {}, { id });
  const polled = await send(pollBody());
  assert.match(polled.text, /"command":\{"id":9223372036854775807,/);
  await server.clearViolations();
  const result = (n) => `{"action":"result","command_id":${n},"result":{"keys":[]},"success":true}`;
  await send(result(id - 1n));
  assert.deepEqual((await server.violations()).map((v) => v.rule), ['command'], 'a neighbouring id is another command');
  await server.clearViolations();
  await send(result(id));
  assert.deepEqual(await server.violations(), []);
  assert.equal((await server.command(id)).result.success, true);
});

test('with the cadence rules on, a device polling too soon, without the state, or with a dropped token is recorded', async () => {
  const uid = `ZTVL-${'c'.repeat(32)}`;
  const secret = 'c0'.repeat(32);
  await server.checks({ cadence: true });
  try {
    const pair = await server.agentRequest(pairBody({ code: await server.consoleCode(), uid, secret }));
    const own = pair.json.token;
    const poll = (body, t = own) => server.agentRequest(body, { token: t });
    await server.clearViolations();
    const rules = async () => (await server.violations()).map((v) => v.rule);

    assert.equal((await poll(pollBody(stateReport()))).status, 200);
    await poll(pollBody(stateReport()));
    assert.deepEqual(await rules(), ['timing'], 'a poll at once after a successful one');

    await server.clearViolations();
    await server.fault('status', { action: 'poll', status: 503 });
    await sleep(800);
    await poll(pollBody(stateReport()));
    await poll(pollBody());
    assert.deepEqual((await rules()).sort(), ['state', 'timing'], 'at once after a failure, and without the state');

    await server.clearViolations();
    const recovered = (await server.agentRequest(recoverBody({ uid, secret }))).json.token;
    assert.equal((await poll(pollBody(stateReport()), recovered)).status, 200);
    await poll({ action: 'approval_history' }, own);
    assert.deepEqual(await rules(), ['token'], 'the replaced token once the new one is in use');

    await server.clearViolations();
    await server.fault('status', { action: 'poll', status: 401 });
    await sleep(800);
    assert.equal((await poll(pollBody(stateReport()), recovered)).status, 401);
    await sleep(3000);
    await poll(pollBody(stateReport()), recovered);
    assert.deepEqual(await rules(), ['token'], 'a token sent again after a poll was refused with it');
  } finally {
    await server.checks({ cadence: false });
    await server.clearViolations();
  }
});
