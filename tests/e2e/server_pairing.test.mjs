// How a device gets its token from the development server, seen from the
// outside: a fresh agent pairs itself from a bootstrap file in Downloads and
// leaves server.json and its two Keychain items as they must be; a later run
// that lost its token recovers with the device secret; in manual settings
// mode a bootstrap for another server is left alone; the console takes a
// code typed on standard input; a personalised copy of the executable pairs
// from its embedded block with no file at all. A file dropped into Downloads
// that names another server moves a paired agent only when the desk user
// chooses that server. Neither server records a protocol violation.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { MacHome, Agent, agentBinary, buildDir, pairWithDeskCode, request, sleep } from './lib/agent.mjs';
import { DevServer } from './lib/devserver.mjs';

const ACCOUNT = 'ZANTO-Sorvane';
const SERVICE = 'veltra.zanto.sorvane.';
const UID = /^ZTVL-[0-9a-f]{32}$/;

let server;
let other;
const homes = [];

const esc = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const sha256 = (text) => createHash('sha256').update(text).digest('hex');
const tokenService = (origin, uid) => `${SERVICE}server-token-${sha256(`ZANTO-VL-SERVER-TOKEN-V1|${origin}|${uid}`)}`;
const secretService = (origin, uid) => `${SERVICE}device-secret-${sha256(`ZANTO-VL-DEVICE-SECRET-V1|${origin}|${uid}`)}`;

function freshHome() {
  const home = new MacHome();
  homes.push(home);
  return home;
}

// Every Keychain item: service -> { account, value (decoded) }.
function keychain(home) {
  const items = JSON.parse(readFileSync(join(home.home, '.macsim', 'keychain.json'), 'utf8')).items;
  return new Map(items.map((i) => [i.service, { account: i.account, value: Buffer.from(i.password, 'base64').toString() }]));
}

function serverJson(home) {
  const path = join(home.stateDir, 'server.json');
  return { text: readFileSync(path, 'utf8'), mode: statSync(path).mode & 0o777 };
}

function settingsFile(home) {
  return readFileSync(join(home.stateDir, 'zanto_sorvane.ini'), 'utf8');
}

function writeSettings(home, lines) {
  mkdirSync(home.stateDir, { recursive: true, mode: 0o700 });
  writeFileSync(join(home.stateDir, 'zanto_sorvane.ini'), ['[ZANTO]', ...lines].map((l) => `${l}\r\n`).join(''), { mode: 0o600 });
}

async function liveToken(uid) {
  const live = (await server.device(uid)).tokens.filter((t) => !t.revoked);
  assert.equal(live.length, 1);
  return live[0];
}

async function pairRequests(uid) {
  return (await server.requests({ action: 'pair' })).filter((r) => r.body?.device_uid === uid);
}

function sentFromThisMac(body, uid, secret) {
  assert.equal(body.device_uid, uid);
  assert.equal(body.device_secret, secret);
  assert.deepEqual([body.version, body.os, body.arch], ['1.6.42', 'darwin', 'amd64']);
}

// The run polls with its token once the device is paired.
async function connected(agent, uid) {
  await agent.waitForLog(new RegExp(`^SERVER CONNECTED origin="${esc(server.origin)}" device="${uid}"$`), 10000);
}

before(async () => {
  [server, other] = await Promise.all([DevServer.start(), DevServer.start()]);
});

after(async () => {
  await Promise.all([server?.stop(), other?.stop()]);
  for (const home of homes) home.cleanup();
});

// One Mac through its first pairing and a later run without its token.
let mac;
let device;
let secret;

test('a fresh agent pairs from a bootstrap file in a Downloads folder, retires it and keeps its identity as written', async () => {
  mac = freshHome();
  const downloaded = join(mac.home, 'Downloads', 'ZANTO Sorvane');
  const { path, token: bootstrapToken } = await server.writeBootstrapFile(downloaded);
  const agent = await new Agent(mac).start();
  try {
    const paired = await agent.waitForLog(/^AUTO PAIRING OK /, 15000);
    const m = paired.match(/^AUTO PAIRING OK origin="(.*)" device="(ZTVL-[0-9a-f]{32})"$/);
    assert.ok(m, paired);
    assert.equal(m[1], server.origin);
    device = m[2];
    await agent.waitForLog(new RegExp(`^AUTO PAIR BOOTSTRAP REMOVED file="${esc(path)}"$`));
    await connected(agent, device);
  } finally {
    await agent.stop();
  }
  assert.equal(existsSync(path), false);
  assert.equal(existsSync(`${path}.used`), false);
  assert.ok(agent.messages().includes(`AUTO PAIR START origin="${server.origin}"`));

  // server.json: indented, members in order, no final newline, 0600.
  const stored = serverJson(mac);
  assert.equal(stored.text, `{\n  "server_url": "${server.origin}",\n  "device_uid": "${device}"\n}`);
  assert.equal(stored.mode, 0o600);
  // Auto mode keeps the origin it paired with in the settings.
  const ini = settingsFile(mac);
  assert.match(ini, new RegExp(`^server_url=${esc(server.origin)}\\r$`, 'm'));
  assert.match(ini, /^server_url_mode=auto\r$/m);

  // Exactly the token and the secret, under their names for this origin and uid.
  const d = await server.device(device);
  const token = await liveToken(device);
  assert.equal(token.via, 'bootstrap');
  const items = keychain(mac);
  assert.deepEqual([...items.keys()].sort(), [tokenService(server.origin, device), secretService(server.origin, device)].sort());
  for (const item of items.values()) assert.equal(item.account, ACCOUNT);
  assert.equal(items.get(tokenService(server.origin, device)).value, token.token);
  secret = items.get(secretService(server.origin, device)).value;
  assert.match(secret, /^[0-9a-f]{64}$/);
  assert.equal(d.secret, secret);

  const pairs = await pairRequests(device);
  assert.equal(pairs.length, 1);
  assert.equal(pairs[0].body.code, '');
  assert.equal(pairs[0].body.bootstrap_token, bootstrapToken);
  sentFromThisMac(pairs[0].body, device, secret);
});

test('a run whose token was deleted from the Keychain recovers with the device secret and retires a bootstrap file present', async () => {
  assert.ok(device, 'needs the paired Mac of the test before');
  const before = await liveToken(device);
  mac.macsim('keychain-delete', tokenService(server.origin, device), ACCOUNT);
  // A new download lies beside it: recovery comes first, the file goes all the same.
  const { path, token: unusedBootstrap } = await server.writeBootstrapFile(join(mac.home, 'Downloads'));
  const agent = await new Agent(mac).start();
  try {
    await agent.waitForLog(new RegExp(`^SERVER PAIRING RECOVERY START origin="${esc(server.origin)}"$`), 15000);
    await agent.waitForLog(new RegExp(`^SERVER PAIRING RECOVERED origin="${esc(server.origin)}" device="${device}"$`), 15000);
    await agent.waitForLog(new RegExp(`^AUTO PAIR BOOTSTRAP REMOVED file="${esc(path)}"$`));
    await connected(agent, device);
  } finally {
    await agent.stop();
  }
  assert.equal(existsSync(path), false);
  assert.equal(agent.messages().filter((l) => l.startsWith('AUTO PAIR')).length, 1, agent.stdout);

  const token = await liveToken(device);
  assert.equal(token.via, 'recover');
  assert.notEqual(token.token, before.token);
  const items = keychain(mac);
  assert.equal(items.size, 2);
  assert.equal(items.get(tokenService(server.origin, device)).value, token.token);
  assert.equal(items.get(secretService(server.origin, device)).value, secret);
  assert.equal(serverJson(mac).text, `{\n  "server_url": "${server.origin}",\n  "device_uid": "${device}"\n}`);

  const recovers = (await server.requests({ action: 'recover' })).filter((r) => r.body?.device_uid === device);
  assert.equal(recovers.length, 1);
  sentFromThisMac(recovers[0].body, device, secret);
  assert.equal((await pairRequests(device)).length, 1, 'no second pairing');
  const used = (await server.requests({ action: 'pair' })).filter((r) => r.body?.bootstrap_token === unusedBootstrap);
  assert.deepEqual(used, []);
});

test('in manual settings mode a bootstrap file for another server is ignored and stays', async () => {
  const home = freshHome();
  writeSettings(home, [`server_url=${server.origin}`, 'server_url_mode=manual', 'network_enabled=1']);
  const { path } = await other.writeBootstrapFile(join(home.home, 'Downloads'));
  const text = readFileSync(path, 'utf8');
  const agent = await new Agent(home).start();
  let uid;
  try {
    await agent.waitForLog(new RegExp(`^SERVER PAIRING REQUIRED origin="${esc(server.origin)}" - ouvrez ZANTO `), 15000);
    uid = JSON.parse(serverJson(home).text).device_uid;
  } finally {
    await agent.stop();
  }
  assert.match(uid, UID);
  assert.deepEqual(agent.messages().filter((l) => /AUTO PAIR|RECOVERY|PAIRING OK/.test(l)), []);
  assert.equal(readFileSync(path, 'utf8'), text);
  assert.deepEqual(await other.requests(), [], 'the other server heard nothing');
  assert.deepEqual(await pairRequests(uid), []);
  // Only the new device secret is kept; the manual origin stays as the user set it.
  assert.deepEqual([...keychain(home).keys()], [secretService(server.origin, uid)]);
  assert.match(settingsFile(home), new RegExp(`^server_url=${esc(server.origin)}\\r$`, 'm'));
  assert.match(settingsFile(home), /^server_url_mode=manual\r$/m);
});

test('console pairing takes the code typed on standard input after a short and a refused one', async () => {
  const home = freshHome();
  writeSettings(home, [`server_url=${server.origin}`, 'server_url_mode=auto', 'network_enabled=1']);
  const code = await server.consoleCode('482913');
  const agent = await new Agent(home, ['-background', '-manual-server-pair']).start();
  const PROMPT = ' Code manuel ZANTO (6 chiffres, ou Q pour quitter): ';
  // The prompt ends without a line break, so the next output follows it on its line.
  const prompts = () => agent.stdout.split(PROMPT).length - 1;
  const answer = async (text, n) => {
    const deadline = Date.now() + 15000;
    while (prompts() < n) {
      assert.ok(Date.now() < deadline, `prompt ${n} not shown:\n${agent.stdout}`);
      await sleep(20);
    }
    agent.proc.stdin.write(`${text}\n`);
  };
  let uid;
  try {
    await answer('12345', 1);
    await answer('000000', 2);
    await answer(code, 3);
    const paired = await agent.waitForLog(/SERVER PAIRING OK /, 10000);
    uid = paired.match(/SERVER PAIRING OK origin="(.*)" device="(ZTVL-[0-9a-f]{32})"$/)?.[2];
    assert.ok(paired.endsWith(`SERVER PAIRING OK origin="${server.origin}" device="${uid}"`), paired);
    await connected(agent, uid);
  } finally {
    agent.proc.stdin.end();
    await agent.stop();
  }
  // What the console shows, without the log lines written between its own.
  const shown = agent.stdout.replace(/\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[ZANTO SORVANE\] [^\n]*\n/g, '');
  assert.equal(
    shown,
    '\n MODE SECOURS - association manuelle ZANTO\n Saisissez un code a 6 chiffres genere dans les options avancees ZANTO.\n' +
      `${PROMPT} Code invalide.\n${PROMPT} Appairage refuse: code d'appairage invalide ou expiré\n${PROMPT}`,
  );
  assert.equal(prompts(), 3);

  const token = await liveToken(uid);
  assert.equal(token.via, 'code');
  const items = keychain(home);
  const deviceSecret = items.get(secretService(server.origin, uid)).value;
  assert.equal(items.get(tokenService(server.origin, uid)).value, token.token);
  assert.equal(items.size, 2);
  const pairs = await pairRequests(uid);
  assert.deepEqual(pairs.map((p) => [p.body.code, p.body.bootstrap_token, p.status]), [['000000', '', 403], [code, '', 200]]);
  for (const p of pairs) sentFromThisMac(p.body, uid, deviceSecret);
  assert.equal(serverJson(home).text, `{\n  "server_url": "${server.origin}",\n  "device_uid": "${uid}"\n}`);
});

test('a personalised copy of the executable pairs from its embedded block with no file at all', async () => {
  const home = freshHome();
  const { token: bootstrapToken, fileText } = await server.bootstrapRecord();
  const record = join(home.home, 'record.json');
  writeFileSync(record, fileText, { mode: 0o600 });
  const macos = join(home.home, 'Applications', 'ZANTO Sorvane.app', 'Contents', 'MacOS');
  mkdirSync(macos, { recursive: true });
  const copy = join(macos, 'zanto_sorvane');
  const made = spawnSync(join(buildDir, 'zanto_personalise'), [agentBinary, record, copy], { encoding: 'utf8', timeout: 60000 });
  assert.equal(made.status, 0, `${made.stdout}${made.stderr}`);
  const image = sha256(readFileSync(copy));

  const agent = await new Agent(home, ['-background'], { binary: copy }).start();
  let uid;
  try {
    const paired = await agent.waitForLog(/^AUTO PAIRING OK /, 15000);
    uid = paired.match(/^AUTO PAIRING OK origin="(.*)" device="(ZTVL-[0-9a-f]{32})"$/)?.[2];
    assert.equal(paired, `AUTO PAIRING OK origin="${server.origin}" device="${uid}"`);
    await connected(agent, uid);
  } finally {
    await agent.stop();
  }
  const lines = agent.messages();
  const detected = lines.indexOf('EMBEDDED AUTO PAIR CONFIG DETECTED');
  assert.ok(detected >= 0 && detected < lines.indexOf(`AUTO PAIR START origin="${server.origin}"`), agent.stdout);
  assert.deepEqual(lines.filter((l) => l.startsWith('AUTO PAIR BOOTSTRAP REMOVED')), []);
  // The agent only reads its block.
  assert.equal(sha256(readFileSync(copy)), image);

  const token = await liveToken(uid);
  assert.equal(token.via, 'bootstrap');
  const items = keychain(home);
  assert.equal(items.get(tokenService(server.origin, uid)).value, token.token);
  const pairs = await pairRequests(uid);
  assert.equal(pairs.length, 1);
  assert.equal(pairs[0].body.bootstrap_token, bootstrapToken);
  sentFromThisMac(pairs[0].body, uid, items.get(secretService(server.origin, uid)).value);
  assert.equal(serverJson(home).text, `{\n  "server_url": "${server.origin}",\n  "device_uid": "${uid}"\n}`);
});

test('a dropped bootstrap file for another server changes nothing without the desk; with its choice the agent moves', async () => {
  // The server's page paired through the browser, and the Mac paired with its server.
  const home = freshHome();
  home.networkOffline();
  let agent = await new Agent(home).start();
  let browserToken;
  try {
    browserToken = await pairWithDeskCode(home, server.origin);
  } finally {
    await agent.stop();
  }
  writeSettings(home, ['network_enabled=1']);
  await server.writeBootstrapFile(join(home.home, 'Downloads'));
  agent = await new Agent(home).start();
  let uid;
  try {
    uid = (await agent.waitForLog(/^AUTO PAIRING OK /, 15000)).match(/device="([^"]+)"/)[1];
    await connected(agent, uid);
  } finally {
    await agent.stop();
  }
  const restore = (origin) => request('POST', '/v1/restore', { origin, body: { origin } });
  const stored = serverJson(home).text;
  const ini = settingsFile(home);
  const shown = () => home.macsim('dialogs').split('\n').filter((l) => l.length > 0).map((l) => JSON.parse(l));
  const keep = `Conserver ${server.origin}`;
  const use = `Utiliser ${other.origin}`;

  // The attack: a download in a subfolder names the other server. The desk
  // keeps the current one.
  const dropped = await other.writeBootstrapFile(join(home.home, 'Downloads', 'invoice-2026'));
  home.macsim('answer', '--text', keep);
  agent = await new Agent(home).start();
  try {
    await agent.waitForLog(
      new RegExp(`^AUTO PAIR BOOTSTRAP SET ASIDE file="${esc(dropped.path)}" aside="${esc(dropped.path)}.refused" origin="${esc(other.origin)}" current="${esc(server.origin)}" reason=refused$`),
      15000,
    );
    await connected(agent, uid);
    const restored = await restore(server.origin);
    assert.deepEqual([restored.status, restored.json.token], [200, browserToken]);
    assert.equal((await restore(other.origin)).status, 403);
    const drives = await request('GET', '/v1/drives', { origin: server.origin, token: browserToken });
    assert.equal(drives.status, 200, drives.text);
  } finally {
    await agent.stop();
  }
  const [dialog] = shown();
  for (const part of [server.origin, other.origin, dropped.path]) assert.ok(dialog.prompt.includes(part), dialog.prompt);
  assert.deepEqual([dialog.buttons, dialog.default_button, dialog.cancel_button], [[use, keep], keep, keep]);
  assert.equal(existsSync(dropped.path), false);
  assert.equal(readFileSync(`${dropped.path}.refused`, 'utf8').length > 0, true);
  assert.equal(serverJson(home).text, stored);
  assert.equal(settingsFile(home), ini);
  assert.deepEqual(await other.requests(), [], 'the other server heard nothing');
  assert.equal(agent.messages().filter((l) => l.startsWith('AUTO PAIR BOOTSTRAP SET ASIDE')).length, 1);

  // Set aside, the file is not asked about again.
  agent = await new Agent(home).start();
  try {
    await connected(agent, uid);
  } finally {
    await agent.stop();
  }
  assert.equal(shown().length, 1);

  // A file the desk user chooses moves the agent as a bootstrap file always did.
  const chosen = await other.writeBootstrapFile(join(home.home, 'Downloads', 'ZANTO Sorvane'));
  home.macsim('answer', '--text', use);
  agent = await new Agent(home).start();
  try {
    await agent.waitForLog(new RegExp(`^AUTO PAIR SERVER CHANGE ACCEPTED file="${esc(chosen.path)}" origin="${esc(other.origin)}" previous="${esc(server.origin)}"$`), 15000);
    await agent.waitForLog(new RegExp(`^AUTO PAIRING OK origin="${esc(other.origin)}" device="${uid}"$`), 15000);
    assert.equal((await restore(other.origin)).status, 200);
  } finally {
    await agent.stop();
  }
  assert.equal(shown().length, 2);
  assert.equal(existsSync(chosen.path), false);
  assert.equal(serverJson(home).text, `{\n  "server_url": "${other.origin}",\n  "device_uid": "${uid}"\n}`);
  assert.match(settingsFile(home), new RegExp(`^server_url=${esc(other.origin)}\\r$`, 'm'));
  const pairs = (await other.requests({ action: 'pair' })).filter((r) => r.body?.device_uid === uid);
  assert.deepEqual(pairs.map((p) => p.body.bootstrap_token), [chosen.token]);
});

test('no protocol violation on either server', async () => {
  await server.assertNoViolations();
  await other.assertNoViolations();
});
