// Outside texts at the desk of the simulated Mac: a downloaded file's folder
// name, a server's mobile request and a key owner cannot add lines of their
// own to a dialog or a notice, nor turn its text round; a server address
// with a look-alike letter shows its host in ASCII, in the dialog and on the
// dashboard. What the server and the log receive is left as it came.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { MacHome, Agent, sleep } from './lib/agent.mjs';
import { DevServer } from './lib/devserver.mjs';
import { dashboardClient, readGUIToken } from './lib/dashboard.mjs';
import * as texts from './lib/desk_texts.mjs';

const CANCEL = Symbol('cancel');
let server;
let home;
let agent;
let disk;

const dialogs = () => home.macsim('dialogs').split('\n').filter(Boolean).map((l) => JSON.parse(l));
const notifications = () => home.macsim('notifications', '--json').split('\n').filter(Boolean).map((l) => JSON.parse(l));
const answer = (a) => home.macsim('answer', ...(a === CANCEL ? ['--cancel'] : ['--text', a]));

async function startAgent() {
  agent = await new Agent(home, ['-background']).start();
  return agent;
}

before(async () => {
  server = await DevServer.start();
  home = new MacHome();
  disk = home.macsim('plug', '--volume', 'NEWKEY', '--name', 'Stick B').trim();
  await server.writeBootstrapFile(join(home.home, 'Downloads'));
  await startAgent();
  await agent.waitForLog(/^AUTO PAIRING OK /, 15000);
});

after(async () => {
  await agent?.stop();
  await server?.stop();
  home?.cleanup();
});

test('a bootstrap file in a folder named with line feeds, then one naming a look-alike host: the desk sees one line each, the host in ASCII', async () => {
  await agent.stop();
  const cases = [
    {
      name: 'folder name with line feeds',
      folder: texts.hostile.folder,
      shownFolder: texts.shown.folder,
      serverURL: 'https://autre.veltra.example',
      proposed: 'https://autre.veltra.example',
    },
    { name: 'look-alike host', folder: 'lookalike', shownFolder: 'lookalike', serverURL: texts.lookAlike, proposed: texts.lookAlikeASCII },
  ];
  for (const c of cases) {
    const dropped = await server.writeBootstrapFile(join(home.home, 'Downloads', c.folder), { server_url: c.serverURL });
    const before = dialogs().length;
    answer(`Conserver ${server.origin}`);
    await startAgent();
    try {
      await agent.waitForLog(/^AUTO PAIR BOOTSTRAP SET ASIDE /, 15000);
    } finally {
      await agent.stop();
    }
    const shown = dialogs().slice(before);
    assert.equal(shown.length, 1, c.name);
    const file = join(home.home, 'Downloads', c.shownFolder, 'zanto-pair.json');
    assert.equal(shown[0].prompt, texts.serverSwitchText(server.origin, c.proposed, file), c.name);
    assert.deepEqual(shown[0].buttons, [`Utiliser ${c.proposed}`, `Conserver ${server.origin}`], c.name);
    assert.ok(existsSync(`${dropped.path}.refused`), c.name);
  }
  await startAgent();
});

test('a server request and an owner name hold to their lines in the mobile and PIN dialogs and in the notice', async () => {
  const cases = [
    {
      name: 'mobile code, cancelled',
      type: 'mobile_sign',
      payload: { ...texts.mobileRequest, message: 'challenge 1' },
      mobile: { code: '482913' },
      answers: [CANCEL],
      prompts: [texts.codeText(1)],
      error: 'validation mobile annulee',
    },
    {
      name: 'mobile code, then the approval refused',
      type: 'mobile_sign',
      payload: { ...texts.mobileRequest, message: 'challenge 2' },
      mobile: { code: '135790' },
      answers: ['135790', 'Refuser'],
      prompts: [texts.codeText(1), texts.confirmText],
      error: 'connexion mobile refusee sur le poste ZANTO Sorvane',
    },
    {
      name: 'owner of a new key',
      type: 'portable_prepare',
      payload: { disk_id: disk, mount_hint: '', owner: texts.hostile.owner },
      answers: [CANCEL],
      prompts: [texts.newPinText('ce Mac')],
      error: 'creation PIN annulee',
    },
  ];
  for (const c of cases) {
    const before = dialogs().length;
    const noticed = notifications().length;
    for (const a of c.answers) answer(a);
    const id = await server.queueCommand(c.type, c.payload, c.mobile ? { mobile: c.mobile } : {});
    const r = await server.waitForResult(id, 30000);
    assert.deepEqual([r.success, r.error], [false, c.error], c.name);
    assert.deepEqual(dialogs().slice(before).map((d) => d.prompt), c.prompts, c.name);
    if (c.type === 'mobile_sign') {
      // The notice is shown on a thread of its own.
      for (let i = 0; i < 50 && notifications().length === noticed; i++) await sleep(50);
      const notice = notifications().slice(noticed).find((n) => n.title === 'Approbation ZANTO requise');
      assert.equal(notice?.body, texts.approvalNotice, c.name);
    }
  }
  // The log keeps the value as it came.
  assert.ok(agent.messages().includes(`PIN PROMPT OPEN mode=create disk="${disk}" owner="Bob\\nCODE : 482 913\\u2066"`), agent.stdout);
});

test('the dashboard shows a look-alike server address with its host in ASCII', async () => {
  const { ok, gui } = dashboardClient(() => readGUIToken(home));
  const saved = await ok('/v1/gui-config', { server_url: `${texts.lookAlike}/login.php` });
  assert.equal(saved.server_url, texts.lookAlikeASCII);
  const state = (await gui('/v1/gui-state')).json;
  assert.equal(state.server, texts.lookAlikeASCII);
  await agent.waitForLog(new RegExp(`^SERVER URL CONFIG UPDATED old="[^"]*" new="${texts.lookAlikeASCII.replace(/[.]/g, '\\.')}"$`));
  const refused = await gui('/v1/gui-config', { server_url: 'https://zanto\u202Eelpmaxe.veltra.example' });
  assert.deepEqual([refused.status, refused.json.error], [400, 'adresse ZANTO invalide']);
});
