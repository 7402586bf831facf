// A bootstrap file that names another server moves a paired agent only by
// the desk's choice, even when the Keychain cannot say whether a token is
// held: the file is then left alone, unasked, and nothing is written until
// the Keychain answers. Links in Downloads are not followed while looking
// for such files, so nothing outside Downloads is offered, renamed or
// deleted.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, symlinkSync } from 'node:fs';
import { join } from 'node:path';
import { MacHome, Agent, sleep } from './lib/agent.mjs';
import { DevServer } from './lib/devserver.mjs';

let server;
let other;
let home;
let uid;

const esc = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const shown = () => home.macsim('dialogs').split('\n').filter((l) => l.length > 0).map((l) => JSON.parse(l));
const records = () => ['server.json', 'zanto_sorvane.ini'].map((name) => readFileSync(join(home.stateDir, name), 'utf8'));
const connected = (agent) => agent.waitForLog(new RegExp(`^SERVER CONNECTED origin="${esc(server.origin)}" device="${uid}"$`), 15000);

before(async () => {
  [server, other] = await Promise.all([DevServer.start(), DevServer.start()]);
  // A Mac paired with its server.
  home = new MacHome();
  await server.writeBootstrapFile(join(home.home, 'Downloads'));
  const agent = await new Agent(home).start();
  try {
    uid = (await agent.waitForLog(/^AUTO PAIRING OK /, 15000)).match(/device="([^"]+)"/)[1];
    await connected(agent);
  } finally {
    await agent.stop();
  }
});

after(async () => {
  await Promise.all([server?.stop(), other?.stop()]);
  home?.cleanup();
});

for (const [name, fault] of [
  ['locked', ['keychain-locked', '1']],
  ['failing its reads', ['security-fail', 'find-generic-password']],
]) {
  test(`a Keychain ${name} leaves a bootstrap file for another server alone until it answers; then the desk decides`, async () => {
    const dropped = await other.writeBootstrapFile(join(home.home, 'Downloads', `invoice-${fault[0]}`));
    const text = readFileSync(dropped.path, 'utf8');
    const before = records();
    const dialogs = shown().length;
    home.macsim('fault', 'set', ...fault);
    let agent = await new Agent(home).start();
    try {
      await sleep(8000); // two turns without the Keychain
    } finally {
      await agent.stop();
    }
    assert.equal(shown().length, dialogs, 'nobody was asked');
    assert.deepEqual(records(), before, 'server.json and the settings are as they were');
    assert.equal(readFileSync(dropped.path, 'utf8'), text);
    assert.deepEqual(await other.requests(), [], 'the other server heard nothing');
    const deferred = agent.messages().filter((l) => l.startsWith('AUTO PAIR BOOTSTRAP DEFERRED'));
    assert.equal(deferred.length, 1, agent.stdout);
    assert.ok(deferred[0].startsWith(`AUTO PAIR BOOTSTRAP DEFERRED file="${dropped.path}" origin="${other.origin}" current="${server.origin}" error=`), deferred[0]);
    assert.equal(agent.messages().filter((l) => l.startsWith('SERVER PAIRING DEFERRED error=')).length, 1);

    // The Keychain answers at the next start: the desk is asked, and keeps
    // the current server.
    home.macsim('fault', 'clear');
    home.macsim('answer', '--text', `Conserver ${server.origin}`);
    agent = await new Agent(home).start();
    try {
      await agent.waitForLog(new RegExp(`^AUTO PAIR BOOTSTRAP SET ASIDE file="${esc(dropped.path)}" .* reason=refused$`), 15000);
      await connected(agent);
    } finally {
      await agent.stop();
    }
    assert.equal(shown().length, dialogs + 1);
    assert.ok(existsSync(`${dropped.path}.refused`));
    assert.deepEqual(records(), before);
    assert.deepEqual(await other.requests(), []);
  });
}

test('a linked subfolder of Downloads, or a link in place of the file, is not followed', async () => {
  // Outside Downloads: a file for another server, and an expired one that a
  // pass through Downloads would delete.
  const kept = await other.writeBootstrapFile(join(home.home, 'Documents', 'keep'));
  const expired = await server.writeBootstrapFile(join(home.home, 'Documents', 'old'), { expires_at: '2020-01-01T00:00:00Z' });
  const fresh = await server.writeBootstrapFile(join(home.home, 'Documents', 'fresh'));
  mkdirSync(join(home.home, 'Desktop'), { recursive: true });
  symlinkSync(join(home.home, 'Documents', 'keep'), join(home.home, 'Downloads', 'linkdir'));
  symlinkSync(join(home.home, 'Documents', 'old'), join(home.home, 'Desktop', 'oldlink'));
  symlinkSync(fresh.path, join(home.home, 'Desktop', 'zanto-pair.json'));
  const dialogs = shown().length;
  const agent = await new Agent(home).start();
  try {
    await connected(agent);
    await sleep(1000);
  } finally {
    await agent.stop();
  }
  assert.equal(shown().length, dialogs, 'nothing was offered');
  for (const file of [kept.path, expired.path, fresh.path]) assert.ok(existsSync(file), `${file} is where it was`);
  assert.equal(existsSync(`${kept.path}.refused`), false);
  assert.ok(existsSync(join(home.home, 'Desktop', 'zanto-pair.json')), 'the link itself stays');
  assert.deepEqual(agent.messages().filter((l) => /^AUTO PAIR/.test(l)), []);
  assert.deepEqual(await other.requests(), []);
});

test('no protocol violation on either server', async () => {
  await server.assertNoViolations();
  await other.assertNoViolations();
});
