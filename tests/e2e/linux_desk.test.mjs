// The native Linux flavour at the desk, on real desktop services: D-Bus
// notifications read back from a recording notification service, zenity
// dialogs under Xvfb answered by typing into them, XDG autostart, the
// machine's description from its own files, and the dashboard opened in a
// Chromium application window or by xdg-open.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, readlinkSync, statSync, writeFileSync, copyFileSync } from 'node:fs';
import { hostname } from 'node:os';
import { join } from 'node:path';
import { Agent, request, until, buildDir } from './lib/agent.mjs';
import { dashboardClient, launcherOf, launcherTicket, readGUIToken } from './lib/dashboard.mjs';
import { startTicketWatcher } from './lib/launches.mjs';
import { LinuxDesk, LinuxHome, linuxDeskUnavailable, linuxAgentBinary } from './lib/linux_desk.mjs';
import { makeKeyDocument } from './lib/webkey.mjs';

const binary = linuxAgentBinary(buildDir);
const unavailable = linuxDeskUnavailable() || (existsSync(binary) ? null : `${binary} not built`);
const KEY = 'ZANTO-K-515151';
const PIN = 'desk pin 5151';
const MANUAL = 'ZANTO-K-525252';
export const shots = join(buildDir, 'screenshots');

describe('the native Linux flavour at the desk', { skip: unavailable ?? false }, () => {
  let desk;
  let home;
  let agent;
  let key;
  const { gui, ok } = dashboardClient(() => readGUIToken(home));

  before(async () => {
    desk = await LinuxDesk.start({ keyring: true, notifications: true, display: true });
    home = new LinuxHome(desk);
    home.networkOffline('https://zanto.example');
    agent = await new Agent(home, ['-background'], { binary }).start();
    key = await makeKeyDocument({ uid: KEY, pin: PIN, iterations: 200000 });
  });
  after(async () => {
    await agent?.stop();
    home?.cleanup();
    await desk?.stop();
  });

  test('the PIN dialog: cancelled, then answered by typing; the key is trusted in the keyring', async () => {
    const stick = await desk.makeStick({ label: 'DESK' });
    writeFileSync(join(stick.mount, `Alice-${KEY}.zanto`), key.text, { mode: 0o600 });
    await ok('/v1/gui-scan');

    const prompt = `Saisissez le PIN de votre ZAVORIVA - Alice · ${KEY}. Il ne sera demande qu'une seule fois sur ce poste.`;
    const cancelled = gui('/v1/gui-trust-key', { key_uid: KEY });
    const args = await desk.answerDialog({ key: 'Escape' });
    assert.deepEqual(args.slice(0, 6), ['--entry', '--hide-text', '--title=ZANTO Sorvane', `--text=${prompt}`, '--ok-label=Valider', '--cancel-label=Annuler']);
    assert.ok(!args.some((a) => a.includes(PIN)), 'no answer on the argument list');
    const refusal = await cancelled;
    assert.equal(refusal.status, 400, refusal.text);
    assert.equal(refusal.json.error, 'approbation PIN annulee');

    mkdirSync(shots, { recursive: true });
    const shot = join(shots, 'linux-pin-dialog.png');
    const trusting = ok('/v1/gui-trust-key', { key_uid: KEY });
    await desk.answerDialog({ text: PIN, shot });
    const trusted = await trusting;
    assert.equal(trusted.result.trusted, true, JSON.stringify(trusted));
    assert.ok(statSync(shot).size > 1000, 'a picture of the dialog');
    await agent.waitForLog(new RegExp(`^ZAVORIVA TRUSTED key="${KEY}" store=Secret Service$`));
    await until('the trust notification', () =>
      home.notifications().some((n) => n.title === 'ZANTO KEY prête' && n.body.startsWith(KEY)));
    assert.ok(!agent.stdout.includes(PIN) && !home.logFile().includes(PIN));
  });

  test('the file chooser adds a key by hand, and a cancelled one says so', async () => {
    const folder = join(home.home, 'Documents');
    mkdirSync(folder, { recursive: true });
    const manual = await makeKeyDocument({ uid: MANUAL, pin: 'manual pin 52', iterations: 200000 });
    const path = join(folder, `Carol-${MANUAL}.zanto`);
    writeFileSync(path, manual.text, { mode: 0o600 });

    const cancelled = gui('/v1/gui-manual-add', {});
    const args = await desk.answerDialog({ key: 'Escape' });
    assert.equal(args[0], '--file-selection');
    assert.deepEqual([(await cancelled).status, (await cancelled).json.error], [400, 'sélection annulée']);

    const adding = ok('/v1/gui-manual-add', {});
    // The location field, as a person opens it, then the path.
    await desk.answerDialog({ first: ['ctrl+l'], text: path, settleMs: 1500 });
    const added = await adding;
    assert.equal(added.path, path);
    assert.equal(added.state.keys.find((k) => k.key_uid === MANUAL).manual, true);
  });

  test('notifications carry the texts of the desk, the offline mode included', async () => {
    await ok('/v1/gui-network-mode', { enabled: true, duration_minutes: 0 });
    await ok('/v1/gui-network-mode', { enabled: false, duration_minutes: 5 });
    await until('the offline notification', () =>
      home.notifications().some((n) => n.title === 'ZANTO Sorvane' && n.body === 'Mode Hors ligne active manuellement. Les approbations distantes sont suspendues.'));
    const shown = home.notifications();
    assert.ok(shown.every((n) => n.app === 'ZANTO Sorvane' && n.timeout === -1), JSON.stringify(shown));
    assert.ok(shown.some((n) => n.title === 'ZANTO KEY · PIN requis' && n.body === `${KEY} · clé détectée mais verrouillée. Saisissez le PIN dans ZANTO Sorvane.`));
  });

  test('login autostart by the XDG rule', async () => {
    const entry = join(home.home, '.config', 'autostart', 'veltra.zanto-sorvane.desktop');
    const on = await ok('/v1/gui-autostart', { enabled: true });
    assert.deepEqual([on.enabled, on.method], [true, 'XDG autostart · moteur'], JSON.stringify(on));
    const text = readFileSync(entry, 'utf8');
    assert.match(text, /^\[Desktop Entry\]\nType=Application\nName=ZANTO Sorvane\n/);
    assert.ok(text.includes(`\nExec=${binary} --autostart\n`), text);
    assert.equal(statSync(entry).mode & 0o777, 0o600);
    const s = (await gui('/v1/gui-state')).json;
    assert.deepEqual(s.autostart, { enabled: true, method: 'XDG autostart' });
    const off = await ok('/v1/gui-autostart', { enabled: false });
    assert.deepEqual([off.enabled, off.method], [false, 'XDG autostart']);
    assert.equal(existsSync(entry), false);
  });

  test('an autostart entry for a program whose path holds "%" is valid, and GLib starts that program from it', async () => {
    const copy = join(home.home, '100% ZANTO', 'zanto_sorvane-linux');
    mkdirSync(join(home.home, '100% ZANTO'));
    copyFileSync(binary, copy);
    chmodSync(copy, 0o755);
    await agent.stop();
    agent = await new Agent(home, ['-background'], { binary: copy }).start();
    const entry = join(home.home, '.config', 'autostart', 'veltra.zanto-sorvane.desktop');
    const on = await ok('/v1/gui-autostart', { enabled: true });
    assert.deepEqual([on.enabled, on.method], [true, 'XDG autostart · moteur'], JSON.stringify(on));
    const valid = spawnSync('desktop-file-validate', [entry], { encoding: 'utf8' });
    assert.deepEqual([valid.status, valid.stdout + valid.stderr], [0, ''], readFileSync(entry, 'utf8'));
    await agent.stop();

    // As the desktop does at login.
    const launched = spawnSync('gio', ['launch', entry], { env: home.env, encoding: 'utf8', timeout: 15000 });
    assert.equal(launched.status, 0, `${launched.stderr}\n${readFileSync(entry, 'utf8')}`);
    const started = await until('the program named by the entry', () => {
      for (const pid of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
        try {
          if (readlinkSync(`/proc/${pid}/exe`) === copy) return Number(pid);
        } catch {}
      }
      return 0;
    }, 10000);
    try {
      const args = readFileSync(`/proc/${started}/cmdline`, 'utf8').split('\0').slice(0, -1);
      assert.deepEqual(args, [copy, '--autostart']);
      await until('its health route', async () => (await request('GET', '/v1/gui-health').catch(() => ({}))).status === 200, 10000);
    } finally {
      process.kill(started, 'SIGTERM');
      await until('it to end', () => !existsSync(`/proc/${started}`) || /^Z/.test(readFileSync(`/proc/${started}/stat`, 'utf8').split(') ')[1] ?? ''), 10000);
      agent = await new Agent(home, ['-background'], { binary }).start();
    }
    await ok('/v1/gui-autostart', { enabled: false });
  });

  test('the machine as its own files describe it', async () => {
    const s = (await gui('/v1/gui-state')).json;
    const hw = s.hardware;
    assert.equal(s.os, 'linux');
    assert.deepEqual([hw.platform, hw.platform_label, hw.device_class, hw.arch], ['linux', 'Linux', 'Ordinateur', 'amd64']);
    const release = readFileSync('/etc/os-release', 'utf8').match(/^PRETTY_NAME="?([^"\n]*)"?$/m);
    if (release) assert.equal(hw.os_version, release[1]);
    const cpu = readFileSync('/proc/cpuinfo', 'utf8').match(/^model name\s*:\s*(.*)$/m);
    if (cpu) assert.equal(hw.cpu, cpu[1].replace(/\s+/g, ' ').trim());
    assert.equal(hw.hostname, hostname());
    const id = existsSync('/etc/machine-id') ? readFileSync('/etc/machine-id', 'utf8').trim() : '';
    if (id) {
      const fp = createHash('sha256').update(`zanto-sorvane-hwfp-v1-linux|${id.toLowerCase()}`).digest('hex');
      assert.equal(hw.hardware_fingerprint, fp);
    }
    assert.ok(!JSON.stringify(s).includes('macOS') && !JSON.stringify(s).includes('darwin'));
  });

  test('a second launch opens the dashboard through a launcher file, in a Chromium-family window, else with xdg-open; a watcher of argument lists redeems nothing', async () => {
    const watcher = await startTicketWatcher();
    const ends = [];
    // A stand-in program that keeps its arguments on show (as a browser
    // does) until the test ends it, or its folder is gone with a test that
    // ended badly; they are written aside first, then renamed, so the file
    // shows whole or not at all.
    const fake = (dir, name) => {
      mkdirSync(dir, { recursive: true });
      const out = join(dir, `${name}.args`);
      ends.push(`${out}.end`);
      writeFileSync(join(dir, name), `#!/bin/sh\nprintf '%s\\n' "$@" > '${out}.part' && /bin/mv '${out}.part' '${out}'\nwhile [ ! -e '${out}.end' ] && [ -d '${dir}' ]; do /bin/sleep 0.05; done\n`);
      chmodSync(join(dir, name), 0o755);
      return out;
    };
    try {
      const withBrowser = join(home.home, 'bin-browser');
      const browserArgs = fake(withBrowser, 'chromium');
      const second = spawnSync(binary, [], { env: { ...home.env, PATH: `${withBrowser}:${process.env.PATH}` }, encoding: 'utf8', timeout: 15000 });
      assert.equal(second.status, 0, second.stderr);
      await until('the browser started', () => existsSync(browserArgs));
      const browserLine = readFileSync(browserArgs, 'utf8').trim().split('\n');
      assert.equal(browserLine[1], '--no-first-run');

      const plain = join(home.home, 'bin-plain');
      const openerArgs = fake(plain, 'xdg-open');
      const third = spawnSync(binary, [], { env: { ...home.env, PATH: plain }, encoding: 'utf8', timeout: 15000 });
      assert.equal(third.status, 0, third.stderr);
      await until('xdg-open started', () => existsSync(openerArgs));
      const opened = readFileSync(openerArgs, 'utf8').trim().split('\n');
      assert.equal(opened.length, 1, 'one address for xdg-open');

      // Argument lists are open to every local user: what they show opens
      // nothing, and the launcher they name is this user's to read.
      const found = await until('the watcher reading both', () => {
        // The watcher sees every process of the machine, other tests' too:
        // this test's stand-ins name its home. Their shells fork for each
        // sleep, and a child shows its parent's arguments until it runs its
        // own program: one finding per argument list.
        const byArgs = new Map();
        for (const x of watcher.findings())
          if (x.args.some((a) => a.includes(home.home) && /open-dashboard|127\.0\.0\.1:47960/.test(a)))
            byArgs.set(JSON.stringify(x.args), x);
        const f = [...byArgs.values()];
        return f.length === 2 && f;
      }).catch((e) => assert.fail(`${e.message}: ${JSON.stringify(watcher.findings())}`));
      for (const f of found) {
        assert.deepEqual(f.redeemed, [], JSON.stringify(f));
        if (watcher.uid !== 0) assert.ok(f.files.length === 1 && f.files[0].read !== 'ok', JSON.stringify(f));
      }
      const token = readGUIToken(home);
      assert.match(browserLine[0], /^--app=file:\/\//);
      for (const address of [browserLine[0].slice('--app='.length), opened[0]]) {
        const path = launcherOf(home, address);
        const ticket = launcherTicket(path);
        assert.notEqual(ticket, token);
        assert.equal((await request('GET', `/gui?t=${ticket}`)).status, 200);
        assert.equal((await request('GET', `/gui?t=${ticket}`)).status, 403, 'a ticket opens the page once');
        assert.equal(existsSync(path), false, 'the launcher goes with its ticket');
      }
    } finally {
      for (const end of ends) writeFileSync(end, '');
      await watcher.stop();
    }
  });
});
