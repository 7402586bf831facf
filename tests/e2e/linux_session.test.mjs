// The native Linux flavour as a user lives with it, on a real desktop
// session of a normal user (lib/linux_session.mjs): installed in ~/.local,
// started from the session, paired with the code dunst shows, a stick the
// user set up with udisksctl erased and written, a key trusted with its PIN
// typed into zenity, a signature; the tray icon in xfce4-panel and its
// menu; "Ouvrir le journal"; a reinstall while it runs; a logout, which
// ends it, and a new login, where openbox's XDG autostart starts it again
// and it pairs itself from a French desktop's downloads folder.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readlinkSync, statSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { request, until, buildDir } from './lib/agent.mjs';
import { DevServer } from './lib/devserver.mjs';
import { dashboardClient, launcherOf, launcherTicket } from './lib/dashboard.mjs';
import { keyJourney, trustRecord } from './lib/journeys.mjs';
import { linuxDeskUnavailable, linuxAgentBinary, run } from './lib/linux_desk.mjs';
import { LinuxSession, linuxSessionUnavailable } from './lib/linux_session.mjs';
import { makeKeyDocument, verifySignature } from './lib/webkey.mjs';

const binary = linuxAgentBinary(buildDir);
const unavailable = linuxDeskUnavailable() || linuxSessionUnavailable() || (existsSync(binary) ? null : `${binary} not built`);
const APP = 'https://app.example';
const KEY = 'ZANTO-K-838383';
const PIN = 'session pin 8383';
const LOCKED = 'ZANTO-K-848484';
const shots = join(buildDir, 'screenshots');

// The tray icon's place on the screen: the pixels of its green Z in the
// panel along the top.
function trayIconAt(session) {
  const file = join(session.desk.dir, 'panel.rgb');
  session.screenshot(`rgb:${file}`, '1600x48+0+0');
  const px = readFileSync(file);
  let xs = 0, ys = 0, n = 0;
  for (let i = 0; i + 2 < px.length; i += 3) {
    const [r, g, b] = [px[i], px[i + 1], px[i + 2]];
    if (g > 170 && r < 120 && b < 160 && g - r > 80) {
      const at = i / 3;
      xs += at % 1600;
      ys += Math.floor(at / 1600);
      n += 1;
    }
  }
  return n > 10 ? { x: Math.round(xs / n), y: Math.round(ys / n) } : null;
}

describe('a normal user\'s desktop session', { skip: unavailable ?? false }, () => {
  let session;
  let server;
  let installed;
  let agentPid;
  let stick;
  let pageToken;
  const home = {}; // what the shared journey reads of the desk
  const { gui, ok, stateWhen } = dashboardClient(() => readFileSync(join(session.home, '.config', 'ZANTO', 'Sorvane', 'gui_token'), 'utf8').trim());
  const x = (args) => run('xdotool', args, { env: { ...process.env, DISPLAY: session.display } });
  const browserCalls = () => {
    const f = join(session.home, 'browser.args');
    return existsSync(f) ? readFileSync(f, 'utf8').trim().split('\n') : [];
  };

  before(async () => {
    session = await LinuxSession.start();
    server = await DevServer.start();
    home.notifications = () => session.notifications();
    // The dashboard's window: a browser of the user's that notes its address.
    session.writeAsUser(join(session.home, 'bin', 'microsoft-edge'), `#!/bin/sh\nprintf '%s\\n' "$1" >> "$HOME/browser.args"\n`, 0o755);
    // Installed as make install-linux installs it, and started from the desktop.
    installed = join(session.home, '.local', 'bin', 'zanto_sorvane-linux');
    session.asUser('install', ['-m', '0755', binary, installed]);
    // Offline by hand until the tray turns it on: the page's pairing is the
    // browser's own meanwhile. The server's address is where it goes back to.
    session.writeAsUser(join(session.home, '.config', 'ZANTO', 'Sorvane', 'zanto_sorvane.ini'),
      `[ZANTO]\r\nserver_url=${server.origin}\r\nnetwork_enabled=0\r\n`, 0o600);
    await session.logIn();
    session.startInSession(installed, [], 'agent-1');
    await session.waitForLog(/^GUI READY /, 15000);
    agentPid = session.processesRunning(installed)[0];
    assert.ok(agentPid, 'the agent runs as the user');
  });
  after(async () => {
    await server?.stop();
    session?.stopSync();
  });

  test('the key journey on a stick the user set up, paired with the code dunst shows', async () => {
    const platform = {
      storeLabel: 'Secret Service',
      // udisks hints such a loop device "system"; it is the user's own.
      plugStick: async () => {
        const s = await session.userStick({ label: 'KEYS' });
        assert.match(session.desk.udisksInfo(s.device), /HintSystem:\s+true\n/);
        return { ...s, id: s.device, name: basename(s.device), raw: s };
      },
      mountAfterErase: async (s, drive) => {
        if (drive.mount) return drive.mount;
        const volume = [s.id, `${s.id}p1`].find((dev) => /IdType:\s+exfat\n/.test(session.desk.udisksInfo(dev)));
        assert.ok(volume, 'udisks sees an exFAT volume');
        return session.mountAsUser(s.raw, volume, 'ZAVORIVA');
      },
      unplug: (s) => session.desk.unplug(s.raw),
      storedSecret: (service, account) => session.inSession('secret-tool', ['lookup', 'service', service, 'account', account], { allowFail: true }).stdout,
    };
    const agent = { waitForLog: (pattern, ms) => session.waitForLog(pattern, ms) };
    ({ token: pageToken } = await keyJourney({ home, agent, platform, origin: APP }));
    const shown = session.notifications();
    assert.ok(shown.some((n) => n.app === 'ZANTO Sorvane' && n.body.startsWith(`Code d'appairage pour ${APP} : `)), JSON.stringify(shown));
    // The dashboard opened at the start, through a launcher file.
    assert.match(browserCalls()[0], /^--app=file:\/\/.*\/open-dashboard-[0-9a-f]{16}\.html$/);
  });

  test('the PIN typed into zenity trusts a key; the keyring item has a readable label; dunst shows it', async () => {
    stick = await session.userStick({ label: 'DESK' });
    session.key = await makeKeyDocument({ uid: KEY, pin: PIN, iterations: 200000 });
    writeFileSync(join(stick.mount, `Alice-${KEY}.zanto`), session.key.text);
    await ok('/v1/gui-scan');
    const trusting = ok('/v1/gui-trust-key', { key_uid: KEY });
    const args = await session.desk.answerDialog({ text: PIN });
    assert.equal(args[0], '--entry');
    assert.equal((await trusting).result.trusted, true);
    await until('the trust notification', () => session.notifications().some((n) => n.title === 'ZANTO KEY prête' && n.body.startsWith(KEY)));
    const item = session.inSession('secret-tool', ['search', '--all', 'service', `veltra.zanto.sorvane.${trustRecord(APP, KEY)}`], { allowFail: true });
    // The dashboard trusts for the paired origin.
    const label = (item.stdout + item.stderr).match(/^label = (.*)$/m)?.[1];
    assert.equal(label, `ZANTO Sorvane — confiance ${KEY} pour ${APP}`, item.stdout + item.stderr);
    assert.match(item.stdout + item.stderr, /attribute\.account = ZANTO-Sorvane/);

    const message = `login-challenge:${'d'.repeat(40)}`;
    const signed = await request('POST', '/v1/sign', { origin: APP, token: pageToken, body: { accepted_keys: [KEY], message } });
    assert.equal(signed.status, 200, signed.text);
    assert.equal(await verifySignature(session.key.publicKey, message, signed.json.signature), true);
  });

  test('"Ouvrir le journal" says when no application opens it, and opens it with the desktop\'s own', async () => {
    // An openbox desktop with no application for text files: xdg-open gives up.
    const refused = await gui('/v1/gui-open-log', {});
    assert.equal(refused.status, 500, refused.text);
    assert.match(refused.json.error, /^ouverture impossible de .*\/zanto_sorvane\.log : xdg-open a échoué \(exit status \d\)$/);
    // The user's own choice of application, as the desktop records it.
    session.writeAsUser(join(session.home, 'bin', 'reader'), '#!/bin/sh\nprintf \'%s\\n\' "$1" > "$HOME/reader.args"\n', 0o755);
    session.writeAsUser(join(session.home, '.local', 'share', 'applications', 'reader.desktop'),
      `[Desktop Entry]\nType=Application\nName=Reader\nExec=${join(session.home, 'bin', 'reader')} %f\nMimeType=text/plain;\n`);
    session.writeAsUser(join(session.home, '.config', 'mimeapps.list'), '[Default Applications]\ntext/plain=reader.desktop\n');
    const opened = await ok('/v1/gui-open-log', {});
    await until('the reader started', () => existsSync(join(session.home, 'reader.args')));
    assert.equal(readFileSync(join(session.home, 'reader.args'), 'utf8').trim(), opened.path);
  });

  test('a reinstall while it runs: the autostart entry still names the installed program', async () => {
    session.asUser('install', ['-m', '0755', binary, installed]);
    assert.equal(readlinkSync(`/proc/${agentPid}/exe`), `${installed} (deleted)`, 'the running program\'s file was replaced');
    const on = await ok('/v1/gui-autostart', { enabled: true });
    assert.deepEqual([on.enabled, on.method], [true, 'XDG autostart · moteur']);
    const entry = join(session.home, '.config', 'autostart', 'veltra.zanto-sorvane.desktop');
    const text = readFileSync(entry, 'utf8');
    assert.ok(text.includes(`\nExec=${installed} --autostart\n`), text);
    const valid = run('desktop-file-validate', [entry], { allowFail: true });
    assert.equal(valid.status, 0, valid.stdout + valid.stderr);
  });

  test('the tray icon in xfce4-panel: the state in its tooltip and icon, its menu and its click', async () => {
    const items = session.watcher();
    assert.equal(items.length, 1, JSON.stringify(items));
    const name = items[0].split('/')[0];
    const prop = (iface, p, what) => session.inSession('gdbus', ['call', '--session', '--dest', name, '--object-path', p,
      '--method', 'org.freedesktop.DBus.Properties.Get', iface, what]).stdout;
    const tooltip = () => prop('org.kde.StatusNotifierItem', '/StatusNotifierItem', 'ToolTip');
    const status = () => prop('org.kde.StatusNotifierItem', '/StatusNotifierItem', 'Status');
    await until('the trusted key in the tooltip', () => tooltip().includes(`'ZANTO · HORS LIGNE (MANUEL)', 'Clé ZANTO — Alice — ${KEY}'`), 10000);
    assert.match(status(), /'Active'/);

    // A second key, still locked: a PIN is wanted.
    const locked = await makeKeyDocument({ uid: LOCKED, pin: PIN, iterations: 200000 });
    writeFileSync(join(stick.mount, `Bob-${LOCKED}.zanto`), locked.text);
    await ok('/v1/gui-scan');
    await until('a PIN wanted in the tooltip', () => tooltip().includes('· 1 PIN requis'), 10000);
    assert.match(tooltip(), /'ZANTO · HORS LIGNE \(MANUEL\)', '2 ZANTO KEY · 2 utilisateurs · 1 valide · 1 PIN requis'/);
    assert.match(status(), /NeedsAttention/);

    // As a person uses it: the icon found on the panel, its menu opened with
    // the right button and an entry chosen with the keys.
    mkdirSync(shots, { recursive: true });
    session.screenshot(join(shots, 'linux-tray-panel.png'), '1600x40+0+0');
    const icon = await until('the icon drawn on the panel', () => trayIconAt(session), 10000);
    const windows = () => run('xdotool', ['search', '--onlyvisible', '--name', '.*'], { env: { ...process.env, DISPLAY: session.display }, allowFail: true })
      .stdout.split('\n').filter(Boolean).length;
    const choose = async (keys, shot = '') => {
      const shown = windows();
      x(['mousemove', String(icon.x), String(icon.y), 'click', '3']);
      await until('the menu on the screen', () => windows() > shown, 10000);
      await new Promise((r) => setTimeout(r, 300)); // drawn, not only mapped
      if (shot) session.screenshot(shot, `440x300+${Math.max(0, icon.x - 420)}+0`);
      for (const k of keys) {
        x(['key', k]);
        await new Promise((r) => setTimeout(r, 250));
      }
      await until('the menu gone', () => windows() <= shown, 10000);
    };
    // "Ouvrir le tableau de bord", then "Repasser En ligne".
    await choose(['Down', 'Down', 'Return'], join(shots, 'linux-tray-menu.png'));
    await session.waitForLog(/^LINUX TRAY MENU item="Repasser En ligne"$/);
    await session.waitForLog(/^NETWORK MODE ONLINE ENABLED$/);
    // Online, the server answers and this machine is not yet its device.
    await until('online in the tooltip', () => tooltip().includes("'ZANTO · JOIGNABLE · NON ASSOCIÉ'"), 15000);
    // "Passer Hors ligne", "Pendant 15 minutes".
    await choose(['Down', 'Down', 'Right', 'Return'], join(shots, 'linux-tray-menu-online.png'));
    await session.waitForLog(/^LINUX TRAY MENU item="Pendant 15 minutes"$/);
    const s = await stateWhen((st) => st.network_enabled === false, 'offline by the tray');
    assert.ok(s.network_remaining_seconds > 14 * 60 && s.network_remaining_seconds <= 15 * 60, String(s.network_remaining_seconds));
    await until('offline in the tooltip', () => tooltip().includes("'ZANTO · HORS LIGNE (MANUEL)'"), 10000);

    // A click on the icon opens the dashboard.
    const opened = browserCalls().length;
    x(['mousemove', String(icon.x), String(icon.y), 'click', '1']);
    await until('the dashboard opened from the tray', () => browserCalls().length > opened, 10000);
    const address = browserCalls().at(-1).slice('--app='.length);
    const ticket = launcherTicket(launcherOf({ stateDir: join(session.home, '.config', 'ZANTO', 'Sorvane') }, address));
    assert.equal((await request('GET', `/gui?t=${ticket}`)).status, 200);

    assert.ok(statSync(join(shots, 'linux-tray-menu.png')).size > 1000);
  });

  test('a logout ends the agent with its session; at the next login autostart starts it and it pairs from the French downloads folder', async () => {
    await ok('/v1/gui-network-mode', { enabled: true, duration_minutes: 0 });
    const before = session.messages().length;
    await session.logOut();
    await until('the agent to end with its session', () => !session.processesRunning(installed).includes(agentPid), 15000);
    await session.waitForLog(/^DESKTOP SESSION ENDED session D-Bus closed peer_vanished=true /, 1000, before);
    await session.waitForLog(/^SHUTDOWN COMPLETE$/, 1000, before);
    session.endLeftovers();

    // A French desktop saves downloads in ~/Téléchargements.
    const downloads = join(session.home, 'Téléchargements');
    session.writeAsUser(join(session.home, '.config', 'user-dirs.dirs'), 'XDG_DESKTOP_DIR="$HOME/Bureau"\nXDG_DOWNLOAD_DIR="$HOME/Téléchargements"\n');
    session.asUser('mkdir', ['-p', downloads, join(session.home, 'Bureau')]);
    const record = await server.bootstrapRecord();
    session.writeAsUser(join(downloads, 'zanto-pair.json'), record.fileText, 0o600);

    const seen = session.messages().length;
    await session.logIn();
    await session.waitForLog(/^DASHBOARD STARTUP visible=false autostart=true$/, 20000, seen);
    const [pid] = session.processesRunning(installed);
    assert.ok(pid && pid !== agentPid, 'a new agent');
    assert.deepEqual(readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean), [installed, '--autostart']);
    await session.waitForLog(/^AUTO PAIRING OK origin=/, 30000, seen);
    assert.equal(existsSync(join(downloads, 'zanto-pair.json')), false, 'the record is used up');

    // The new session's services: its keyring keeps the device token, its
    // dunst shows what the agent says, its panel the tray.
    const device = session.messages().slice(seen).find((m) => m.startsWith('AUTO PAIRING OK ')).match(/device="([^"]+)"/)[1];
    await server.waitForRequest((r) => r.action === 'poll' && r.device_uid === device, 20000);
    const items = session.inSession('secret-tool', ['search', '--all', 'account', 'ZANTO-Sorvane'], { allowFail: true });
    assert.ok((items.stdout + items.stderr).includes(`label = ZANTO Sorvane — jeton de l'appareil ${device} pour ${server.origin}`), items.stdout + items.stderr);
    await request('GET', '/v1/status', { origin: 'https://other.example' });
    await until('the code in the new dunst', () => session.notifications().some((n) => n.body.startsWith("Code d'appairage pour https://other.example : ")));
    await until('the tray in the new panel', () => (session.watcher() ?? []).length === 1, 15000);
  });
});
