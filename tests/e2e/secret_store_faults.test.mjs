// A Keychain that cannot answer is not an empty one. While the server
// refuses the device token (so the agent must recover), the Keychain's
// reads fail, hang, or HOME is full: the agent draws no new device secret
// and replaces nothing, says once that the turn is skipped, and recovers
// with the secret it kept at the first turn after the Keychain answers.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { MacHome, Agent, sleep } from './lib/agent.mjs';
import { DevServer } from './lib/devserver.mjs';
import { Mounts, fillUp, mountsUnavailable } from './lib/mounts.mjs';

const SERVICE = 'veltra.zanto.sorvane.';
const sha256 = (text) => createHash('sha256').update(text).digest('hex');
const secretService = (origin, uid) => `${SERVICE}device-secret-${sha256(`ZANTO-VL-DEVICE-SECRET-V1|${origin}|${uid}`)}`;
const esc = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

let server;
let mounts;
const homes = [];

before(async () => {
  server = await DevServer.start();
});

after(async () => {
  mounts?.unmountAll();
  await server?.stop();
  for (const home of homes) home.cleanup();
});

// The device secret as the Keychain file holds it, read past the tool.
function storedSecret(home, origin, uid) {
  const items = JSON.parse(readFileSync(join(home.home, '.macsim', 'keychain.json'), 'utf8')).items;
  const item = items.find((i) => i.service === secretService(origin, uid));
  return item ? Buffer.from(item.password, 'base64').toString() : undefined;
}

// Each fault: how to make the Keychain unable to answer and how to end it,
// and how long the tool may take to give up (a hung run is killed at 30 s).
const faults = [
  { name: 'reads fail', set: (h) => h.macsim('fault', 'set', 'security-fail', 'find-generic-password'), clear: (h) => h.macsim('fault', 'clear') },
  { name: 'the Keychain is locked', set: (h) => h.macsim('fault', 'set', 'keychain-locked', '1'), clear: (h) => h.macsim('fault', 'clear') },
  { name: 'reads hang', set: (h) => h.macsim('fault', 'set', 'security-hang', 'find-generic-password'), clear: (h) => h.macsim('fault', 'clear'), slowMs: 35000 },
  {
    name: 'HOME is full',
    skip: mountsUnavailable(),
    onTmpfs: true,
    set: (h) => (h.filler = fillUp(h.home)),
    clear: (h) => h.filler.free(),
  },
];

for (const fault of faults) {
  test(`the device secret stays and the device recovers once the Keychain answers: ${fault.name}`, { skip: fault.skip ?? false }, async (t) => {
    const home = new MacHome();
    homes.push(home);
    if (fault.onTmpfs) {
      mounts ??= new Mounts();
      mounts.tmpfs(home.home, 8192);
      home.macsim('init');
    }
    await server.writeBootstrapFile(join(home.home, 'Downloads'));
    const agent = await new Agent(home).start();
    try {
      const uid = (await agent.waitForLog(/^AUTO PAIRING OK /, 15000)).match(/device="([^"]+)"/)[1];
      await agent.waitForLog(/^SERVER CONNECTED /, 10000);
      const secret = storedSecret(home, server.origin, uid);
      assert.match(secret, /^[0-9a-f]{64}$/);
      const recoversBefore = (await server.requests({ action: 'recover' })).length;

      // The store stops answering, then the server refuses the token.
      fault.set(home);
      await server.revoke({ deviceUid: uid });
      await agent.waitForLog(new RegExp(`^SERVER TOKEN REJECTED origin="${esc(server.origin)}"`), 15000);
      // Turns go by without the store; a hung read makes a turn of 30 s, and
      // the store answers at the next one once it is cleared.
      if (fault.slowMs) {
        const deadline = Date.now() + 10000 + fault.slowMs;
        while (Date.now() < deadline && !agent.messages().some((l) => l.startsWith('SERVER PAIRING DEFERRED'))) await sleep(50);
      } else {
        await sleep(9000);
      }
      assert.equal(storedSecret(home, server.origin, uid), secret, 'the kept secret is not replaced');
      assert.equal((await server.requests({ action: 'recover' })).length, recoversBefore);
      assert.deepEqual((await server.requests({ action: 'pair' })).filter((r) => r.body?.device_uid === uid).length, 1);
      if (fault.onTmpfs) await agent.waitForLog(/^SERVER CONFIG SAVE ERROR /);
      else await agent.waitForLog(/^SERVER PAIRING DEFERRED error=/);

      fault.clear(home);
      const cleared = Date.now();
      await agent.waitForLog(new RegExp(`^SERVER PAIRING RECOVERED origin="${esc(server.origin)}" device="${uid}"$`), 15000 + (fault.slowMs ?? 0));
      const took = Date.now() - cleared;
      // One turn (5 s), and the hung run's own time-out when one was under way.
      assert.ok(took < 12000 + (fault.slowMs ?? 0), `recovered ${took} ms after the Keychain answered`);
      t.diagnostic(`recovered ${took} ms after the Keychain answered`);
      await agent.waitForLog(/^SERVER CONNECTED /, 10000);
      assert.equal(storedSecret(home, server.origin, uid), secret);
      const recovers = (await server.requests({ action: 'recover' })).slice(recoversBefore);
      assert.deepEqual(recovers.map((r) => [r.body.device_secret, r.status]), [[secret, 200]]);
      assert.equal((await server.device(uid)).secret, secret);
      assert.ok(agent.messages().filter((l) => l.startsWith('SERVER PAIRING DEFERRED')).length <= 1, agent.stdout);
      assert.deepEqual(agent.messages().filter((l) => l.startsWith('DEVICE IDENTITY ERROR')), []);
    } finally {
      await agent.stop();
      if (fault.onTmpfs) mounts.unmount(home.home);
    }
  });
}

test('no protocol violation', async () => {
  await server.assertNoViolations();
});
