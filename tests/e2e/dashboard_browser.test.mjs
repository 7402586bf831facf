// The dashboard as the user meets it: the real agent on a simulated Mac,
// paired with the development server, its page opened in Debian's Chromium at
// the address a launch opens, and every journey clicked through. No reply is
// made up: what the page shows comes from the agent, and what the agent does
// is checked on the simulated Mac and on the server. No console error and no
// failed request, beyond the refusal a cancelled file choice is answered with.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { MacHome, Agent, request, until as waitUntil, BASE } from './lib/agent.mjs';
import { DevServer } from './lib/devserver.mjs';
import { launchBrowser } from './lib/browser.mjs';
import { readGUIToken } from './lib/dashboard.mjs';
import { makeKeyDocument } from './lib/webkey.mjs';

const KEY_A = 'ZANTO-K-717171';
const KEY_B = 'ZANTO-K-717172';
const KEY_MANUAL = 'ZANTO-K-717173';
const PIN = 'pin at the desk 71';
const MASTER = 'master-7171';

let server;
let home;
let agent;
let browser;
let token;
let page;

// This file's journeys wait up to 10 s unless told.
const until = (what, check, timeoutMs = 10000) => waitUntil(what, check, timeoutMs);

const text = async (selector) => (await page.locator(selector).innerText()).trim();

async function shows(selector, expected, timeoutMs) {
  const match = (t) => (expected instanceof RegExp ? expected.test(t) : t === expected);
  try {
    await until(`${selector} showing ${expected}`, async () => match(await text(selector)), timeoutMs);
  } catch (e) {
    throw new Error(`${e.message}; shown: ${JSON.stringify(await text(selector))}`);
  }
}

const toast = (expected, timeoutMs) => shows('#toast', expected, timeoutMs);
const card = (uid) => page.locator(`.key-card[aria-label$="· ${uid}"]`);

async function putKey(volume, owner, uid) {
  const key = await makeKeyDocument({ uid, pin: PIN });
  writeFileSync(join(volume, `${owner}-${uid}.zanto`), key.text, { mode: 0o600 });
}

// The page's problems so far must be none; each journey starts afresh.
function noProblems(allowed = []) {
  const left = page.problems.filter((p) => !allowed.some((a) => p.includes(a)));
  page.problems.length = 0;
  assert.deepEqual(left, []);
}

before(async () => {
  server = await DevServer.start();
  home = new MacHome();
  home.macsim('plug', '--volume', 'KEYS', '--name', 'Stick A');
  await putKey(join(home.home, '.macsim', 'Volumes', 'KEYS'), 'Alice', KEY_A);
  await server.writeBootstrapFile(join(home.home, 'Downloads'));
  agent = await new Agent(home, ['-background']).start();
  token = readGUIToken(home);
  await agent.waitForLog(/^AUTO PAIRING OK /, 20000);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await agent?.stop();
  await server?.stop();
  home?.cleanup();
});

test('the state after pairing, as the page opened by a launch shows it', async () => {
  page = await browser.newPage();
  const response = await page.goto(`${BASE}/gui?t=${token}`);
  assert.equal(response.status(), 200);
  await shows('#connection-label', 'ZANTO · EN LIGNE');
  assert.equal(await text('#server-line'), server.origin);
  assert.equal(await text('#side-server'), server.origin);
  assert.equal(await text('#host-paired'), 'Associé');
  assert.equal(await text('#footer-channel'), 'Canal commandes : OK');
  assert.equal(await text('#version-text'), 'v1.6.42');
  const alice = card(KEY_A);
  assert.equal(await alice.locator('h3').innerText(), 'Alice');
  assert.equal(await alice.locator('.badge').innerText(), 'VERROUILLÉE');
  assert.equal(await text('#keys-hint'), '1 clé détectée · 0 prête · 1 PIN requis');
  // The start-up refresh ends in the events loop, with the button back.
  await shows('#refresh-button', 'Actualiser', 15000);
  noProblems();
});

test('a key plugged in appears without a reload', async () => {
  home.macsim('plug', '--volume', 'SPARE', '--name', 'Stick B');
  await putKey(join(home.home, '.macsim', 'Volumes', 'SPARE'), 'Bob', KEY_B);
  // The next scan (the state report, at the latest every 20 s) sees it and
  // wakes the page's waiting events request.
  await until('the second card', async () => (await card(KEY_B).count()) === 1, 30000);
  assert.equal(await card(KEY_B).locator('h3').innerText(), 'Bob');
  assert.equal(await text('#key-count'), '2');
  noProblems();
});

test('trust: the PIN asked in the native dialog, answered at the desk', async () => {
  home.macsim('answer', '--text', PIN);
  await card(KEY_A).locator('text=Saisir le PIN').click();
  await toast(`${KEY_A} approuvée sur ce poste`);
  await until('the trusted card', async () => !/\blocked\b/.test(await card(KEY_A).getAttribute('class')));
  assert.equal(await card(KEY_A).getByRole('button', { name: 'Saisir le PIN' }).count(), 0);
  // A scan of the media watch may redraw the card meanwhile: its text is
  // read once the redraw is done.
  await until('the card saying so', async () => /Confiance poste\s+Approuvée/.test(await card(KEY_A).innerText()));
  assert.equal(await text('#keys-hint'), '2 clés détectées · 1 prête · 1 PIN requis');
  const dialogs = home.calls().filter((c) => c[0] === 'osascript');
  assert.ok(dialogs.length >= 1, JSON.stringify(home.calls()));
  noProblems();
});

test('offline for a checked duration, then online again', async () => {
  await page.fill('#offline-minutes', '1441');
  await page.click('#network-switch');
  await toast('Choisissez une durée Hors ligne entre 1 et 1440 minutes');
  assert.equal((await request('GET', `/v1/gui-state?t=${token}`)).json.network_enabled, true);

  await page.fill('#offline-minutes', '2');
  await page.click('#network-switch');
  await toast('ZANTO Sorvane est Hors ligne pour 2 minute(s).');
  await shows('#connection-label', 'ZANTO · HORS LIGNE (MANUEL)');
  assert.equal(await page.getAttribute('#network-switch', 'aria-checked'), 'false');
  assert.equal(await text('#network-switch'), 'Hors ligne');
  assert.match(await text('#network-remaining'), /^[12]:\d\d restantes$/);
  assert.equal(await text('#footer-channel'), 'Canal commandes : SUSPENDU');
  assert.equal(await page.isDisabled('#offline-minutes'), true);
  await server.waitForRequest((r) => r.action === 'presence' && r.body.state.status === 'offline_manual');

  const since = (await server.requests()).at(-1)?.seq ?? 0;
  await page.click('#network-switch');
  await toast('ZANTO Sorvane repasse En ligne.');
  await shows('#network-switch', 'En ligne');
  assert.equal(await text('#network-remaining'), '');
  // Once the agent has polled again, the connection test shows it.
  await server.waitForRequest({ action: 'poll', since });
  await page.click('#connection-test');
  await shows('#connection-label', 'ZANTO · EN LIGNE');
  noProblems();
});

test('autostart and the dashboard at start-up, switched on and off', async () => {
  const plist = join(home.home, 'Library', 'LaunchAgents', 'veltra.zanto-sorvane.plist');
  await page.click('#autostart-switch');
  await toast('Démarrage automatique activé');
  await shows('#autostart-switch', 'Désactiver au démarrage');
  assert.equal(await page.getAttribute('#autostart-switch', 'aria-checked'), 'true');
  assert.equal(await text('#host-autostart'), 'Activé');
  assert.ok(existsSync(plist));

  await page.click('#dashboard-switch');
  await toast("Le Dashboard s'affichera au prochain démarrage automatique.");
  await shows('#host-dashboard', 'Affiché au démarrage');
  assert.equal(await page.getAttribute('#dashboard-switch', 'aria-checked'), 'true');
  assert.match(readFileSync(join(home.stateDir, 'zanto_sorvane.ini'), 'utf8'), /\r\ndashboard_on_startup=1\r\n/);

  await page.click('#dashboard-switch');
  await toast('Le Dashboard restera masqué au prochain démarrage automatique.');
  await page.click('#autostart-switch');
  await toast('Démarrage automatique désactivé');
  await shows('#host-autostart', 'Désactivé');
  assert.equal(existsSync(plist), false);
  noProblems();
});

test('a key added by hand: the choice cancelled, then made', async () => {
  const folder = join(home.home, 'Documents');
  mkdirSync(folder, { recursive: true });
  await putKey(folder, 'Carol', KEY_MANUAL);
  const path = join(folder, `Carol-${KEY_MANUAL}.zanto`);

  home.macsim('answer', '--cancel');
  const cancelled = page.waitForResponse((r) => r.url().includes('/v1/gui-manual-add'));
  await page.click('#manual-add-button');
  assert.equal((await cancelled).status(), 400);
  await shows('#manual-add-button', 'Ajouter une clé');
  assert.equal(await card(KEY_MANUAL).count(), 0);
  assert.notEqual(await page.locator('#toast').textContent(), 'sélection annulée');
  // The agent's refusal of a cancelled choice is the one expected error.
  noProblems(['status of 400']);

  home.macsim('answer', '--text', path);
  await page.click('#manual-add-button');
  await toast(`ZANTO KEY ajoutée : ${path}`);
  // The list is drawn anew on every state: the card is read once it shows.
  await until('the manual card with its owner', async () =>
    (await card(KEY_MANUAL).count()) === 1 && (await card(KEY_MANUAL).locator('h3').textContent()) === 'Carol');
  noProblems();
});

test('the configuration dialog saves the address and the timings', async () => {
  await page.click('#config-button');
  assert.equal(await page.isVisible('#config-dialog'), true);
  assert.equal(await page.inputValue('#config-server'), server.origin);
  assert.equal(await text('#config-path'), join(home.stateDir, 'zanto_sorvane.ini'));
  await page.fill('#config-server', ` ${server.origin}/ `);
  await page.selectOption('#config-retry', '15');
  await page.fill('#config-startup', '5');
  // The page refreshes after saving: the state, then the log. Both waits are
  // set before the click, so a quick refresh cannot pass unseen.
  let configAnswered = false;
  const saved = page.waitForResponse((r) => (configAnswered ||= r.url().includes('/v1/gui-config')));
  const refreshed = page.waitForResponse((r) => configAnswered && r.url().includes('/v1/gui-logs'));
  await page.click('#config-save');
  await saved;
  await refreshed;
  await toast('Configuration ZANTO enregistrée.');
  assert.equal(await page.isVisible('#config-dialog'), false);
  const ini = readFileSync(join(home.stateDir, 'zanto_sorvane.ini'), 'utf8');
  for (const line of [`server_url=${server.origin}`, 'server_url_mode=manual', 'degraded_retry_seconds=15', 'startup_refresh_seconds=5'])
    assert.ok(ini.includes(`\r\n${line}\r\n`), `${line} in ${ini}`);

  // The same origin keeps the pairing; the dialog opens on what was saved.
  await page.click('#gear-button');
  assert.equal(await page.inputValue('#config-server'), server.origin);
  assert.equal(await page.inputValue('#config-retry'), '15');
  assert.equal(await page.inputValue('#config-startup'), '5');
  await page.click('#config-dialog .dialog-actions [data-close]');
  assert.equal(await page.isVisible('#config-dialog'), false);
  assert.equal(await text('#host-paired'), 'Associé');
  noProblems();
});

test('the approvals history and its purge', async () => {
  await server.setMasterCode(MASTER);
  await server.setApprovals([
    { event_uid: 'EV-71', key_uid: KEY_A, status: 'approved', mode: 'local_sorvane' },
    { event_uid: 'EV-72', key_uid: KEY_B, status: 'refused', mode: 'mobile_relay' },
  ]);
  await page.click('#approvals-button');
  await until('two rows', async () => (await page.locator('#approvals-list .appr-row').count()) === 2);
  const rows = await page.locator('#approvals-list .appr-row').allInnerTexts();
  assert.match(rows[0], new RegExp(`${KEY_A}[\\s\\S]*Sorvane local[\\s\\S]*Approuvée`));
  assert.match(rows[1], new RegExp(`${KEY_B}[\\s\\S]*Approbation mobile[\\s\\S]*Refusée`));

  await page.fill('#purge-confirm', 'PURGER APPROBATIONS');
  await page.fill('#purge-master', MASTER);
  const asked = [];
  page.once('dialog', (d) => {
    asked.push(d.message());
    d.accept();
  });
  await page.click('#purge-button');
  await shows('#approvals-list', 'Aucune approbation enregistrée pour ce poste.');
  assert.deepEqual(asked, ['Purger définitivement tout l’historique central des approbations ZANTO KEY ?']);
  assert.equal(await page.inputValue('#purge-master'), '');
  assert.deepEqual((await server.control('GET', '/approvals')).rows, []);
  const purge = (await server.requests({ action: 'approval_history_purge' })).at(-1);
  assert.deepEqual([purge.body.master_code, purge.body.confirmation_text], [MASTER, 'PURGER APPROBATIONS']);
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#approvals-dialog'), false);
  noProblems();
});

test('the log exported as the agent wrote it, byte for byte', async () => {
  const logs = async () => (await request('GET', `/v1/gui-logs?t=${token}`)).json.lines;
  const lines = await logs();
  await page.click('#log-refresh');
  await until('the last line shown', async () => (await page.locator('#log-box > div').last().innerText()) === lines.at(-1));
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#log-export')]);
  assert.equal(download.suggestedFilename(), 'ZANTO-Sorvane.log');
  const saved = readFileSync(await download.path());
  assert.deepEqual(await logs(), lines, 'the log stayed quiet');
  assert.deepEqual(saved, Buffer.from(lines.join('\r\n') + '\r\n', 'utf8'));
  // The agent's own file holds the same lines.
  const file = home.logFile().split('\n').filter((l) => l.length > 0);
  assert.deepEqual(file.slice(-lines.length), lines);
  assert.ok(lines.some((l) => l.includes(`MANUAL ZANTO KEY ADDED path="${join(home.home, 'Documents')}`)));
  noProblems();
});

test('About shows the version', async () => {
  await page.click('#credits-button');
  assert.equal(await page.isVisible('#about-dialog'), true);
  assert.equal(await text('#about-version'), 'v1.6.42');
  assert.match(await text('#about-dialog .credits-box'), /VELTRA/);
  await page.click('#about-dialog .dialog-actions [data-close]');
  assert.equal(await page.isVisible('#about-dialog'), false);
  noProblems();
});

test('a wrong or missing token shows the refusal', async () => {
  const other = await browser.newPage();
  for (const address of [`${BASE}/gui?t=${'0'.repeat(64)}`, `${BASE}/gui`, `${BASE}/gui?t=${token.slice(1)}`]) {
    const response = await other.goto(address);
    assert.equal(response.status(), 403, address);
    assert.equal(await response.text(), 'ZANTO Sorvane GUI token refused\n');
    assert.equal((await other.locator('body').innerText()).trim(), 'ZANTO Sorvane GUI token refused');
  }
  assert.deepEqual(other.problems.filter((p) => !p.includes('status of 403')), []);
  await other.close();
});

test('quit: the final message, and the agent gone', async () => {
  await page.click('#quit-button');
  await shows('body', 'ZANTO Sorvane est arrêté.');
  assert.deepEqual(await agent.exited, { code: 0, signal: null });
  await assert.rejects(request('GET', '/v1/gui-health'));
  const m = agent.messages();
  assert.ok(m.includes('SHUTDOWN REQUESTED') && m.includes('SHUTDOWN COMPLETE'));
  noProblems();
  await server.assertNoViolations();
});
