// The development ZANTO server: its start line, what each action answers,
// its control API, its faults, https, and personalised downloads.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync, readFileSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { DevServer, devserverMain, createTestCertificates, exchange, USER_AGENT } from './lib/devserver.mjs';
import {
  stateReport, foundKey, pairBody, recoverBody, pollBody, resultBody, SIGNATURE, DEVICE_UID, DEVICE_SECRET,
} from './lib/agent_requests.mjs';

test('prints its origin, then its control secret', async () => {
  const proc = spawn(process.execPath, [devserverMain], { stdio: ['ignore', 'pipe', 'inherit'] });
  try {
    let out = '';
    await new Promise((res) => proc.stdout.on('data', (d) => ((out += d), out.split('\n').length > 2 && res())));
    const [origin, secret] = out.split('\n');
    assert.match(origin, /^http:\/\/127\.0\.0\.1:[1-9][0-9]*$/);
    assert.match(secret, /^[0-9a-f]{64}$/);
    assert.equal((await exchange(`${origin}/_devserver/info`)).status, 401);
    const info = await exchange(`${origin}/_devserver/info`, { headers: { 'X-Devserver-Secret': secret } });
    assert.equal(info.json.origin, origin);
  } finally {
    proc.kill('SIGTERM');
  }
});

describe('agent API', () => {
  let server;
  let token;
  const send = (body, opts = {}) => server.agentRequest(body, { token, ...opts });
  const poll = () => send(pollBody());

  before(async () => {
    server = await DevServer.start();
    await server.checks({ cadence: false });
  });
  after(async () => {
    await server.assertNoViolations();
    await server.stop();
  });

  test('pair by bootstrap token, register the secret, poll, and post results', async () => {
    const boot = await server.bootstrapRecord();
    assert.equal(boot.valid, true);
    assert.deepEqual(Object.keys(JSON.parse(boot.fileText)), ['format', 'version', 'server_url', 'bootstrap_token']);
    assert.equal(boot.record.server_url, server.origin);
    assert.ok(boot.token.length >= 40);

    let r = await server.agentRequest(pairBody({ bootstrapToken: boot.token }));
    assert.equal(r.status, 200);
    token = r.json.token;
    assert.ok(token.length >= 32);
    r = await send({ action: 'register_secret', device_secret: 'f0'.repeat(32) });
    assert.deepEqual(r.json, { ok: true });
    assert.equal((await server.device(DEVICE_UID)).secret, 'f0'.repeat(32));

    r = await send(pollBody(stateReport()));
    assert.deepEqual(r.json, { ok: true });
    assert.deepEqual((await server.device(DEVICE_UID)).state.keys, [foundKey()]);

    // One command per poll, in queue order, then none.
    const scan = await server.queueCommand('scan');
    const sign = await server.queueCommand('sign', { accepted_keys: ['ZK-ALICE-01'], message: 'ch', allow_prompt: false });
    assert.deepEqual((await poll()).json.command, { id: scan, type: 'scan', payload: {} });
    assert.deepEqual((await poll()).json.command.payload, { accepted_keys: ['ZK-ALICE-01'], message: 'ch', allow_prompt: false });
    assert.equal((await poll()).json.command, undefined);

    await send(resultBody(scan, { keys: [foundKey()] }));
    await send(resultBody(sign, null, 'aucune ZAVORIVA approuvee compatible n\'est presente'));
    assert.deepEqual(await server.waitForResult(scan, 1000).then(({ at, ...x }) => x), { success: true, result: { keys: [foundKey()] } });
    const failed = await server.waitForResult(sign, 1000);
    assert.equal(failed.success, false);
    assert.equal(failed.error, 'aucune ZAVORIVA approuvee compatible n\'est presente');
    // A repeated delivery keeps the first result.
    await send(resultBody(scan, { keys: [] }));
    const c = await server.command(scan);
    assert.equal(c.results_received, 2);
    assert.deepEqual(c.result.result.keys, [foundKey()]);
  });

  test('a command for another device waits for that device', async () => {
    const id = await server.queueCommand('drives', {}, { deviceUid: `ZTVL-${'9'.repeat(32)}` });
    assert.equal((await poll()).json.command, undefined);
    assert.equal((await server.command(id)).state, 'queued');
    const raw = await server.queueRawCommand({ type: 'Scan' });
    assert.equal(raw, 0);
    assert.deepEqual((await poll()).json.command, { type: 'Scan' });
    await send(resultBody(0, null, 'commande serveur non supportee: Scan'));
    assert.equal((await server.waitForResult(0, 1000)).error, 'commande serveur non supportee: Scan');
  });

  test('poll replies carry the members set, and stop when they are removed', async () => {
    const meta = { 'ZK-ALICE-01': { user_id: 7, status: 'active' } };
    await server.setPollReply({ key_metadata: meta, public_ip: '203.0.113.9', canonical_server_url: 'https://zanto.example' });
    assert.deepEqual((await poll()).json, { ok: true, key_metadata: meta, public_ip: '203.0.113.9', canonical_server_url: 'https://zanto.example' });
    await server.setPollReply({ public_ip: 42, canonical_server_url: null });
    assert.deepEqual((await poll()).json, { ok: true, key_metadata: meta, public_ip: 42 });
  });

  test('preferred key, bindings, tickets and approvals act on the server records', async () => {
    await server.setPollReply({
      key_metadata: { A: { user_id: 7 }, B: { user_id: 7, preferred: true }, C: { user_id: 9, preferred: true } },
    });
    let r = await send({ action: 'preferred_key_set', key_uid: 'A' });
    assert.deepEqual(r.json, { ok: true, key_uid: 'A', user_id: 7, preferred: true });
    const meta = (await server.pollReply()).key_metadata;
    assert.deepEqual([meta.A.preferred, meta.B.preferred, meta.C.preferred], [true, false, true]);
    r = await send({ action: 'preferred_key_set', key_uid: 'Z' });
    assert.equal(r.status, 404);

    await server.setMasterCode('24681357');
    const bind = (code) => send({ action: 'key_binding_update_batch', bindings: [{ key_uid: 'A', binding_mode: 'device' }], master_code: code });
    r = await bind('1111');
    assert.deepEqual([r.status, r.json.error], [403, 'code maître refusé']);
    r = await bind('24681357');
    assert.equal(r.json.bindings[0].binding_mode, 'device');
    assert.equal(r.json.bindings[0].bound_device_label, 'desk-mac');
    assert.equal((await server.pollReply()).key_metadata.A.binding_mode, 'device');

    r = await send({ action: 'ticket_request', key_uid: 'A' });
    assert.equal(r.json.recharge_requested, true);
    assert.equal((await server.pollReply()).key_metadata.A.ticket.recharge_requested, true);

    const rows = [{ event_uid: 'E1', key_uid: 'A', status: 'approved' }];
    await server.setApprovals(rows);
    assert.deepEqual((await send({ action: 'approval_history' })).json, { ok: true, device_uid: DEVICE_UID, rows });
    const purge = (code) => send({ action: 'approval_history_purge', confirmation_text: 'PURGER APPROBATIONS', master_code: code });
    assert.equal((await purge('0')).status, 403);
    r = await purge('24681357');
    assert.equal(r.json.purged, 1);
    assert.equal(typeof r.json.message, 'string');
    assert.deepEqual((await send({ action: 'approval_history' })).json.rows, []);
  });

  test('mobile code checks count attempts and lock', async () => {
    const verify = (id, code) => send({ action: 'mobile_code_verify', code, command_id: id }).then((r) => r.json);
    const id = await server.queueCommand('mobile_sign', { request_platform: 'iOS', accepted_keys: ['A'], message: 'm' }, { mobile: { code: '482913' } });
    assert.equal((await poll()).json.command.id, id);
    assert.equal((await poll()).json.command, undefined);
    assert.deepEqual(await verify(id, '111111'), { ok: true, verified: false, remaining_attempts: 2, locked: false, expired: false });
    assert.deepEqual(await verify(id, '482913'), { ok: true, verified: true, remaining_attempts: 2, locked: false, expired: false });
    await send(resultBody(id, { code_match_verified: true, key_uid: 'A', mobile_approved: true, pin_prompted: false, signature: SIGNATURE, trusted: true }));
    const [row] = (await send({ action: 'approval_history' })).json.rows;
    assert.deepEqual(
      [row.key_uid, row.mode, row.status, row.requester.platform, row.approver.hostname, row.security],
      ['A', 'mobile_relay', 'approved', 'iOS', 'desk-mac', { code_match_required: true, code_match_verified: true, code_attempts: 2, code_max_attempts: 3 }],
    );
    assert.match(row.created_at, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);

    const locked = await server.queueCommand('mobile_sign', {}, { mobile: { code: '000001' } });
    await poll();
    for (let n = 0; n < 2; n++) await verify(locked, '999999');
    assert.deepEqual(await verify(locked, '999999'), { ok: true, verified: false, remaining_attempts: 0, locked: true, expired: false });
    assert.deepEqual(await verify(locked, '000001'), { ok: true, verified: false, remaining_attempts: 0, locked: true, expired: false });

    const expired = await server.queueCommand('mobile_sign', {});
    await poll();
    await server.setMobileCode(expired, { code: '123123', expired: true });
    assert.equal((await verify(expired, '123123')).expired, true);
    assert.equal((await verify(expired, '123123')).verified, false);
  });

  test('a revoked token is refused; recovery with the secret issues a new one', async () => {
    assert.equal(await server.revoke({ token }), 1);
    let r = await poll();
    assert.deepEqual([r.status, r.json], [401, { ok: false, error: 'jeton appareil révoqué' }]);

    r = await server.agentRequest(recoverBody({ secret: DEVICE_SECRET }));
    assert.equal(r.status, 403, 'the registered secret replaced the one given at pairing');
    r = await server.agentRequest(recoverBody({ secret: 'f0'.repeat(32) }));
    assert.equal(r.status, 200);
    const old = token;
    token = r.json.token;
    assert.notEqual(token, old);
    assert.equal((await poll()).status, 200);

    // A second recovery retires the token before it.
    const again = (await server.agentRequest(recoverBody({ secret: 'f0'.repeat(32) }))).json.token;
    assert.equal((await poll()).status, 401);
    token = again;
    assert.equal((await poll()).status, 200);

    assert.equal(await server.forget(DEVICE_UID), true);
    assert.equal((await poll()).status, 401);
    assert.equal((await server.agentRequest(recoverBody({ secret: 'f0'.repeat(32) }))).status, 403);
  });

  test('console codes and bootstrap tokens are honoured while valid', async () => {
    const pair = (opts) => server.agentRequest(pairBody({ uid: `ZTVL-${'5'.repeat(32)}`, ...opts }));
    const code = await server.consoleCode('314159');
    assert.equal(code, '314159');
    assert.equal((await pair({ code: '271828' })).status, 403);
    assert.equal((await pair({ code })).status, 200);
    assert.equal((await pair({ code })).status, 403, 'a code serves once');
    assert.match(await server.consoleCode(), /^[0-9]{6}$/);

    const once = await server.bootstrapRecord({ max_uses: 1 });
    assert.equal((await pair({ bootstrapToken: once.token })).status, 200);
    assert.equal((await pair({ bootstrapToken: once.token })).status, 403);
    const revoked = await server.bootstrapRecord();
    await server.revoke({ token: revoked.token });
    assert.equal((await pair({ bootstrapToken: revoked.token })).json.error, "jeton d'installation inconnu ou révoqué");
  });

  test('the request log holds what was sent and answered', async () => {
    const r = await server.probe();
    assert.equal(r.status, 200);
    const log = await server.requests({ since: r.seq - 1 });
    assert.equal(log[0].action, 'probe');
    assert.ok(log[0].headers.some(([k, v]) => k === 'User-Agent' && v === USER_AGENT));
    const polls = await server.requests({ action: 'poll' });
    assert.ok(polls.length > 5);
    assert.ok(polls.every((p) => p.action === 'poll' && typeof p.status === 'number'));
    const seen = server.waitForRequest({ action: 'presence', since: r.seq });
    await server.agentRequest({ action: 'presence', state: stateReport({ status: 'offline_manual' }) });
    const presence = await seen;
    assert.equal(presence.status, 401);
    assert.equal(presence.reply.error, 'jeton appareil manquant');
    await server.clearViolations(); // that presence carried no token on purpose
  });
});

describe('domain migration', () => {
  let a;
  let b;
  before(async () => {
    [a, b] = await Promise.all([DevServer.start(), DevServer.start()]);
    await Promise.all([a.checks({ cadence: false }), b.checks({ cadence: false })]);
  });
  after(async () => {
    await Promise.all([a.stop(), b.stop()]);
  });

  test('imported devices keep their secret, and their token where the old server published the new origin', async () => {
    const boot = await a.bootstrapRecord();
    const token = (await a.agentRequest(pairBody({ bootstrapToken: boot.token }))).json.token;
    const other = (await a.agentRequest(pairBody({ uid: `ZTVL-${'9'.repeat(32)}`, bootstrapToken: boot.token }))).json.token;
    await a.setPollReply({ canonical_server_url: `${b.origin}/` });
    assert.equal((await a.agentRequest(pollBody(), { token })).json.canonical_server_url, `${b.origin}/`);

    assert.equal(await b.importDevicesFrom(a), 2);
    const polled = await b.agentRequest(pollBody(), { token });
    assert.deepEqual([polled.status, polled.json], [200, { ok: true }]);
    assert.equal((await b.device(DEVICE_UID)).secret, DEVICE_SECRET);
    assert.equal((await b.agentRequest(recoverBody({ secret: DEVICE_SECRET }))).status, 200);
    await b.assertNoViolations();

    // The other device's token never saw the new origin published.
    assert.equal((await b.agentRequest(pollBody(), { token: other })).status, 200);
    assert.deepEqual((await b.violations()).map((v) => v.rule), ['token-origin']);
    await b.clearViolations();
    await a.assertNoViolations();
  });
});

describe('control API', () => {
  let server;
  before(async () => (server = await DevServer.start()));
  after(() => server.stop());

  test('needs the secret, knows its routes and checks its input', async () => {
    const call = (method, path, headers, body) =>
      exchange(`${server.origin}/_devserver${path}`, { method, headers, body: body && JSON.stringify(body) });
    assert.equal((await call('GET', '/info', {})).status, 401);
    assert.equal((await call('GET', '/info', { 'X-Devserver-Secret': 'f'.repeat(64) })).status, 401);
    const ok = { 'X-Devserver-Secret': server.secret };
    assert.equal((await call('GET', '/info', ok)).json.origin, server.origin);
    assert.equal((await call('GET', '/nothing', ok)).status, 404);
    assert.equal((await call('PUT', '/info', ok)).status, 405);
    for (const [path, body] of [
      ['/faults', { kind: 'explode' }],
      ['/faults', { kind: 'status' }],
      ['/faults', { kind: 'reset', count: 0 }],
      ['/commands', { payload: {} }],
      ['/mobile-code', { command_id: 99 }],
      ['/poll-reply', { commands: [] }],
      ['/bootstrap', { max_uses: -1 }],
    ]) {
      const r = await call('POST', path, ok, body);
      assert.ok(r.status === 400 || r.status === 404, `${path} ${JSON.stringify(body)}: ${r.status}`);
      assert.equal(r.json.ok, false);
    }
    assert.deepEqual(await server.requests(), [], 'control calls are not in the agent log');
  });

  test('bootstrap records may be made invalid on purpose, and say so', async () => {
    const b = await server.bootstrapRecord({ version: 2, bootstrap_token: 'x'.repeat(39), expires_at: '2020-01-01T00:00:00Z' });
    assert.equal(b.valid, false);
    assert.deepEqual(b.problems, ['version', 'bootstrap_token']);
    assert.equal(JSON.parse(b.fileText).expires_at, '2020-01-01T00:00:00Z');
  });
});

describe('faults', () => {
  let server;
  let token;
  const send = (body) => server.agentRequest(body, { token });
  before(async () => {
    server = await DevServer.start();
    await server.checks({ cadence: false });
    const { token: boot } = await server.bootstrapRecord();
    token = (await server.agentRequest(pairBody({ bootstrapToken: boot }))).json.token;
  });
  after(async () => {
    await server.assertNoViolations();
    await server.stop();
  });

  test('each kind breaks the exchange its own way', async () => {
    const cases = [
      [{ kind: 'reset' }, (e) => assert.equal(e.message, 'read ECONNRESET')],
      [{ kind: 'close' }, (e) => assert.equal(e.message, 'socket hang up')],
      [{ kind: 'status', status: 403, error: 'jeton appareil invalide' }, (r) => assert.deepEqual([r.status, r.json], [403, { ok: false, error: 'jeton appareil invalide' }])],
      [{ kind: 'status', status: 200 }, (r) => assert.deepEqual([r.status, r.json], [200, { ok: false }])],
      [{ kind: 'status', status: 502 }, (r) => assert.deepEqual([r.status, r.json], [502, { ok: false }])],
      [{ kind: 'body', body: '{"ok":"false"}' }, (r) => assert.equal(r.text, '{"ok":"false"}')],
      [{ kind: 'body', status: 500, body: '<html>oops' }, (r) => assert.deepEqual([r.status, r.text], [500, '<html>oops'])],
      [{ kind: 'body', size: 1048577 }, (r) => (assert.equal(Buffer.byteLength(r.text), 1048577), assert.equal(r.json.ok, true))],
      [{ kind: 'cut', bytes: 3 }, (e) => assert.deepEqual([e.message, e.status, e.partial], ['reply cut', 200, '{"o'])],
      [
        { kind: 'rewrite', find: '"ok":true', replace_base64: Buffer.from('"ok":true,"x":"\xff["', 'latin1').toString('base64') },
        (r) => assert.deepEqual([r.status, r.text], [200, '{"ok":true,"x":"\ufffd["}']),
      ],
    ];
    for (const [fault, expect] of cases) {
      await server.fault(fault.kind, fault);
      const outcome = await send(pollBody()).catch((e) => e);
      expect(outcome);
      assert.equal((await send(pollBody())).status, 200, `${fault.kind} served once`);
    }
  });

  test('a delay holds the answer; a hang holds it until the client gives up', async () => {
    await server.fault('delay', { ms: 300 });
    const t0 = Date.now();
    assert.equal((await send(pollBody())).status, 200);
    assert.ok(Date.now() - t0 >= 300);

    await server.fault('hang');
    const e = await exchange(`${server.origin}/sorvane_agent_api.php`, { method: 'POST', body: '{"action":"poll"}', timeoutMs: 200 }).catch((x) => x);
    assert.equal(e.code, 'ETIMEDOUT');
    await server.clearViolations(); // that request was not shaped as the agent's
  });

  test('faults match their action and count, and reset leaves the action undone while cut does it', async () => {
    await server.fault('reset', { action: 'result', count: 2 });
    await server.fault('status', { action: 'probe', status: 502 });
    assert.equal((await server.probe()).status, 502);
    assert.equal((await server.probe()).status, 200);

    const id = await server.queueCommand('autostart_status');
    assert.equal((await send(pollBody())).json.command.id, id, 'poll untouched by a result fault');
    const result = resultBody(id, { enabled: true, method: 'launchagent' });
    for (let n = 0; n < 2; n++) assert.equal((await send(result).catch((x) => x)).message, 'read ECONNRESET');
    assert.equal((await server.command(id)).result, null);
    assert.deepEqual(await server.faults(), []);
    assert.equal((await send(result)).status, 200);

    const lost = await server.queueCommand('scan');
    await server.fault('cut', { action: 'poll' });
    assert.equal((await send(pollBody()).catch((x) => x)).message, 'reply cut');
    assert.equal((await server.command(lost)).state, 'delivered', 'the cut reply carried it');
    const log = await server.requests({ action: 'poll' });
    assert.equal(log.at(-1).fault, 'cut');
  });
});

describe('https', () => {
  let dir;
  let server;
  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'zanto-devserver-tls-'));
    server = await DevServer.start({ tls: createTestCertificates(dir) });
  });
  after(async () => {
    await server?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  test('serves the agent API under a certificate of the given authority only', async () => {
    assert.match(server.origin, /^https:\/\/127\.0\.0\.1:[0-9]+$/);
    const { token } = await server.bootstrapRecord();
    const r = await server.agentRequest(pairBody({ bootstrapToken: token }));
    assert.equal(r.status, 200);
    await server.assertNoViolations();
    const e = await exchange(`${server.origin}/login.php`, { method: 'HEAD' }).catch((x) => x);
    assert.match(String(e.code), /UNABLE_TO_VERIFY_LEAF_SIGNATURE|SELF_SIGNED|UNABLE_TO_GET_ISSUER/);
  });
});

describe('personalised downloads', () => {
  let dir;
  let server;
  const MARKER = 'ZANTO-SV-EMBEDDED-V1:';
  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'zanto-devserver-dl-'));
    server = await DevServer.start();
  });
  after(async () => {
    await server.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  const image = (blocks) =>
    Buffer.concat([Buffer.from('\x7fELF head'), ...Array(blocks).fill(Buffer.from(MARKER.padEnd(2048, '#'))), Buffer.from('tail\0')]);

  test('writes the record into the block of a copy, as base64url padded with "#"', async () => {
    const exe = join(dir, 'agent');
    writeFileSync(exe, image(1));
    const out = join(dir, 'agent-personal');
    const d = await server.personalisedDownload(exe, out, { expires_at: '2030-01-01T00:00:00Z' });
    const copy = readFileSync(out);
    assert.equal(copy.length, readFileSync(exe).length);
    assert.equal(statSync(out).mode & 0o777, 0o755);
    const block = copy.subarray(d.block_offset, d.block_offset + 2048).toString('latin1');
    assert.ok(block.startsWith(MARKER));
    const payload = block.slice(MARKER.length).replace(/#+$/, '');
    assert.match(payload, /^[A-Za-z0-9_-]+$/);
    assert.deepEqual(JSON.parse(Buffer.from(payload, 'base64url')), d.record);
    assert.equal(d.record.server_url, server.origin);
    assert.ok(copy.subarray(0, d.block_offset).equals(readFileSync(exe).subarray(0, d.block_offset)));

    // The embedded token pairs like any bootstrap token.
    assert.equal((await server.agentRequest(pairBody({ bootstrapToken: d.token }))).status, 200);
  });

  test('refuses what would not fit, not validate, or has no single block', async () => {
    const exe = join(dir, 'agent');
    writeFileSync(exe, image(1));
    const two = join(dir, 'two');
    writeFileSync(two, image(2));
    const none = join(dir, 'none');
    writeFileSync(none, 'no block here');
    const out = join(dir, 'refused');
    for (const [src, opts, why] of [
      [exe, { bootstrap_token: 'x'.repeat(1600) }, /block holds 2048/],
      [exe, { version: 2 }, /not valid: version/],
      [exe, { server_url: 'http://zanto.example' }, /not valid: server_url/],
      [two, {}, /more than one/],
      [none, {}, /no empty embedded block/],
    ]) {
      await assert.rejects(server.personalisedDownload(src, out, opts), why);
    }
    assert.throws(() => statSync(out), /ENOENT/);
    const forced = await server.personalisedDownload(exe, out, { version: 2, allow_invalid: true });
    assert.equal(forced.record.version, 2);
  });
});
