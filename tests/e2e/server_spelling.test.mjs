// One server, however its address is written. An agent paired with
// https://localhost:PORT, with a key trusted at the desk, is given the same
// address with its host in capitals three ways (the configuration dialog,
// the -server option, a hand edit of the settings file) and started again
// each time: it stays paired with the same token, the key stays trusted, and
// the server hears no pairing request. An agent whose earlier version kept
// everything under such a spelling finds it all again. The server, which
// compares origins exactly as the agent must store them, records no
// protocol violation.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { MacHome, Agent } from './lib/agent.mjs';
import { DevServer, createTestCertificates } from './lib/devserver.mjs';
import { dashboardClient, readGUIToken } from './lib/dashboard.mjs';
import { makeKeyDocument } from './lib/webkey.mjs';

// A key file of the earlier naming, which carries no owner.
const KEY_UID = 'ZANTO-K-555555';
const PIN = 'pin of no owner 55';
const ACCOUNT = 'ZANTO-Sorvane';
const SERVICE = 'veltra.zanto.sorvane.';

let certs;
let server;
let home;
let agent;
let device;
let port;
let token;

const esc = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const sha256 = (text) => createHash('sha256').update(text).digest('hex');
// Item names over an origin exactly as written.
const itemNames = (origin) => ({
  token: `${SERVICE}server-token-${sha256(`ZANTO-VL-SERVER-TOKEN-V1|${origin}|${device}`)}`,
  secret: `${SERVICE}device-secret-${sha256(`ZANTO-VL-DEVICE-SECRET-V1|${origin}|${device}`)}`,
  trust: `${SERVICE}${sha256(`${origin}|${KEY_UID}`)}`,
});
const { gui, ok } = dashboardClient(() => readGUIToken(home));
const settingsPath = () => join(home.stateDir, 'zanto_sorvane.ini');
const lastSeq = async () => (await server.requests()).at(-1)?.seq ?? 0;

before(async () => {
  certs = createTestCertificates(mkdtempSync(join(tmpdir(), 'zanto-spelling-')));
  server = await DevServer.start({ tls: certs, name: 'localhost' });
  port = new URL(server.origin).port;
  assert.equal(server.origin, `https://localhost:${port}`);
  home = new MacHome();
  home.macsim('trust-add', certs.ca);
  home.macsim('plug', '--volume', 'KEYS', '--name', 'Stick A');
  const key = await makeKeyDocument({ uid: KEY_UID, pin: PIN, iterations: 200000 });
  writeFileSync(join(home.home, '.macsim', 'Volumes', 'KEYS', `${KEY_UID}.ztkey`), key.text, { mode: 0o600 });
  await server.writeBootstrapFile(join(home.home, 'Downloads'));
  agent = await new Agent(home, ['-background']).start();
  const paired = await agent.waitForLog(/^AUTO PAIRING OK /, 20000);
  device = paired.match(/device="(ZTVL-[0-9a-f]{32})"$/)[1];
  token = (await server.device(device)).tokens.find((t) => !t.revoked).token;
});

after(async () => {
  await agent?.stop();
  await server?.stop();
  home?.cleanup();
  if (certs) rmSync(join(certs.ca, '..'), { recursive: true, force: true });
});

test('the PIN dialog of a key without an owner names the key alone', async () => {
  home.macsim('answer', '--text', PIN);
  const trusted = await ok('/v1/gui-trust-key', { key_uid: KEY_UID });
  assert.equal(trusted.result.trusted, true);
  const [dialog] = home.macsim('dialogs').split('\n').filter((l) => l).map((l) => JSON.parse(l));
  assert.equal(dialog.prompt, `Saisissez le PIN de votre ZAVORIVA - ${KEY_UID}. Il ne sera demande qu'une seule fois sur ce Mac.`);
});

// Restarts the agent (args, and what to change while it is stopped) and
// checks that it is the same paired device with the key still trusted.
async function startedAgainStillPaired(name, { args = ['-background'], whileStopped = () => {}, log } = {}) {
  const since = await lastSeq();
  await agent.stop();
  whileStopped();
  agent = await new Agent(home, args).start();
  await agent.waitForLog(new RegExp(`^SERVER CONNECTED origin="${esc(server.origin)}" device="${device}"$`), 20000);
  if (log) await agent.waitForLog(log);
  const report = await server.waitForRequest((r) => r.seq > since && r.action === 'poll' && r.body?.state, 10000);
  assert.deepEqual(report.body.state.keys.map((k) => [k.key_uid, k.trusted]), [[KEY_UID, true]], `${name}: the key is still trusted`);
  const after = await server.requests({ since });
  assert.deepEqual(after.filter((r) => ['pair', 'recover'].includes(r.action)), [], `${name}: no new pairing`);
  for (const r of after.filter((x) => x.action === 'poll'))
    assert.ok(r.headers.some(([k, v]) => k === 'Authorization' && v === `Bearer ${token}`), `${name}: the same token`);
  const s = (await gui('/v1/gui-state')).json;
  assert.deepEqual([s.server, s.paired], [server.origin, true], name);
  assert.equal(agent.messages().some((m) => /SERVER PAIRING REQUIRED|RECOVERY/.test(m)), false, `${name}:\n${agent.stdout}`);
}

test('the address typed again with its host in capitals keeps the pairing through a restart', async () => {
  const saved = await ok('/v1/gui-config', { server_url: `https://LocalHost:${port}/` });
  assert.equal(saved.server_url, server.origin);
  assert.match(readFileSync(settingsPath(), 'utf8'), new RegExp(`^server_url=${esc(server.origin)}\\r$`, 'm'));
  await startedAgainStillPaired('configuration dialog');
});

test('a -server option with the host in capitals names the same server', async () => {
  await startedAgainStillPaired('-server', {
    args: ['-background', '-server', `https://LOCALHOST:${port}`],
    // Back to the automatic mode, where the option chooses the server.
    whileStopped: () => writeFileSync(settingsPath(), readFileSync(settingsPath(), 'utf8').replace(/^server_url_mode=.*$/m, 'server_url_mode=auto\r')),
  });
  assert.match(readFileSync(settingsPath(), 'utf8'), new RegExp(`^server_url=${esc(server.origin)}\r$`, 'm'));
});

test('a settings file edited by hand with the host in capitals names the same server', async () => {
  await startedAgainStillPaired('settings file', {
    whileStopped: () => {
      const text = readFileSync(settingsPath(), 'utf8').replace(/^server_url=.*$/m, `server_url=https://LocalHost:${port}\r`);
      writeFileSync(settingsPath(), text);
    },
  });
});

test('items an earlier version kept under another spelling are found and carried over', async () => {
  const former = `https://LocalHost:${port}`;
  await startedAgainStillPaired('former spelling', {
    // As an earlier version left them: the origin written with capitals in
    // server.json and the settings, and every item named after it.
    whileStopped: () => {
      const from = itemNames(server.origin);
      const to = itemNames(former);
      for (const kind of ['token', 'secret', 'trust']) {
        const value = home.macsim('keychain-get', from[kind], ACCOUNT).trim();
        home.macsim('keychain-set', to[kind], ACCOUNT, value);
        home.macsim('keychain-delete', from[kind], ACCOUNT);
      }
      const serverJson = join(home.stateDir, 'server.json');
      writeFileSync(serverJson, readFileSync(serverJson, 'utf8').replace(server.origin, former));
      writeFileSync(settingsPath(), readFileSync(settingsPath(), 'utf8').replace(/^server_url=.*$/m, `server_url=${former}\r`));
    },
    log: new RegExp(`^SERVER ORIGIN SPELLING ADOPTED old="${esc(former)}" new="${esc(server.origin)}"$`),
  });
  // server.json is written canonically, and keeps the spelling for the
  // trust records of keys not yet seen.
  const stored = JSON.parse(readFileSync(join(home.stateDir, 'server.json'), 'utf8'));
  assert.deepEqual([stored.server_url, stored.device_uid], [server.origin, device]);
  assert.ok(stored.former_server_urls.includes(former), JSON.stringify(stored));
});

test('no protocol violation', async () => {
  await server.assertNoViolations();
});
