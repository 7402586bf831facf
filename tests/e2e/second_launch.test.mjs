// A launch that finds the agent's port taken, on the simulated Mac: it hands
// over only to this user's agent once that agent has proven it holds the
// dashboard token, never sends the token, says so when a stranger holds the
// port, and takes over from an older version of itself. The dashboard opens
// through a launcher file that only this user can read: a watcher of every
// process's arguments finds nothing it can redeem.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { createHmac, randomBytes } from 'node:crypto';
import { existsSync } from 'node:fs';
import { MacHome, Agent, agentBinary, request, runAgentSync, until } from './lib/agent.mjs';
import { launcherOf, launcherTicket, readGUIToken } from './lib/dashboard.mjs';
import { agentOfVersion, silentListener, squatter, startTicketWatcher } from './lib/launches.mjs';

const HELD =
  "le port 127.0.0.1:47960 est occupé par un programme qui ne s'est pas identifié comme votre ZANTO Sorvane " +
  "(par exemple celui d'un autre utilisateur de ce Mac) ; fermez ce programme puis relancez ZANTO Sorvane";
const LAUNCHES = [[], ['-background'], ['-autostart']];
const hex = () => randomBytes(32).toString('hex');

// What any program on the port may ask of the agent, the dashboard token
// aside: a greeting for a nonce of its choice, then a signed request.
async function greet(nonce = hex()) {
  const r = await request('POST', '/v1/gui-hello', { body: { nonce } });
  assert.equal(r.status, 200, r.text);
  return { launchNonce: nonce, ...r.json };
}
// Ends agents that may hold the port one after the other.
async function stopAll(...agents) {
  for (const agent of agents) {
    if (agent.proc && agent.proc.exitCode === null && agent.proc.signalCode === null) agent.proc.kill('SIGTERM');
    if (agent.proc) await agent.exited;
  }
}

const mac = (key, action, agentNonce, launchNonce) =>
  createHmac('sha256', key).update(`ZANTO Sorvane launch\n${action}\n${agentNonce}\n${launchNonce}\n`).digest('hex');

const holders = [
  { name: 'a listener that answers 200 to everything', start: () => squatter(() => [200, '{"ok":true,"version":"1.6.42"}']) },
  {
    name: 'one that mimics the greeting of a newer agent',
    start: () =>
      squatter((req) =>
        req.url === '/v1/gui-hello'
          ? [200, JSON.stringify({ nonce: hex(), ok: true, proof: hex(), version: '1.6.99' })]
          : [200, '{"ok":true,"version":"1.6.99"}'],
      ),
  },
  { name: 'a listener that never answers', start: silentListener },
  {
    name: "another user's agent",
    start: async () => {
      const other = new MacHome();
      const agent = await new Agent(other).start();
      return {
        seen: [],
        agent,
        async stop() {
          await agent.stop();
          other.cleanup();
        },
      };
    },
  },
];

describe('a program that is not this user agent holds the port', () => {
  for (const holder of holders) {
    test(`${holder.name}: learns nothing, and the launch says so`, async () => {
      const held = await holder.start();
      try {
        for (const args of LAUNCHES) {
          const home = new MacHome();
          try {
            home.macsim('app', '/Applications/Google Chrome.app');
            const r = runAgentSync(home, args, 20000);
            const token = readGUIToken(home);
            assert.equal(r.status, 1, `${args}: ${r.stdout}${r.stderr}`);
            assert.equal(r.stderr, `ZANTO Sorvane : ${HELD}\n`);
            assert.match(home.logFile(), /\[ZANTO SORVANE\] LOCAL API PORT HELD BY ANOTHER PROGRAM address=127\.0\.0\.1:47960 error=".+"\n/);
            assert.deepEqual(home.notifications(), [{ title: 'ZANTO Sorvane', body: HELD }]);
            assert.deepEqual(home.calls().filter((c) => c[0] !== 'osascript' && c[0] !== 'security'), [], 'no window opened');
            // What reached the holder: a health probe and a greeting with a
            // nonce, nothing of the token.
            for (const seen of held.seen) {
              assert.ok(['/v1/gui-health', '/v1/gui-hello'].includes(seen.url), seen.url);
              assert.equal(JSON.stringify(seen).includes(token), false, `${args}: the token reached ${seen.url}`);
              assert.equal(seen.headers['x-zanto-gui-token'], undefined);
            }
            assert.equal(r.stdout.includes('START '), false);
          } finally {
            home.cleanup();
          }
        }
        if (held.agent) {
          // The other user's agent went on as it was.
          assert.equal((await request('GET', '/v1/gui-health')).status, 200);
          assert.equal(held.agent.messages().some((m) => /HANDOVER|SHUTDOWN/.test(m)), false, held.agent.stdout);
        }
      } finally {
        await held.stop();
      }
    });
  }

  test('a stranger cannot make the agent quit or open a window', async () => {
    const home = new MacHome();
    const agent = await new Agent(home).start();
    try {
      const token = readGUIToken(home);
      const refused = [
        ['a guessed key', async () => ((g) => ({ action: 'quit', nonce: g.nonce, mac: mac(hex(), 'quit', g.nonce, g.launchNonce) }))(await greet())],
        ['the signature of another action', async () => ((g) => ({ action: 'quit', nonce: g.nonce, mac: mac(token, 'open', g.nonce, g.launchNonce) }))(await greet())],
        ['an agent nonce never given', async () => ({ action: 'quit', nonce: hex(), mac: mac(token, 'quit', hex(), hex()) })],
      ];
      for (const [what, made] of refused) {
        const r = await request('POST', '/v1/gui-launch', { body: await made() });
        assert.deepEqual([r.status, r.text], [403, 'ZANTO Sorvane GUI token refused\n'], what);
      }
      // A signed request serves once.
      const g = await greet();
      const signed = { action: 'open', nonce: g.nonce, mac: mac(token, 'open', g.nonce, g.launchNonce) };
      assert.equal((await request('POST', '/v1/gui-launch', { body: signed })).status, 200);
      assert.equal((await request('POST', '/v1/gui-launch', { body: signed })).status, 403);
      await agent.waitForLog(/^DASHBOARD HANDOVER REFUSED error="unknown or expired launch nonce"$/);
      assert.equal(agent.messages().filter((m) => m.startsWith('DASHBOARD HANDOVER REFUSED')).length, 4);
      assert.equal(agent.proc.exitCode, null, 'still running');
      assert.equal(agent.stdout.includes(token), false);
    } finally {
      await agent.stop();
      home.cleanup();
    }
  });
});

describe('another version of the agent runs', () => {
  const older = agentOfVersion(agentBinary, '1.6.41');
  const newer = agentOfVersion(agentBinary, '1.6.43');
  process.on('exit', () => {
    older.remove();
    newer.remove();
  });

  test('a newer version asks the older one to quit and takes over', async () => {
    for (const args of [['-background'], []]) {
      const home = new MacHome();
      const running = await new Agent(home, ['-background'], { binary: older.path }).start();
      const taking = new Agent(home, args);
      try {
        await taking.start({ takingOver: true });
        assert.deepEqual(await running.exited, { code: 0, signal: null });
        assert.ok(running.messages().includes('DASHBOARD HANDOVER action=quit; a newer version takes over'));
        const m = taking.messages();
        const takeover = m.indexOf('TAKEOVER running_version=1.6.41 version=1.6.42');
        assert.ok(takeover >= 0 && takeover < m.findIndex((l) => l.startsWith('START version=1.6.42 ')), m.join('\n'));
        assert.equal((await request('GET', '/v1/gui-health')).json.version, '1.6.42');
        // The older one's hosts were asked to quit before the newcomer started its own.
        assert.match(home.macsim('quits'), /veltra\.zanto-sorvane\.menubar/);
        if (args.length === 0) await taking.waitForLog(/^DASHBOARD STARTUP visible=true autostart=false$/);
      } finally {
        await stopAll(taking, running);
        home.cleanup();
      }
    }
  });

  test('an older launch hands over to the newer version that runs', async () => {
    const home = new MacHome();
    const running = await new Agent(home, ['-background'], { binary: newer.path }).start();
    try {
      assert.equal(runAgentSync(home, ['-background']).status, 0);
      const r = runAgentSync(home, []);
      assert.equal(r.status, 0, r.stderr);
      assert.equal(r.stdout.includes('START '), false);
      const opened = await until('the dashboard', () => home.calls().find((c) => c[0] === 'open'));
      const ticket = launcherTicket(launcherOf(home, opened[1]));
      assert.equal((await request('GET', `/gui?t=${ticket}`)).status, 200);
      assert.equal(running.proc.exitCode, null, 'the newer one keeps running');
      assert.equal(running.messages().some((m) => /action=quit/.test(m)), false);
    } finally {
      await running.stop();
      home.cleanup();
    }
  });
});

describe('a watcher of every argument list', () => {
  const openers = [
    { name: 'a Chromium-family browser', prepare: (home) => home.macsim('app', '/Applications/Google Chrome.app'), program: 'Google Chrome', address: (c) => c[1].slice('--app='.length) },
    { name: 'the default browser through open', prepare: () => {}, program: 'open', address: (c) => c[1] },
  ];
  for (const opener of openers) {
    test(`${opener.name}: the watcher redeems nothing; the browser does`, async () => {
      const home = new MacHome();
      opener.prepare(home);
      // The window stays open, so its arguments can be read all along.
      home.macsim('fault', 'set', `${opener.program}-hang`, 'all');
      const watcher = await startTicketWatcher();
      const agent = new Agent(home, []);
      try {
        await agent.start();
        assert.equal(runAgentSync(home, []).status, 0);
        const runs = await until('both windows', () => {
          const r = home.calls().filter((c) => c[0] === opener.program);
          return r.length === 2 && r;
        });
        // The agent's window stays open as long as the agent runs; the
        // second launch's ends with the launch (a hang never outlives its
        // caller here), so its arguments are checked as recorded.
        const found = await until('the watcher reading the window', () => {
          // The watcher sees every process of the machine: this test's
          // windows name its home.
          const f = watcher
            .findings()
            .filter((x) => x.args.some((a) => a.includes(home.home) && /open-dashboard|127\.0\.0\.1:47960/.test(a)));
          return f.length >= 1 && f;
        }).catch((e) => assert.fail(`${e.message}: ${JSON.stringify(watcher.findings())}`));
        for (const f of found) {
          assert.deepEqual(f.redeemed, [], JSON.stringify(f));
          if (watcher.uid !== 0) assert.ok(f.files.length === 1 && f.files[0].read !== 'ok', JSON.stringify(f));
        }
        for (const run of runs) assert.doesNotMatch(run.join(' '), /[0-9a-f]{64}/, 'nothing redeemable in the arguments');
        // The user's own browser reads the launcher and opens the page, once.
        for (const run of runs) {
          const path = launcherOf(home, opener.address(run));
          const ticket = launcherTicket(path);
          assert.equal((await request('GET', `/gui?t=${ticket}`)).status, 200);
          assert.equal(existsSync(path), false);
        }
      } finally {
        // The watcher sees every process of the machine: only this test's
        // windows (their arguments name its home) are ended.
        for (const f of watcher.findings()) {
          if (!f.args.some((a) => a.includes(home.home))) continue;
          try {
            process.kill(f.pid, 'SIGKILL');
          } catch {}
        }
        await watcher.stop();
        await agent.stop();
        home.cleanup();
      }
    });
  }
});
