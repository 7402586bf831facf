// A quit from the dashboard ends the agent promptly and with status 0 while
// the server bridge is busy: a poll the server holds open, a server command
// whose dialog waits at the desk.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { MacHome, Agent, until } from './lib/agent.mjs';
import { DevServer } from './lib/devserver.mjs';
import { dashboardClient, readGUIToken } from './lib/dashboard.mjs';
import { makeKeyDocument } from './lib/webkey.mjs';

const KEY = 'ZANTO-K-717171';
// Far below the poll's 12 s time-out and the dialog's minutes.
const PROMPT_MS = 6000;

let server;
let home;
let agent;
let guiToken;

const { ok, gui } = dashboardClient(() => guiToken);

async function startConnected() {
  agent = await new Agent(home, ['-background']).start();
  guiToken = readGUIToken(home);
  await agent.waitForLog(/^SERVER CONNECTED origin=/, 20000);
}

async function quitPromptly() {
  const asked = Date.now();
  assert.ok((await ok('/v1/gui-quit', {})).message);
  const exit = await agent.exited;
  const took = Date.now() - asked;
  assert.deepEqual(exit, { code: 0, signal: null });
  assert.ok(took < PROMPT_MS, `ended ${took} ms after the quit`);
  const m = agent.messages();
  assert.ok(m.indexOf('SHUTDOWN REQUESTED') >= 0 && m.indexOf('SHUTDOWN REQUESTED') < m.indexOf('SHUTDOWN COMPLETE'));
}

before(async () => {
  server = await DevServer.start();
  home = new MacHome();
  home.macsim('plug', '--volume', 'KEYS', '--name', 'Stick Q');
  const key = await makeKeyDocument({ uid: KEY, pin: 'pin of the quit 71' });
  writeFileSync(join(home.home, '.macsim', 'Volumes', 'KEYS', `Quinn-${KEY}.zanto`), key.text, { mode: 0o600 });
  await server.writeBootstrapFile(join(home.home, 'Downloads'));
});

after(async () => {
  await agent?.stop();
  await server?.stop();
  home?.cleanup();
});

test('a quit while the server holds a poll open', async () => {
  await startConnected();
  const last = (await server.requests()).at(-1)?.seq ?? 0;
  await server.fault('hang', { action: 'poll', count: 1 });
  await server.waitForRequest((r) => r.action === 'poll' && r.seq > last, 15000);
  await quitPromptly();
});

test('a quit while a server command waits at the desk', async () => {
  await startConnected();
  home.macsim('answer', '--hang');
  await server.queueCommand('sign', { accepted_keys: [KEY], message: 'challenge 71', allow_prompt: true });
  await until('the command at the desk',
    async () => (await gui('/v1/gui-state')).json.command_state === 'desk_wait', 20000);
  await quitPromptly();
});
