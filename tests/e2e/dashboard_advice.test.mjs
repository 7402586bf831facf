// What the dashboard tells the desk user about the server channel, in
// Debian's Chromium against the real agent on a simulated Mac: a first start
// with nothing to pair with shows how to pair; an address that does not
// resolve, a certificate the Mac does not trust, a failing server, a broken
// connection and a refused token are each said in plain words with what
// happens next, while the server line keeps the error's own text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { MacHome, Agent, until as waitUntil, BASE } from './lib/agent.mjs';
import { DevServer, createTestCertificates } from './lib/devserver.mjs';
import { launchBrowser } from './lib/browser.mjs';
import { dashboardClient, readGUIToken } from './lib/dashboard.mjs';

let browser;
let home;
let agent;

const until = (what, check, timeoutMs = 20000) => waitUntil(what, check, timeoutMs);
const text = async (page, selector) => (await page.locator(selector).innerText()).trim();
const { gui } = dashboardClient(() => readGUIToken(home));

before(async () => {
  browser = await launchBrowser({ viewport: { width: 1440, height: 900 } });
});

after(async () => {
  await browser?.close();
});

// An agent on a Mac of its own (prepare: what to put on it first), and its page.
async function startAgent(t, args, prepare = async () => {}) {
  home = new MacHome();
  await prepare(home);
  agent = await new Agent(home, ['-background', ...args]).start();
  t.after(async () => {
    await agent.stop();
    home.cleanup();
  });
}

async function openPage(t) {
  const page = await browser.newPage();
  t.after(() => page.close());
  assert.equal((await page.goto(`${BASE}/gui?t=${readGUIToken(home)}`)).status(), 200);
  return page;
}

const state = async () => (await gui('/v1/gui-state')).json;

test('a first start with nothing to pair with: the page says how to pair, and pairs from the file it names', async (t) => {
  const server = await DevServer.start();
  t.after(() => server.stop());
  await startAgent(t, ['-server', server.origin]);
  // The log line as it has always read, in its own words.
  await agent.waitForLog(new RegExp(`^SERVER PAIRING REQUIRED origin="${server.origin}" - ouvrez ZANTO puis ` +
    'telechargez une fois le package personnalise ZANTO Sorvane; les mises a jour suivantes se re-associeront ' +
    'automatiquement$'), 10000);
  const page = await openPage(t);
  await until('the guide', () => page.isVisible('#pairing-guide'));
  assert.equal(await text(page, '#connection-label'), 'ZANTO · JOIGNABLE · NON ASSOCIÉ');
  assert.equal(await text(page, '#pairing-lead'), 'Ce Mac n’est pas encore associé au Centre ZANTO. Pour l’associer, au choix :');
  const steps = await page.locator('#pairing-guide li').allInnerTexts();
  assert.equal(steps.length, 3);
  assert.match(steps[0], new RegExp(`^Téléchargement personnalisé : sur la page de connexion du Centre ZANTO \\(${server.origin}/login\\.php\\), téléchargez votre ZANTO Sorvane personnalisé`));
  assert.match(steps[1], /^Fichier d’association : placez le fichier zanto-pair\.json remis par le Centre dans votre dossier Téléchargements/);
  assert.match(steps[2], /^Code console, en secours : relancez ZANTO Sorvane avec l’option -manual-server-pair et saisissez dans sa console le code à 6 chiffres/);
  assert.equal(await page.getAttribute('#pairing-login', 'href'), `${server.origin}/login.php`);
  assert.equal(await page.isVisible('#server-advice'), false, 'nothing failed');
  const s = await state();
  assert.deepEqual([s.pairing_step, s.last_error_kind, s.last_error], ['required', '', '']);

  // Done as the guide says: the file in Downloads pairs the agent by itself.
  await server.writeBootstrapFile(join(home.home, 'Downloads'));
  await until('online', async () => (await text(page, '#connection-label')) === 'ZANTO · EN LIGNE', 30000);
  assert.equal(await page.isVisible('#pairing-guide'), false);
  assert.deepEqual(page.problems, []);
  await server.assertNoViolations();
});

test('an address that does not resolve: "adresse du Centre introuvable", with the way to pair', async (t) => {
  await startAgent(t, ['-server', 'https://centre.invalid']);
  await agent.waitForLog(/^SERVER PAIRING REQUIRED origin="https:\/\/centre\.invalid"/, 15000);
  const page = await openPage(t);
  await until('the advice', () => page.isVisible('#server-advice'));
  assert.equal(await text(page, '#server-advice'), 'adresse du Centre introuvable — vérifiez-la dans Configuration ; nouvel essai automatique');
  assert.equal(await text(page, '#connection-label'), 'ZANTO · NON ASSOCIÉ');
  assert.equal(await page.isVisible('#pairing-guide'), true);
  const s = await state();
  assert.deepEqual([s.last_error_kind, s.pairing_step, s.server_reachable], ['host_not_found', 'required', false]);
  assert.deepEqual(page.problems, []);
});

test('a certificate the Mac does not trust: "certificat du Centre refusé"; once trusted, paired by itself', async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'zanto-advice-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const certs = createTestCertificates(dir);
  const server = await DevServer.start({ tls: certs, name: 'localhost' });
  t.after(() => server.stop());
  await startAgent(t, [], (h) => server.writeBootstrapFile(join(h.home, 'Downloads')));
  await agent.waitForLog(/^AUTO PAIR ERROR origin="https:\/\/localhost:\d+" error=".*certificate/, 15000);
  const page = await openPage(t);
  await until('the advice', () => page.isVisible('#server-advice'));
  assert.equal(await text(page, '#server-advice'),
    'certificat du Centre refusé — connexion bloquée par sécurité ; vérifiez l’adresse ou prévenez votre administrateur ZANTO');
  assert.equal(await text(page, '#connection-label'), 'ZANTO · NON ASSOCIÉ');
  // A bootstrap file is there and tried again: nothing for the user to pair.
  assert.equal(await page.isVisible('#pairing-guide'), false);
  const s = await state();
  assert.deepEqual([s.last_error_kind, s.pairing_step], ['certificate', 'auto_pairing']);

  home.macsim('trust-add', certs.ca);
  await until('online', async () => (await text(page, '#connection-label')) === 'ZANTO · EN LIGNE', 30000);
  assert.equal(await page.isVisible('#server-advice'), false);
  assert.deepEqual(page.problems, []);
  await server.assertNoViolations();
});

test('a paired agent: a failing server, a broken connection and a refused token, each said with what happens next', async (t) => {
  const server = await DevServer.start();
  t.after(() => server.stop());
  await startAgent(t, [], (h) => server.writeBootstrapFile(join(h.home, 'Downloads')));
  const paired = await agent.waitForLog(/^AUTO PAIRING OK /, 20000);
  const device = paired.match(/device="(ZTVL-[0-9a-f]{32})"$/)[1];
  const page = await openPage(t);
  const online = () => until('online', async () =>
    (await text(page, '#connection-label')) === 'ZANTO · EN LIGNE' && !(await page.isVisible('#server-advice')), 30000);
  await online();

  const cases = [
    {
      name: 'a server in maintenance',
      fault: () => server.fault('status', { action: 'poll', status: 503, error: 'Centre ZANTO en maintenance', count: 1000 }),
      advice: 'Centre ZANTO en panne ou en maintenance — nouvel essai automatique',
      kind: 'server_error',
      lastError: /^Centre ZANTO en maintenance$/,
      down: true,
    },
    {
      name: 'connections reset',
      fault: () => server.fault('reset', { action: 'poll', count: 1000 }),
      advice: 'Centre ZANTO injoignable — nouvel essai automatique',
      kind: 'unreachable',
      lastError: /Connection reset by peer|Recv failure/,
    },
    {
      name: 'the device token revoked',
      fault: () => server.revoke({ deviceUid: device }),
      advice: 'jeton refusé — réassociation en cours',
      kind: 'token_rejected',
      lastError: /^jeton appareil révoqué$/,
    },
  ];
  for (const c of cases) {
    await c.fault();
    await until(`the advice for ${c.name}`, async () =>
      (await page.isVisible('#server-advice')) && (await text(page, '#server-advice')) === c.advice);
    const s = await state();
    assert.equal(s.last_error_kind, c.kind, c.name);
    assert.match(s.last_error, c.lastError, c.name);
    if (c.down) {
      // Once the channel counts as down, the server line shows the error's
      // own text beside the advice.
      await until('the channel down', async () => (await text(page, '#connection-label')) === 'ZANTO · HORS LIGNE', 30000);
      assert.equal(await text(page, '#server-line'), `${server.origin} · ${s.last_error}`);
      assert.equal(await text(page, '#server-advice'), c.advice);
    }
    await server.clearFaults();
    await online();
  }
  assert.deepEqual(page.problems, []);
  await server.assertNoViolations();
});
