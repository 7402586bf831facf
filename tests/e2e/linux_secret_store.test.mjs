// The native Linux flavour when the Secret Service cannot answer, on the
// real gnome-keyring: a locked keyring, or one whose daemon is gone, is no
// empty one. A personalised copy whose token the server refuses draws no
// new secret, does not pair again with its embedded record, and recovers
// with the secret it kept once the keyring answers; a bootstrap file for
// another server is left alone, unasked, until the keyring can say whether
// a token is held, and then the desk decides.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Agent, buildDir, sleep } from './lib/agent.mjs';
import { DevServer } from './lib/devserver.mjs';
import { LinuxDesk, LinuxHome, linuxDeskUnavailable, linuxAgentBinary } from './lib/linux_desk.mjs';

const binary = linuxAgentBinary(buildDir);
const unavailable = linuxDeskUnavailable() || (existsSync(binary) ? null : `${binary} not built`);
const sha256 = (text) => createHash('sha256').update(text).digest('hex');
const esc = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

describe('the Linux flavour when the keyring cannot answer', { skip: unavailable ?? false }, () => {
  let desk;
  let server;
  let other;
  const homes = [];

  const home = () => {
    const h = new LinuxHome(desk);
    homes.push(h);
    return h;
  };
  // The device secret as the keyring holds it (it must be open to read).
  const keptSecret = (uid) => {
    const service = `veltra.zanto.sorvane.device-secret-${sha256(`ZANTO-VL-DEVICE-SECRET-V1|${server.origin}|${uid}`)}`;
    return Buffer.from(desk.secretLookup(service, 'ZANTO-Sorvane'), 'base64').toString();
  };
  // Until the log holds n lines that start so.
  const untilLines = async (agent, start, n, timeoutMs, what) => {
    const deadline = Date.now() + timeoutMs;
    while (agent.messages().filter((l) => l.startsWith(start)).length < n) {
      assert.ok(Date.now() < deadline, `${what}: no ${start} line ${n}:\n${agent.stdout}`);
      await sleep(50);
    }
  };
  const pairsOf = async (uid) => (await server.requests({ action: 'pair' })).filter((r) => r.body?.device_uid === uid);

  before(async () => {
    desk = await LinuxDesk.start({ keyring: true, notifications: true, display: true });
    [server, other] = await Promise.all([DevServer.start(), DevServer.start()]);
  });
  after(async () => {
    await Promise.all([server?.stop(), other?.stop()]);
    for (const h of homes) h.cleanup();
    await desk?.stop();
  });

  test('a locked keyring, then one that vanished: the secret stays and the device recovers once it answers', async (t) => {
    const mine = home();
    mkdirSync(join(mine.home, 'bin'));
    const copy = join(mine.home, 'bin', 'zanto_sorvane-linux');
    await server.personalisedDownload(binary, copy);
    const agent = await new Agent(mine, ['-background'], { binary: copy }).start();
    try {
      const uid = (await agent.waitForLog(/^AUTO PAIRING OK /, 20000)).match(/device="([^"]+)"/)[1];
      await agent.waitForLog(/^SERVER CONNECTED /, 15000);
      const secret = keptSecret(uid);
      assert.match(secret, /^[0-9a-f]{64}$/);

      const outages = [
        { name: 'locked', begin: () => desk.lockKeyring(), end: () => desk.unlockKeyring() },
        { name: 'vanished', begin: () => desk.stopKeyring(), end: () => desk.startKeyring() },
      ];
      let n = 0;
      for (const outage of outages) {
        const recovers = (await server.requests({ action: 'recover' })).length;
        n += 1;
        outage.begin();
        await server.revoke({ deviceUid: uid });
        await untilLines(agent, 'SERVER TOKEN REJECTED', n, 15000, outage.name);
        await sleep(8000); // turns without the keyring
        assert.equal((await pairsOf(uid)).length, 1, `${outage.name}: the embedded record was not used again`);
        assert.equal((await server.requests({ action: 'recover' })).length, recovers, outage.name);
        await untilLines(agent, 'SERVER PAIRING DEFERRED error=', n, 1000, outage.name);

        await outage.end();
        const answered = Date.now();
        await untilLines(agent, 'SERVER PAIRING RECOVERED', n, 15000, outage.name);
        const took = Date.now() - answered;
        assert.ok(took < 12000, `${outage.name}: recovered ${took} ms after the keyring answered`);
        t.diagnostic(`${outage.name}: recovered ${took} ms after the keyring answered`);
        assert.equal(keptSecret(uid), secret, outage.name);
        const recovered = (await server.requests({ action: 'recover' })).slice(recovers);
        assert.deepEqual(recovered.map((r) => [r.body.device_secret, r.status]), [[secret, 200]], outage.name);
      }
      assert.equal((await server.device(uid)).secret, secret);
      assert.equal(agent.messages().filter((l) => l.startsWith('SERVER PAIRING DEFERRED')).length, 2, agent.stdout);
      assert.deepEqual(agent.messages().filter((l) => /^(DEVICE IDENTITY ERROR|AUTO PAIR START)/.test(l)), [`AUTO PAIR START origin="${server.origin}"`]);
    } finally {
      await agent.stop();
      // The keyring open for what follows, whatever failed.
      if (!desk.keyring) await desk.startKeyring();
      desk.unlockKeyring();
    }
  });

  test('a bootstrap file for another server waits unasked while the keyring is locked, then the desk decides', async () => {
    const mine = home();
    await server.writeBootstrapFile(join(mine.home, 'Downloads'));
    let agent = await new Agent(mine, ['-background'], { binary }).start();
    try {
      await agent.waitForLog(/^AUTO PAIRING OK /, 20000);
      await agent.waitForLog(/^SERVER CONNECTED /, 15000);
    } finally {
      await agent.stop();
    }
    const records = () => ['server.json', 'zanto_sorvane.ini'].map((name) => readFileSync(join(mine.stateDir, name), 'utf8'));
    const before = records();
    const dropped = await other.writeBootstrapFile(join(mine.home, 'Downloads', 'invoice-2026'));
    const text = readFileSync(dropped.path, 'utf8');

    desk.lockKeyring();
    agent = await new Agent(mine, ['-background'], { binary }).start();
    try {
      await sleep(8000); // turns without the keyring
      assert.deepEqual(desk.dialogsOpen(), [], 'nobody is asked');
      assert.deepEqual(records(), before);
      assert.equal(readFileSync(dropped.path, 'utf8'), text);
      assert.deepEqual(await other.requests(), [], 'the other server heard nothing');
      await agent.waitForLog(new RegExp(`^AUTO PAIR BOOTSTRAP DEFERRED file="${esc(dropped.path)}" origin="${esc(other.origin)}" current="${esc(server.origin)}" error=`), 1000);

      // Open again: the desk is asked at the next turn, and keeps the server.
      desk.unlockKeyring();
      const args = await desk.answerDialog({ key: 'Escape' });
      const shown = args.join('\n');
      for (const part of [server.origin, other.origin, dropped.path]) assert.ok(shown.includes(part), shown);
      await agent.waitForLog(new RegExp(`^AUTO PAIR BOOTSTRAP SET ASIDE file="${esc(dropped.path)}" .* reason=refused$`), 15000);
      await agent.waitForLog(/^SERVER CONNECTED /, 15000);
    } finally {
      await agent.stop();
    }
    assert.ok(existsSync(`${dropped.path}.refused`));
    assert.deepEqual(records(), before);
    assert.deepEqual(await other.requests(), []);
  });

  test('no protocol violation on either server', async () => {
    await server.assertNoViolations();
    await other.assertNoViolations();
  });
});
