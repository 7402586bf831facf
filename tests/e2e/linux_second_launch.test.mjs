// A launch of the native Linux flavour that finds the port taken, on the real
// desktop services: a stranger on the port (a plain listener, another user's
// agent) learns nothing and the launch says so at the desk (a D-Bus
// notification), on standard error and in the log, with a failing status;
// an older version of the agent quits for a newer one, which takes over.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Agent, request, buildDir } from './lib/agent.mjs';
import { readGUIToken } from './lib/dashboard.mjs';
import { agentOfVersion, squatter } from './lib/launches.mjs';
import { LinuxDesk, LinuxHome, linuxDeskUnavailable, linuxAgentBinary } from './lib/linux_desk.mjs';

const binary = linuxAgentBinary(buildDir);
const unavailable = linuxDeskUnavailable() || (existsSync(binary) ? null : `${binary} not built`);
const HELD =
  "le port 127.0.0.1:47960 est occupé par un programme qui ne s'est pas identifié comme votre ZANTO Sorvane " +
  "(par exemple celui d'un autre utilisateur de ce poste) ; fermez ce programme puis relancez ZANTO Sorvane";

describe('the native Linux flavour finds the port taken', { skip: unavailable ?? false }, () => {
  let desk;
  before(async () => {
    desk = await LinuxDesk.start({ keyring: true, notifications: true });
  });
  after(async () => {
    await desk?.stop();
  });

  // A browser that records being started: none may be.
  function recordingBrowser(home) {
    const dir = join(home.home, 'bin');
    mkdirSync(dir, { recursive: true });
    const out = join(dir, 'chromium.args');
    writeFileSync(join(dir, 'chromium'), `#!/bin/sh\nprintf '%s\\n' "$@" > '${out}'\n`);
    chmodSync(join(dir, 'chromium'), 0o755);
    return { path: `${dir}:${process.env.PATH}`, started: () => existsSync(out) };
  }

  const holders = [
    { name: 'a listener that answers 200 to everything', start: () => squatter(() => [200, '{"ok":true,"version":"1.6.42"}']) },
    {
      name: "another user's agent",
      start: async () => {
        const other = new LinuxHome(desk);
        other.networkOffline();
        const agent = await new Agent(other, ['-background'], { binary }).start();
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
  for (const holder of holders) {
    test(`${holder.name}: learns nothing, and the launch says so at the desk`, async () => {
      const held = await holder.start();
      try {
        for (const args of [[], ['-autostart']]) {
          const home = new LinuxHome(desk);
          try {
            const browser = recordingBrowser(home);
            const shown = desk.notifications().length;
            const r = spawnSync(binary, args, { env: { ...home.env, PATH: browser.path }, encoding: 'utf8', timeout: 20000 });
            assert.equal(r.status, 1, `${args}: ${r.stdout}${r.stderr}`);
            assert.equal(r.stderr, `ZANTO Sorvane : ${HELD}\n`);
            assert.match(home.logFile(), /\[ZANTO SORVANE\] LOCAL API PORT HELD BY ANOTHER PROGRAM address=127\.0\.0\.1:47960 error=".+"\n/);
            const notices = desk.notifications().slice(shown);
            assert.deepEqual(notices.map((n) => [n.app, n.title, n.body]), [['ZANTO Sorvane', 'ZANTO Sorvane', HELD]]);
            assert.equal(browser.started(), false, 'no browser opened on the stranger');
            const token = readGUIToken(home);
            for (const seen of held.seen) {
              assert.ok(['/v1/gui-health', '/v1/gui-hello'].includes(seen.url), seen.url);
              assert.equal(JSON.stringify(seen).includes(token), false, `the token reached ${seen.url}`);
            }
          } finally {
            home.cleanup();
          }
        }
        if (held.agent) assert.equal(held.agent.messages().some((m) => /HANDOVER|SHUTDOWN/.test(m)), false);
      } finally {
        await held.stop();
      }
    });
  }

  test('a newer version asks the older one to quit and takes over', async () => {
    const older = agentOfVersion(binary, '1.6.41');
    const home = new LinuxHome(desk);
    home.networkOffline();
    const running = await new Agent(home, ['-background'], { binary: older.path }).start();
    const taking = new Agent(home, ['-background'], { binary });
    try {
      await taking.start({ takingOver: true });
      assert.deepEqual(await running.exited, { code: 0, signal: null });
      assert.ok(running.messages().includes('DASHBOARD HANDOVER action=quit; a newer version takes over'));
      assert.ok(taking.messages().includes('TAKEOVER running_version=1.6.41 version=1.6.42'));
      await taking.waitForLog(/^START version=1\.6\.42 os=linux /);
      assert.equal((await request('GET', '/v1/gui-health')).json.version, '1.6.42');
      // The newer one hands the desk back to nobody older: a launch of the
      // older copy now hands over to it.
      const back = spawnSync(older.path, ['-background'], { env: home.env, encoding: 'utf8', timeout: 15000 });
      assert.equal(back.status, 0, back.stderr);
      assert.equal(taking.proc.exitCode, null, 'an older launch never makes the newer one quit');
    } finally {
      await taking.stop();
      await running.stop();
      home.cleanup();
      older.remove();
    }
  });
});
