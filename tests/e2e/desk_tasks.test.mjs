// Long work at the desk, seen in Chromium on the open dashboard of an agent
// paired with the development server, on the simulated Mac: a server erase
// of a stick that holds a photo waits for the desk user's consent (kept on
// refusal, erased on consent), a stick of keys only is erased without a
// question, a key creation shows its steps from the PIN window to the key
// written, and a local erase asked by the web page shows too. Each start
// and end is a desktop notification.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { MacHome, Agent, BASE, until as waitUntil, pairWithDeskCode, request } from './lib/agent.mjs';
import { DevServer } from './lib/devserver.mjs';
import { launchBrowser } from './lib/browser.mjs';
import { readGUIToken } from './lib/dashboard.mjs';
import { makeKeyDocument } from './lib/webkey.mjs';

const NEW_KEY = 'ZANTO-K-838301';
const NEW_PIN = 'new key pin 8383';

let server;
let home;
let agent;
let browser;
let page;

const until = (what, check, timeoutMs = 15000) => waitUntil(what, check, timeoutMs);
const volumes = () => join(home.home, '.macsim', 'Volumes');
const text = async (selector) => (await page.locator(selector).innerText()).trim();

async function shows(selector, expected, timeoutMs = 15000) {
  const match = (t) => (expected instanceof RegExp ? expected.test(t) : t === expected);
  try {
    await until(`${selector} showing ${expected}`, async () => (await page.locator(selector).count()) > 0 && match(await text(selector)), timeoutMs);
  } catch (e) {
    throw new Error(`${e.message}; shown: ${JSON.stringify((await page.locator(selector).count()) ? await text(selector) : null)}`);
  }
}

// The newest task line as the page shows it: "state | title | step | time",
// the state as read out to a screen reader.
async function newestTask() {
  return page.evaluate(() => {
    const li = document.querySelector('#task-list .task');
    if (!li || document.getElementById('task-strip').hidden) return '';
    return ['.task-state', '.task-title', '.task-step', '.task-time'].map((c) => li.querySelector(c).textContent.trim()).join(' | ');
  });
}

async function taskShows(expected, timeoutMs = 15000) {
  try {
    await until(`the task showing ${expected}`, async () => expected.test(await newestTask()), timeoutMs);
  } catch (e) {
    throw new Error(`${e.message}; shown: ${JSON.stringify(await newestTask())}`);
  }
}

const noticesSince = (n) => home.notifications().slice(n).map((x) => `${x.title} | ${x.body}`);

function stickWith(dir, files) {
  mkdirSync(dir, { recursive: true });
  for (const [name, content] of Object.entries(files)) writeFileSync(join(dir, name), content);
  return dir;
}

before(async () => {
  server = await DevServer.start();
  home = new MacHome();
  await server.writeBootstrapFile(join(home.home, 'Downloads'));
  agent = await new Agent(home, ['-background']).start();
  await agent.waitForLog(/^AUTO PAIRING OK /, 20000);
  browser = await launchBrowser({ viewport: { width: 1600, height: 1000 } });
  page = await browser.newPage();
  await page.goto(`${BASE}/gui?t=${readGUIToken(home)}`);
  await shows('#connection-label', 'ZANTO · EN LIGNE', 20000);
});

after(async () => {
  await browser?.close();
  await agent?.stop();
  await server?.stop();
  home?.cleanup();
});

test('a server erase of a stick holding a photo asks the desk: refused, the photo stays; agreed, it is erased', async () => {
  const files = stickWith(join(home.home, 'photos'), { 'vacances.jpg': 'jpeg bytes', 'notes.txt': 'n' });
  const disk = home.macsim('plug', '--volume', 'PHOTOS', '--name', 'Stick Photos', '--files', files).trim();
  const notices = home.notifications().length;

  // The dialog stays a moment on the desk before the user refuses.
  home.macsim('answer', '--hold', '3000', 'Annuler');
  const refused = await server.queueCommand('format', { disk_id: disk });
  await taskShows(/^en cours : \| Effacement de « Stick Photos » \(16\.0 GB\) \| Fenêtre de confirmation ouverte sur ce Mac : le support contient d'autres fichiers que des ZANTO KEY \| depuis \d\d:\d\d:\d\d$/);
  await shows('#desk-text', new RegExp(`^Effacement de support \\(n° ${refused}\\) · une fenêtre de confirmation d’effacement est ouverte sur ce Mac depuis \\d\\d:\\d\\d:\\d\\d · `));
  const r1 = await server.waitForResult(refused, 20000);
  // The simulated Mac records a dialog once it is answered.
  const asked = home.macsim('dialogs').trim().split('\n').map((l) => JSON.parse(l)).at(-1);
  assert.match(asked.prompt, /^Le Centre ZANTO demande d'effacer le support « Stick Photos » \(16\.0 GB\) sur ce Mac\.\n\nIl contient 2 éléments qui ne sont pas des ZANTO KEY : notes\.txt, vacances\.jpg\.\n/);
  assert.deepEqual([asked.buttons, asked.default_button], [['Effacer', 'Annuler'], 'Annuler']);
  assert.deepEqual([r1.success, r1.error], [false, 'effacement refusé sur ce Mac : le support « Stick Photos » est conservé']);
  assert.ok(existsSync(join(volumes(), 'PHOTOS', 'vacances.jpg')), 'the photo is kept');
  assert.ok(!home.calls().some((c) => c[0] === 'diskutil' && c[1] === 'eraseDisk'));
  await taskShows(/^échec : \| Effacement de « Stick Photos » \(16\.0 GB\) \| Échec : effacement refusé sur ce Mac : le support « Stick Photos » est conservé \| à \d\d:\d\d:\d\d$/);
  assert.equal(await page.isVisible('#desk-strip'), false);
  assert.deepEqual(noticesSince(notices), [
    'ZANTO Sorvane | Effacement de « Stick Photos » (16.0 GB) : Demandé par le Centre ZANTO',
    'ZANTO Sorvane | Effacement de « Stick Photos » (16.0 GB) : Échec — effacement refusé sur ce Mac : le support « Stick Photos » est conservé',
  ]);

  home.macsim('answer', 'Effacer');
  const agreed = await server.queueCommand('format', { disk_id: disk });
  const r2 = await server.waitForResult(agreed, 20000);
  assert.equal(r2.success, true, r2.error);
  assert.ok(!existsSync(join(volumes(), 'PHOTOS')));
  assert.deepEqual(readdirSync(join(volumes(), 'ZAVORIVA')), []);
  await taskShows(/^terminé : \| Effacement de « Stick Photos » \(16\.0 GB\) \| Support effacé : volume ZAVORIVA prêt \| à \d\d:\d\d:\d\d$/);
  await agent.waitForLog(new RegExp(`^REMOTE FORMAT CONSENT GIVEN disk="${disk}"$`));
  home.macsim('unplug', disk);
  assert.deepEqual(page.problems, []);
});

test('a stick of keys only is erased without a question, with the notices of its start and end', async () => {
  const key = await makeKeyDocument({ uid: 'ZANTO-K-838302', pin: 'old key 8383' });
  const files = stickWith(join(home.home, 'keys-only'), { 'Old-ZANTO-K-838302.zanto': key.text, 'ZANTO-KEY-README.txt': 'readme' });
  const disk = home.macsim('plug', '--volume', 'OLDKEY', '--name', 'Stick Keys', '--files', files).trim();
  const dialogs = home.macsim('dialogs').trim().split('\n').filter(Boolean).length;
  const notices = home.notifications().length;
  const id = await server.queueCommand('format', { disk_id: disk });
  const r = await server.waitForResult(id, 20000);
  assert.equal(r.success, true, r.error);
  assert.equal(home.macsim('dialogs').trim().split('\n').filter(Boolean).length, dialogs, 'nothing asked');
  await taskShows(/^terminé : \| Effacement de « Stick Keys » \(16\.0 GB\) \| Support effacé : volume ZAVORIVA prêt \| à /);
  await until('the end notice', () => noticesSince(notices).includes('ZANTO Sorvane | Effacement de « Stick Keys » (16.0 GB) : Support effacé : volume ZAVORIVA prêt'));
  assert.ok(noticesSince(notices).includes('ZANTO Sorvane | Effacement de « Stick Keys » (16.0 GB) : Demandé par le Centre ZANTO'));
  home.macsim('unplug', disk);
});

test('a key creation shows its steps: the PIN window open at the desk, waiting for the server, the key written', async () => {
  const disk = home.macsim('plug', '--volume', 'NEWKEY', '--name', 'Stick New').trim();
  home.macsim('answer', '--hold', '3000', NEW_PIN);
  home.macsim('answer', NEW_PIN);
  const prepare = await server.queueCommand('portable_prepare', { disk_id: disk, mount_hint: '', owner: 'Bob' });
  await taskShows(/^en cours : \| Création de la ZANTO KEY de Bob sur « Stick New » \| Fenêtre PIN ouverte sur ce Mac : choisissez le PIN de la nouvelle clé \| depuis /);
  await shows('#desk-text', new RegExp(`^Préparation de ZANTO KEY \\(n° ${prepare}\\) · une fenêtre PIN est ouverte sur ce Mac depuis `));

  const prepared = await server.waitForResult(prepare, 20000);
  assert.equal(prepared.success, true, prepared.error);
  await taskShows(/^en cours : \| Création de la ZANTO KEY de Bob sur « Stick New » \| Clé générée : en attente du Centre ZANTO pour l'écrire sur le support \| depuis /);
  const finalize = await server.queueCommand('portable_finalize', {
    generation_id: prepared.result.generation_id, key_uid: NEW_KEY, filename: `Bob-${NEW_KEY}.zanto`,
  });
  assert.equal((await server.waitForResult(finalize, 20000)).success, true);
  await taskShows(/^terminé : \| Création de la ZANTO KEY de Bob sur « Stick New » \| ZANTO KEY ZANTO-K-838301 écrite et approuvée sur ce Mac \| à /);
  // The new key, written onto the stick, shows by itself.
  await until('the new key card', async () => (await page.locator(`.key-card[aria-label$="· ${NEW_KEY}"]`).count()) === 1);
  await until('the end notice', () => home.notifications().some((n) => n.body === `Création de la ZANTO KEY de Bob sur « Stick New » : ZANTO KEY ${NEW_KEY} écrite et approuvée sur ce Mac`));
  await server.assertNoViolations();
  assert.deepEqual(page.problems, []);
});

test('an erase asked by the web page shows as a task too', async () => {
  // The web page's path: the agent offline, an origin paired with the desk code.
  await agent.stop();
  home.networkOffline();
  agent = await new Agent(home, ['-background']).start();
  await page.reload();
  page.problems.length = 0; // the page's requests to the agent that was stopped
  const origin = 'https://app.example';
  const token = await pairWithDeskCode(home, origin);
  const disk = home.macsim('plug', '--volume', 'WEB', '--name', 'Stick Web').trim();
  const erased = await request('POST', '/v1/format', { origin, token, body: { disk_id: disk, confirm: `ERASE-${disk}` } });
  assert.equal(erased.status, 200, erased.text);
  await taskShows(/^terminé : \| Effacement de « Stick Web » \(16\.0 GB\) \| Support effacé : volume ZAVORIVA prêt \| à /);
  await until('the notices', () => home.notifications().some((n) => n.body === 'Effacement de « Stick Web » (16.0 GB) : Effacement en cours, demandé par la page web'));
  assert.deepEqual(page.problems, []);
});
