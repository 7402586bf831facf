// Replies of the server that no well-behaved server sends, and what the
// agent makes of them: a token holding a line break is refused at pairing
// (it would write headers of its own into every later request); a poll
// reply with one invalid byte, or nested deeper than the agent reads, still
// has its command run and answered; a reply that cannot be read at all is
// logged and counted as a failed poll, never taken for a success. The
// server records no protocol violation.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { MacHome, Agent } from './lib/agent.mjs';
import { DevServer } from './lib/devserver.mjs';
import { dashboardClient, readGUIToken } from './lib/dashboard.mjs';
import { makeKeyDocument } from './lib/webkey.mjs';

const KEY_UID = 'ZANTO-K-606060';
let server;
let home;
let agent;

const esc = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const b64 = (text) => Buffer.from(text, 'latin1').toString('base64');
const { ok, stateWhen } = dashboardClient(() => readGUIToken(home));

before(async () => {
  server = await DevServer.start();
  home = new MacHome();
  home.macsim('plug', '--volume', 'KEYS', '--name', 'Stick A');
  const key = await makeKeyDocument({ uid: KEY_UID, pin: 'pin of the reply 60' });
  writeFileSync(join(home.home, '.macsim', 'Volumes', 'KEYS', `Alice-${KEY_UID}.zanto`), key.text, { mode: 0o600 });
  // The first pairing reply carries "A…A\r\nX-Injected: yes" as its token.
  const injected = `"token":"${'A'.repeat(40)}\\r\\nX-Injected: yes","issued":"`;
  await server.fault('rewrite', { action: 'pair', find: '"token":"', replace_base64: b64(injected) });
  await server.writeBootstrapFile(join(home.home, 'Downloads'));
  agent = await new Agent(home, ['-background']).start();
});

after(async () => {
  await agent?.stop();
  await server?.stop();
  home?.cleanup();
});

test('a device token holding a line break is refused at pairing and never sent', async () => {
  await agent.waitForLog(
    new RegExp(`^AUTO PAIR ERROR origin="${esc(server.origin)}" error="jeton d'appairage serveur refuse : caracteres non autorises"$`),
    15000,
  );
  // The server knows the device's secret from that pairing: the next
  // attempt recovers a sound token with it.
  const recovered = await agent.waitForLog(/^SERVER PAIRING RECOVERED /, 20000);
  const device = recovered.match(/device="(ZTVL-[0-9a-f]{32})"$/)[1];
  await agent.waitForLog(new RegExp(`^SERVER CONNECTED origin="${esc(server.origin)}" device="${device}"$`), 10000);
  const all = await server.requests();
  assert.deepEqual(all.filter((r) => ['pair', 'recover'].includes(r.action)).map((r) => [r.action, r.status]), [['pair', 200], ['recover', 200]]);
  for (const r of all) assert.ok(r.headers.every(([name]) => name.toLowerCase() !== 'x-injected'), `#${r.seq} ${r.action}`);
  const kept = JSON.parse(readFileSync(join(home.home, '.macsim', 'keychain.json'), 'utf8')).items;
  assert.ok(kept.every((i) => !Buffer.from(i.password, 'base64').toString().includes('X-Injected')), 'the token was not kept');
});

test('a poll reply with an invalid byte, or nested too deep, still has its command run', async () => {
  await stateWhen((s) => s.connected, 'the agent connected');
  await server.setPollReply({ key_metadata: { [KEY_UID]: { label: 'MARK-LABEL', deep: 'MARK-DEEP' } } });
  await stateWhen((s) => s.keys.find((k) => k.key_uid === KEY_UID)?.zanto?.label === 'MARK-LABEL', 'the key metadata');

  const cases = [
    ['one invalid byte in the key metadata', 'MARK-LABEL', 'Alice \xff', (zanto) => zanto.label === 'Alice \ufffd'],
    ['the key metadata nested 300 levels deep', '"MARK-DEEP"', `${'['.repeat(300)}${']'.repeat(300)}`, (zanto) => Array.isArray(zanto.deep)],
  ];
  for (const [name, find, replacement, shown] of cases) {
    // Every poll reply, the one carrying the command among them, is damaged.
    await server.fault('rewrite', { action: 'poll', find, replace_base64: b64(replacement), count: 1000 });
    const id = await server.queueCommand('scan');
    const r = await server.waitForResult(id, 20000);
    assert.equal(r.success, true, name);
    assert.deepEqual(r.result.keys.map((k) => k.key_uid), [KEY_UID], name);
    await agent.waitForLog(new RegExp(`^REMOTE COMMAND OK id=${id} type="scan"$`));
    // Only the damaged member is touched; the rest of the reply is read.
    const s = await stateWhen((x) => shown(x.keys.find((k) => k.key_uid === KEY_UID)?.zanto ?? {}), name);
    assert.equal(s.connected, true, name);
    await server.clearFaults();
  }
  assert.deepEqual(agent.messages().filter((m) => m.startsWith('SERVER REPLY UNREADABLE')), []);
  await server.setPollReply({ key_metadata: null });
});

test('a 2xx reply that cannot be read is logged and counted as a failed poll', async () => {
  await stateWhen((s) => s.connected, 'the agent connected');
  const body = '{"ok":true,"command":{"id":77,"type":"sca';
  await server.clearFaults();
  await server.fault('body', { action: 'poll', body });
  const broken = await server.waitForRequest((r) => r.action === 'poll' && r.fault === 'body', 15000);
  const line = await agent.waitForLog(/^SERVER REPLY UNREADABLE /, 5000);
  assert.match(line, new RegExp(`^SERVER REPLY UNREADABLE action=poll status=200 size=${body.length} reason="\\[json\\.exception\\.parse_error\\.101\\] parse error`));
  assert.ok(line.length < 400, 'the reason is clipped');
  // The failure rule: 2 s later, with the state report.
  const next = await server.waitForRequest({ action: 'poll', since: broken.seq }, 10000);
  assert.ok(next.body.state, 'the poll after a failure carries the state');
  assert.ok(Date.parse(next.at) - Date.parse(broken.at) >= 1990, `${Date.parse(next.at) - Date.parse(broken.at)} ms`);
});

test('no protocol violation', async () => {
  await server.assertNoViolations();
  const s = await ok('/v1/gui-state');
  assert.equal(s.paired, true);
});
