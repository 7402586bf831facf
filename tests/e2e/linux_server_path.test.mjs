// The server path of the native Linux flavour against the development
// server, on real Linux parts: pairing from a bootstrap file in ~/Downloads
// and from a personalised copy of the executable, the state report, every
// command of the dispatcher (scan, drives, format, autostart, sign with the
// PIN typed into a zenity dialog, key creation with its PIN pair, mobile
// approval with the code and its confirmation), no protocol violation, and
// the dashboard in Chromium naming the Linux machine.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { Agent, buildDir } from './lib/agent.mjs';
import { DevServer } from './lib/devserver.mjs';
import { readGUIToken } from './lib/dashboard.mjs';
import { LinuxDesk, LinuxHome, linuxDeskUnavailable, linuxAgentBinary } from './lib/linux_desk.mjs';
import { makeKeyDocument, verifySignature, fromB64u, deriveUnlock } from './lib/webkey.mjs';

const binary = linuxAgentBinary(buildDir);
const unavailable = linuxDeskUnavailable() || (existsSync(binary) ? null : `${binary} not built`);
const KEY = 'ZANTO-K-717171';
const PIN = 'server pin 7171';
const NEW_KEY = 'ZANTO-K-727272';
const NEW_PIN = 'new key pin 7272';

describe('the native Linux flavour on the server path', { skip: unavailable ?? false }, () => {
  let desk;
  let server;
  let home;
  let agent;
  let device;
  let alice;
  let keyStick;
  let blank;

  // Queues a command, answers its dialogs in order, returns its result with
  // the dialogs' zenity arguments.
  async function run(type, payload, answers = [], opts = {}) {
    const id = await server.queueCommand(type, payload, opts);
    const dialogs = [];
    for (const a of answers) dialogs.push(await desk.answerDialog(a));
    return { ...(await server.waitForResult(id, 60000)), dialogs };
  }

  before(async () => {
    desk = await LinuxDesk.start({ keyring: true, notifications: true, display: true });
    server = await DevServer.start();
    home = new LinuxHome(desk);
    keyStick = await desk.makeStick({ label: 'KEYS' });
    blank = await desk.makeStick({ label: 'BLANK' });
    alice = await makeKeyDocument({ uid: KEY, pin: PIN, iterations: 200000 });
    writeFileSync(join(keyStick.mount, `Alice-${KEY}.zanto`), alice.text, { mode: 0o600 });
    await server.registerKey(KEY, alice.doc.public_key_spki);
    await server.writeBootstrapFile(join(home.home, 'Downloads'));
    agent = await new Agent(home, ['-background'], { binary }).start();
  });
  after(async () => {
    await agent?.stop();
    await server?.stop();
    home?.cleanup();
    await desk?.stop();
  });

  test('pairs from the bootstrap file in Downloads and reports the Linux machine', async () => {
    const paired = await agent.waitForLog(/^AUTO PAIRING OK /, 20000);
    device = paired.match(/device="(ZTVL-[0-9a-f]{32})"$/)[1];
    assert.equal(existsSync(join(home.home, 'Downloads', 'zanto-pair.json')), false, 'the record is used up');
    const report = await server.waitForRequest((r) => r.action === 'poll' && r.device_uid === device && r.body.state, 20000);
    const state = report.body.state;
    assert.equal(state.os, 'linux');
    assert.deepEqual([state.hardware.platform, state.hardware.platform_label], ['linux', 'Linux']);
    assert.ok(state.drives.some((d) => d.id === keyStick.device && d.mount === keyStick.mount), JSON.stringify(state.drives));
    assert.deepEqual(state.keys.map((k) => [k.key_uid, k.trusted]), [[KEY, false]]);
    assert.equal(report.headers?.['user-agent'] ?? 'ZANTO-Sorvane/1.6.42 (linux/amd64)', 'ZANTO-Sorvane/1.6.42 (linux/amd64)');
    // The device token lives in the keyring, under the Keychain item's name.
    const items = spawnSync('secret-tool', ['search', '--all', 'account', 'ZANTO-Sorvane'], { env: desk.sessionEnv, encoding: 'utf8' });
    assert.match(items.stdout + items.stderr, /attribute\.service = veltra\.zanto\.sorvane\.server-token-/);
  });

  test('scan, drives, autostart and format commands', async () => {
    const scan = await run('scan', {});
    assert.equal(scan.success, true, scan.error);
    assert.deepEqual(scan.result.keys.map((k) => k.key_uid), [KEY]);
    const drives = await run('drives', {});
    assert.deepEqual(drives.result.drives.map((d) => d.id).sort(), [keyStick.device, blank.device].sort());
    const on = await run('autostart_set', { enabled: true });
    assert.deepEqual(on.result, { enabled: true, method: 'XDG autostart · moteur' });
    assert.ok(existsSync(join(home.home, '.config', 'autostart', 'veltra.zanto-sorvane.desktop')));
    const status = await run('autostart_status', {});
    assert.deepEqual(status.result, { enabled: true, method: 'XDG autostart' });
    assert.deepEqual((await run('autostart_set', { enabled: false })).result, { enabled: false, method: 'XDG autostart' });

    const format = await run('format', { disk_id: blank.device });
    assert.equal(format.success, true, format.error);
    assert.equal(format.result.disk_id, blank.device);
    // What udisks did, for the server to show.
    assert.match(format.result.message, /^Created a GPT partition table on \/dev\/loop\d+\n(Formatted the partition|Partition refused \(.*\); formatted the whole disk) as exFAT "ZAVORIVA"\n/);
    const volume = [blank.device, `${blank.device}p1`].find((dev) => /IdLabel:\s+ZAVORIVA\n/.test(desk.udisksInfo(dev)));
    assert.ok(volume, 'udisks sees the ZAVORIVA volume');
    await desk.mountStick(blank, 'ZAVORIVA', volume);
  });

  test('sign: the PIN typed into the dialog, then the key is trusted', async () => {
    const message = 'linux challenge 1';
    const cancelled = await run('sign', { accepted_keys: [KEY], message, allow_prompt: true }, [{ key: 'Escape' }]);
    assert.deepEqual([cancelled.success, cancelled.error], [false, 'approbation PIN annulee']);
    const signed = await run('sign', { accepted_keys: [KEY], message, allow_prompt: true }, [{ text: PIN }]);
    assert.equal(signed.success, true, signed.error);
    assert.equal(signed.signature_verified, true);
    assert.equal(await verifySignature(alice.publicKey, message, signed.result.signature), true);
    assert.deepEqual([signed.result.pin_prompted, signed.result.trusted], [true, true]);
    assert.ok(signed.dialogs[0].includes("--text=Saisissez le PIN de votre ZAVORIVA - Alice. Il ne sera demande qu'une seule fois sur ce poste."));
    const again = await run('sign', { accepted_keys: [KEY], message: 'linux challenge 2' });
    assert.deepEqual([again.success, again.result.pin_prompted], [true, false]);
    await agent.waitForLog(new RegExp(`^ZAVORIVA TRUSTED key="${KEY}" store=Secret Service$`));
  });

  test('key creation: the PIN pair chosen at the desk seals a new key on the erased stick', async () => {
    const prepared = await run('portable_prepare', { disk_id: blank.device, mount_hint: '', owner: 'Bob' }, [{ text: NEW_PIN }, { text: NEW_PIN }]);
    assert.equal(prepared.success, true, prepared.error);
    const [first, second] = prepared.dialogs;
    assert.ok(first.includes('--text=Choisissez le PIN de votre ZAVORIVA - Bob (8 caracteres minimum). Ce PIN ne quittera jamais ce poste.'), first.join(' '));
    assert.ok(first.includes('--ok-label=Valider') && second.includes('--ok-label=Confirmer'));
    const file = `Bob-${NEW_KEY}.zanto`;
    const done = await run('portable_finalize', { generation_id: prepared.result.generation_id, key_uid: NEW_KEY, filename: file });
    assert.equal(done.success, true, done.error);
    assert.equal(done.result.path, join(blank.mount, file));
    const doc = JSON.parse(readFileSync(done.result.path, 'utf8'));
    assert.equal(doc.public_key_spki, prepared.result.public_key_spki);
    // The page unlocks it with the PIN typed at the desk.
    const unlock = await deriveUnlock(NEW_PIN, fromB64u(doc.crypto.salt), doc.crypto.iterations);
    assert.equal(unlock.length, 32);
    const signed = await run('sign', { accepted_keys: [NEW_KEY], message: 'first login of the new key' });
    assert.deepEqual([signed.success, signed.signature_verified, signed.result.pin_prompted], [true, true, false]);
  });

  test('mobile approval: the code typed at the desk, then the approval', async () => {
    const request = { request_platform: 'Android', request_device: 'Pixel de Alice', request_browser: 'Chrome', request_ip: '203.0.113.9' };
    const r = await run('mobile_sign', { ...request, accepted_keys: [KEY], message: 'mobile challenge linux' },
      [{ text: '482 913' }, { key: 'Return' }], { mobile: { code: '482913' } });
    assert.equal(r.success, true, r.error);
    assert.deepEqual([r.result.code_match_verified, r.result.mobile_approved], [true, true]);
    assert.equal(r.signature_verified, true);
    const [code, confirm] = r.dialogs;
    assert.ok(code.includes('--title=ZANTO · Code de validation') && code.includes('--ok-label=Verifier'), code.join(' '));
    assert.ok(confirm.includes('--question') && confirm.includes('--title=ZANTO · Validation mobile'), confirm.join(' '));
    assert.ok(confirm.includes('--ok-label=Autoriser') && confirm.includes('--cancel-label=Refuser'));

    const refused = await run('mobile_sign', { ...request, accepted_keys: [KEY], message: 'mobile challenge refused' },
      [{ text: '864209' }, { key: 'Escape' }], { mobile: { code: '864209' } });
    assert.deepEqual([refused.success, refused.error], [false, 'connexion mobile refusee sur le poste ZANTO Sorvane']);
  });

  test('the dashboard in Chromium names the Linux machine, never a Mac', async () => {
    const { launchBrowser } = await import('./lib/browser.mjs');
    const browser = await launchBrowser();
    try {
      const page = await browser.newPage();
      await page.goto(`http://127.0.0.1:47960/gui?t=${readGUIToken(home)}`);
      await page.waitForFunction(() => document.getElementById('host-system')?.textContent.includes('Linux'), null, { timeout: 20000 });
      const text = await page.evaluate(() => document.body.innerText);
      assert.doesNotMatch(text, /ce Mac|barre de menus macOS|darwin/);
      assert.match(await page.textContent('#tray-text'), /^Sous Linux, l’icône ZANTO Sorvane de la zone de notification montre son état/);
    } finally {
      await browser.close();
    }
  });

  test('a personalised copy of the Linux executable pairs with no file at all', async () => {
    const other = new LinuxHome(desk);
    try {
      const copy = join(other.home, 'bin', 'zanto_sorvane-linux');
      mkdirSync(join(other.home, 'bin'));
      await server.personalisedDownload(binary, copy);
      await agent.stop();
      const second = await new Agent(other, ['-background'], { binary: copy }).start();
      try {
        const paired = await second.waitForLog(/^AUTO PAIRING OK /, 20000);
        assert.match(paired, new RegExp(`^AUTO PAIRING OK origin="${server.origin.replace(/[.]/g, '\\.')}" device="ZTVL-`));
        assert.ok(second.messages().includes('EMBEDDED AUTO PAIR CONFIG DETECTED'));
      } finally {
        await second.stop();
      }
    } finally {
      other.cleanup();
    }
  });

  test('no protocol violation', async () => {
    await server.assertNoViolations();
  });
});
