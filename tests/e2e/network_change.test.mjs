// A network that comes back ends the agent's spaced-out wait at once. The
// server lives on an address of its own in this network namespace; taking
// the address away is an outage in which no poll gets any response, and
// giving it back is a change of the machine's network that the system
// reports (netlink): the agent polls within seconds, not at the end of its
// pause. Needs root in a network namespace of its own (scripts/e2e.sh runs
// each file in one); it skips otherwise.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { MacHome, Agent, sleep, until } from './lib/agent.mjs';
import { DevServer, createTestCertificates } from './lib/devserver.mjs';

const ADDRESS = '10.213.7.1';
const LINK = 'lo';
const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'] });

// A namespace of this test's own has its loopback link alone: addresses are
// never changed in the machine's own network.
function unavailable() {
  if (process.getuid?.() !== 0) return 'needs root';
  let links;
  try {
    links = execFileSync('ip', ['-o', 'link', 'show'], { encoding: 'utf8' }).trim().split('\n');
  } catch {
    return 'no ip tool';
  }
  if (links.length !== 1 || !/^\d+: lo:/.test(links[0])) return 'needs a network namespace of its own';
  return null;
}
const skip = unavailable();

let server;
let home;
let agent;
let certDir;
let added = false;

before(async () => {
  if (skip) return;
  ip('addr', 'add', `${ADDRESS}/32`, 'dev', LINK);
  added = true;
  certDir = mkdtempSync(join(tmpdir(), 'zanto-netchange-'));
  const certs = createTestCertificates(certDir, [ADDRESS, '127.0.0.1']);
  server = await DevServer.start({ tls: certs, name: ADDRESS, host: '0.0.0.0' });
  home = new MacHome();
  home.macsim('trust-add', certs.ca);
  await server.writeBootstrapFile(join(home.home, 'Downloads'));
  agent = await new Agent(home, ['-background']).start();
  await agent.waitForLog(/^STARTUP REFRESH complete /, 20000);
});

after(async () => {
  await agent?.stop();
  await server?.stop();
  home?.cleanup();
  if (certDir) rmSync(certDir, { recursive: true, force: true });
  if (added) ip('addr', 'flush', 'to', `${ADDRESS}/32`, 'dev', LINK);
});

test('the server address back: polled within 5 s in a spaced-out wait', { skip: skip ?? false }, async (t) => {
  // Each attempt builds the state report: a burst of tool runs.
  const attempts = [];
  let sampling = true;
  const sampler = (async () => {
    let count = home.calls().length;
    let lastRun = 0;
    while (sampling) {
      const now = home.calls().length;
      if (now > count) {
        if (Date.now() - lastRun > 1000) attempts.push(Date.now());
        lastRun = Date.now();
        count = now;
      }
      await sleep(100);
    }
  })();
  t.after(async () => {
    sampling = false;
    await sampler;
  });

  ip('addr', 'del', `${ADDRESS}/32`, 'dev', LINK);
  const removed = Date.now();
  // After 2 minutes of failures 4, 8, then 16 s apart: the next pause is
  // 32 s long.
  await until('an attempt after a pause of 16 s', () =>
    attempts.length >= 2 && attempts.at(-1) - attempts.at(-2) >= 15000 && Date.now() - attempts.at(-1) < 2000, 240000);
  const since = (await server.requests()).at(-1)?.seq ?? 0;
  ip('addr', 'add', `${ADDRESS}/32`, 'dev', LINK);
  const restored = Date.now();
  const poll = await server.waitForRequest((r) => r.action === 'poll' && r.seq > since, 30000);
  const after = Date.parse(poll.at) - restored;
  t.diagnostic(`outage of ${Math.round((restored - removed) / 1000)} s, last pause ${attempts.at(-1) - attempts.at(-2)} ms; ` +
    `polled ${after} ms after the address came back`);
  assert.ok(after <= 5000, `${after} ms`);
  await agent.waitForLog(/^SERVER CHANNEL RETRY origin="[^"]+" reason=network$/);
  await agent.waitForLog(/^SERVER CHANNEL RESTORED /, 10000);
  await server.assertNoViolations();
});
