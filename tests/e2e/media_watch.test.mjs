// Sticks plugged and unplugged while the dashboard is open in Chromium, on
// the simulated Mac: the page shows each change within 2 s by itself. The
// agent is offline by hand and the page's degraded refresh is off, so no
// state report and no page timer can be what finds the stick: only the
// agent's media watch. While nothing is plugged or unplugged, no disk tool
// runs at all. The test reads the page only (a state request of its own
// would scan the media itself).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { MacHome, Agent, BASE, until as waitUntil, sleep } from './lib/agent.mjs';
import { launchBrowser } from './lib/browser.mjs';
import { readGUIToken } from './lib/dashboard.mjs';
import { makeKeyDocument } from './lib/webkey.mjs';

const KEY_A = 'ZANTO-K-818101';
const KEY_B = 'ZANTO-K-818102';
const SHOWN_WITHIN_MS = 2000;

let home;
let agent;
let browser;
let page;
let keyA;
let keyB;

const volumes = () => join(home.home, '.macsim', 'Volumes');
const card = (uid) => page.locator(`.key-card[aria-label$="· ${uid}"]`);
const diskutilRuns = () => home.calls().filter((c) => c[0] === 'diskutil').length;

// How long after `from` the page showed what `check` looks for.
async function shownAfter(from, what, check) {
  await waitUntil(what, check, 10000);
  return Date.now() - from;
}

before(async () => {
  home = new MacHome();
  home.networkOffline();
  // No degraded refresh on the page: only the events long poll can bring news.
  writeFileSync(join(home.stateDir, 'zanto_sorvane.ini'), '[ZANTO]\r\nnetwork_enabled=0\r\ndegraded_retry_seconds=0\r\n', { mode: 0o600 });
  keyA = await makeKeyDocument({ uid: KEY_A, pin: 'watch pin 8181' });
  keyB = await makeKeyDocument({ uid: KEY_B, pin: 'watch pin 8182' });
  agent = await new Agent(home, ['-background']).start();
  await agent.waitForLog(/^MEDIA WATCH STARTED via="[^"]*Volumes" /);
  browser = await launchBrowser();
  page = await browser.newPage();
  await page.goto(`${BASE}/gui?t=${readGUIToken(home)}`);
  await waitUntil('the end of the start-up refresh', async () => (await page.locator('#refresh-button').innerText()).trim() === 'Actualiser', 20000);
  assert.equal((await page.locator('#footer-watch').innerText()).trim(), 'Mode dégradé : actualisation manuelle');
});

after(async () => {
  await browser?.close();
  await agent?.stop();
  home?.cleanup();
});

test('idle: no disk tool runs while nothing is plugged or unplugged', async () => {
  const before = diskutilRuns();
  await sleep(3000);
  assert.equal(diskutilRuns(), before);
});

test('a stick plugged with a key shows on the page within 2 s, and goes within 2 s when unplugged', async (t) => {
  const files = join(home.home, 'stick-a');
  mkdirSync(files, { recursive: true });
  writeFileSync(join(files, `Alice-${KEY_A}.zanto`), keyA.text, { mode: 0o600 });
  const plugged = Date.now();
  const disk = home.macsim('plug', '--volume', 'KEYS', '--name', 'Stick A', '--files', files).trim();
  const shown = await shownAfter(plugged, 'the card of the plugged key', async () => (await card(KEY_A).count()) === 1);
  t.diagnostic(`plug shown after ${shown} ms`);
  assert.ok(shown <= SHOWN_WITHIN_MS, `${shown} ms`);
  assert.equal((await card(KEY_A).locator('h3').innerText()).trim(), 'Alice');
  await until(() => home.notifications().some((n) => n.title === 'ZANTO KEY · PIN requis' && n.body.startsWith(KEY_A)));

  const unplugged = Date.now();
  home.macsim('unplug', disk);
  const gone = await shownAfter(unplugged, 'the card gone', async () => (await card(KEY_A).count()) === 0);
  t.diagnostic(`unplug shown after ${gone} ms`);
  assert.ok(gone <= SHOWN_WITHIN_MS, `${gone} ms`);
  await until(() => home.notifications().some((n) => n.title === 'ZANTO KEY déconnectée' && n.body === KEY_A));
  assert.deepEqual(page.problems, []);
});

test('a key written into the key folder of a mounted stick shows within 2 s', async (t) => {
  home.macsim('plug', '--volume', 'SPARE', '--name', 'Stick B');
  await sleep(500); // the empty stick's own look is over
  const folder = join(volumes(), 'SPARE', '.zanto');
  mkdirSync(folder);
  await sleep(300);
  const written = Date.now();
  writeFileSync(join(folder, `Bruno-${KEY_B}.zanto`), keyB.text, { mode: 0o600 });
  const shown = await shownAfter(written, 'the card of the written key', async () => (await card(KEY_B).count()) === 1);
  t.diagnostic(`key written, shown after ${shown} ms`);
  assert.ok(shown <= SHOWN_WITHIN_MS, `${shown} ms`);

  const removed = Date.now();
  rmSync(join(folder, `Bruno-${KEY_B}.zanto`));
  const gone = await shownAfter(removed, 'the card gone', async () => (await card(KEY_B).count()) === 0);
  assert.ok(gone <= SHOWN_WITHIN_MS, `${gone} ms`);
  assert.deepEqual(page.problems, []);
});

function until(check) {
  return waitUntil('the notification', check, 10000);
}
