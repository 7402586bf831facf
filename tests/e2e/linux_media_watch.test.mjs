// Sticks plugged and unplugged while the dashboard of the native Linux
// flavour is open in Chromium, with the machine's real udisks2 and loop
// devices: the page shows each change within 2 s by itself. The agent is
// offline by hand and the page's degraded refresh is off, so only the media
// watch (udisks2's signals, the key folders of mounted volumes) can be what
// finds a stick. The test reads the page only.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Agent, BASE, until, buildDir } from './lib/agent.mjs';
import { readGUIToken } from './lib/dashboard.mjs';
import { launchBrowser } from './lib/browser.mjs';
import { LinuxDesk, LinuxHome, linuxDeskUnavailable, linuxAgentBinary } from './lib/linux_desk.mjs';
import { makeKeyDocument } from './lib/webkey.mjs';

const binary = linuxAgentBinary(buildDir);
const unavailable = linuxDeskUnavailable() || (existsSync(binary) ? null : `${binary} not built`);
const KEY_A = 'ZANTO-K-828201';
const KEY_B = 'ZANTO-K-828202';
const SHOWN_WITHIN_MS = 2000;

describe('the Linux media watch seen on the open page', { skip: unavailable ?? false }, () => {
  let desk;
  let home;
  let agent;
  let browser;
  let page;
  const card = (uid) => page.locator(`.key-card[aria-label$="· ${uid}"]`);
  const shownAfter = async (from, what, check) => {
    await until(what, check, 10000);
    return Date.now() - from;
  };

  before(async () => {
    desk = await LinuxDesk.start({ keyring: true, notifications: true });
    home = new LinuxHome(desk);
    mkdirSync(home.stateDir, { recursive: true, mode: 0o700 });
    writeFileSync(join(home.stateDir, 'zanto_sorvane.ini'), '[ZANTO]\r\nnetwork_enabled=0\r\ndegraded_retry_seconds=0\r\n', { mode: 0o600 });
    agent = await new Agent(home, ['-background'], { binary }).start();
    await agent.waitForLog(/^MEDIA WATCH STARTED via="udisks2 signals" /);
    browser = await launchBrowser();
    page = await browser.newPage();
    await page.goto(`${BASE}/gui?t=${readGUIToken(home)}`);
    await until('the end of the start-up refresh', async () => (await page.locator('#refresh-button').innerText()).trim() === 'Actualiser', 20000);
  });
  after(async () => {
    await browser?.close();
    await agent?.stop();
    home?.cleanup();
    await desk?.stop();
  });

  test('a stick with a key plugged in shows within 2 s, and goes within 2 s when pulled out', async (t) => {
    // The stick is made with its key, then pulled out before the watch counts.
    const key = await makeKeyDocument({ uid: KEY_A, pin: 'linux watch 8282', iterations: 200000 });
    const stick = await desk.makeStick({ label: 'KEYS' });
    writeFileSync(join(stick.mount, `Alice-${KEY_A}.zanto`), key.text, { mode: 0o600 });
    await until('the first sighting', async () => (await card(KEY_A).count()) === 1, 10000);
    await desk.unplug(stick);
    await until('the card gone', async () => (await card(KEY_A).count()) === 0, 10000);

    const plugged = Date.now();
    await desk.replug(stick, 'KEYS');
    const shown = await shownAfter(plugged, 'the card of the plugged key', async () => (await card(KEY_A).count()) === 1);
    t.diagnostic(`plug (loop device attached, then mounted) shown after ${shown} ms`);
    assert.ok(shown <= SHOWN_WITHIN_MS, `${shown} ms`);
    await until('the notification', () => home.notifications().filter((n) => n.title === 'ZANTO KEY · PIN requis' && n.body.startsWith(KEY_A)).length === 2);

    const pulled = Date.now();
    await desk.unplug(stick);
    const gone = await shownAfter(pulled, 'the card gone', async () => (await card(KEY_A).count()) === 0);
    t.diagnostic(`unplug shown after ${gone} ms`);
    assert.ok(gone <= SHOWN_WITHIN_MS, `${gone} ms`);
    await until('the removal notification', () => home.notifications().filter((n) => n.title === 'ZANTO KEY déconnectée' && n.body === KEY_A).length === 2);
    assert.deepEqual(page.problems, []);
  });

  test('a key written onto a mounted stick shows within 2 s', async (t) => {
    const key = await makeKeyDocument({ uid: KEY_B, pin: 'linux watch 8283', iterations: 200000 });
    const stick = await desk.makeStick({ label: 'SPARE' });
    await new Promise((r) => setTimeout(r, 500)); // the mount's own look is over
    const written = Date.now();
    writeFileSync(join(stick.mount, `Bruno-${KEY_B}.zanto`), key.text, { mode: 0o600 });
    const shown = await shownAfter(written, 'the card of the written key', async () => (await card(KEY_B).count()) === 1);
    t.diagnostic(`key written, shown after ${shown} ms`);
    assert.ok(shown <= SHOWN_WITHIN_MS, `${shown} ms`);
    assert.deepEqual(page.problems, []);
  });
});
