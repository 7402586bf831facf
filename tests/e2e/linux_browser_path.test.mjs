// The native Linux flavour on real Linux parts: sticks are loop devices that
// a real udisks2 lists and erases, secrets go to a real gnome-keyring, the
// desk code comes as a D-Bus notification. Then the faults: a stick pulled
// out in the middle of a write, udisks gone, the keyring gone or locked, a
// stick that vanishes between the listing and the erase.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, readFileSync, statSync, existsSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { Agent, request, sleep, until, buildDir } from './lib/agent.mjs';
import { LinuxDesk, LinuxHome, linuxDeskUnavailable, linuxAgentBinary, fuseDaemonOf } from './lib/linux_desk.mjs';
import { keyJourney } from './lib/journeys.mjs';
import { makeKeyDocument, b64u } from './lib/webkey.mjs';

const APP = 'https://app.example';
const binary = linuxAgentBinary(buildDir);
const unavailable = linuxDeskUnavailable() || (existsSync(binary) ? null : `${binary} not built`);

describe('the native Linux flavour on real Linux parts', { skip: unavailable ?? false }, () => {
  let desk;
  let home;
  let agent;
  let token; // the page's, once the journey has paired it
  const api = (path, body) => request('POST', path, { origin: APP, token, body });

  before(async () => {
    desk = await LinuxDesk.start({ keyring: true, notifications: true });
    home = new LinuxHome(desk);
    home.networkOffline();
    agent = await new Agent(home, ['-background'], { binary }).start();
  });
  after(async () => {
    await agent?.stop();
    home?.cleanup();
    await desk?.stop();
  });

  test('it names itself linux and keeps its state by the XDG rule', async () => {
    const version = spawnSync(binary, ['-version'], { encoding: 'utf8', env: home.env });
    assert.equal(version.stdout, '1.6.42 linux amd64\n');
    const status = await request('GET', '/v1/status', { origin: APP });
    assert.equal(status.json.os, 'linux');
    await agent.waitForLog(/^START version=1\.6\.42 os=linux arch=amd64 secure_store="Secret Service" local_api=127\.0\.0\.1:47960$/);
    assert.equal(statSync(home.stateDir).mode & 0o777, 0o700);
    assert.equal(statSync(join(home.stateDir, 'gui_token')).mode & 0o777, 0o600);
    assert.ok(home.logFile().includes('[ZANTO SORVANE] START version=1.6.42 os=linux'));
    assert.equal(existsSync(join(home.home, 'Library')), false, 'nothing in a Mac folder');

    // $XDG_CONFIG_HOME wins when it is an absolute path, and only then. A
    // launch whose state lies elsewhere holds another dashboard token, so the
    // running agent is not its own: it says so and fails.
    const cases = [
      [join(home.home, 'xdg'), join(home.home, 'xdg'), 1],
      ['relative/xdg', join(home.home, '.config'), 0],
    ];
    for (const [value, where, status] of cases) {
      const env = { ...home.env, XDG_CONFIG_HOME: value };
      const r = spawnSync(binary, ['-no-such-option'], { env, encoding: 'utf8' });
      assert.equal(r.status, 2);
      const probe = spawnSync(binary, ['-background'], { env, encoding: 'utf8', timeout: 10000 });
      assert.equal(probe.status, status, `a second launch with ${value}: ${probe.stderr}`);
      assert.ok(existsSync(join(where, 'ZANTO', 'Sorvane', 'gui_token')), `${value} -> ${where}`);
    }
  });

  test('the key journey every platform shares', async () => {
    const platform = {
      storeLabel: 'Secret Service',
      plugStick: async () => {
        const stick = await desk.makeStick({ label: 'KEYS' });
        return { ...stick, id: stick.device, name: basename(stick.device), raw: stick };
      },
      // This kernel has no exFAT of its own: udisks' mount after the erase
      // fails, the erase is done all the same, and exfat-fuse mounts it.
      mountAfterErase: async (stick, drive) => {
        if (drive.mount) return drive.mount;
        const volume = [stick.id, `${stick.id}p1`].find((dev) => /IdType:\s+exfat\n/.test(desk.udisksInfo(dev)));
        assert.ok(volume, 'udisks sees an exFAT volume');
        assert.match(desk.udisksInfo(volume), /IdLabel:\s+ZAVORIVA\n/);
        return desk.mountStick(stick.raw, 'ZAVORIVA', volume);
      },
      unplug: (stick) => desk.unplug(stick.raw),
      storedSecret: (service, account) => desk.secretLookup(service, account),
    };
    ({ token } = await keyJourney({ home, agent, platform, origin: APP }));
    await until('the removal notification', () =>
      home.notifications().some((n) => n.title === 'ZANTO KEY déconnectée' && n.body === 'ZANTO-K-246802'));
    assert.ok(home.notifications().every((n) => n.app === 'ZANTO Sorvane'));
    // No secret on an argument list: the pairing code went over D-Bus.
    assert.ok(!agent.stdout.includes('unlock_key'));
  });

  describe('faults', () => {
    test('a stick that vanishes between the listing and the erase', async () => {
      const stick = await desk.makeStick({ label: 'GONE' });
      const listed = await api('/v1/drives');
      assert.ok(listed.json.drives.some((d) => d.id === stick.device), listed.text);
      await desk.unplug(stick);
      const r = await api('/v1/format', { disk_id: stick.device, confirm: `ERASE-${stick.device}` });
      assert.deepEqual([r.status, r.json.error], [400, 'removable drive not found or no longer removable']);
      assert.equal((await request('GET', '/v1/status', { origin: APP })).status, 200);
    });

    // The write is held inside the kernel (its FUSE daemon stopped), then
    // the stick goes: the page hears of a failure, the key file already on
    // the stick is whole when it comes back, and the agent goes on.
    test('a stick pulled out in the middle of a write', async () => {
      const stick = await desk.makeStick({ label: 'PULLED' });
      const [first, second] = await Promise.all([
        makeKeyDocument({ uid: 'ZANTO-K-135790', pin: 'first pin 1357' }),
        makeKeyDocument({ uid: 'ZANTO-K-135790', pin: 'second pin 9753' }),
      ]);
      const file = 'Pulled-ZANTO-K-135790.zanto';
      const put = (content) => api('/v1/write', { disk_id: stick.device, filename: file, content });
      assert.equal((await put(first.text)).status, 200);

      const fuse = fuseDaemonOf(stick.device);
      assert.ok(fuse > 0, 'the volume is served by exfat-fuse');
      process.kill(fuse, 'SIGSTOP');
      const pending = put(second.text);
      await sleep(400);
      const status = await request('GET', '/v1/status', { origin: APP });
      assert.equal(status.status, 200, 'other requests are served while the write hangs');
      process.kill(fuse, 'SIGKILL');
      await desk.unplug(stick);
      const r = await pending;
      assert.equal(r.status, 500, r.text);
      assert.match(r.json.error, /transport endpoint is not connected|not saved|input\/output error|no such device/i, r.text);
      assert.doesNotMatch(agent.stdout, new RegExp(`KEY WRITE OK key="ZANTO-K-135790" file="${file}" mount="[^"]*" *\n[^\n]*KEY WRITE OK key="ZANTO-K-135790"`));

      await desk.replug(stick, 'PULLED');
      const back = readFileSync(join(stick.mount, file), 'utf8');
      assert.ok(back === first.text || back === second.text, 'the key file is whole, old or new');
      const scan = await api('/v1/scan');
      assert.equal(scan.status, 200);
      assert.ok(scan.json.keys.some((k) => k.key_uid === 'ZANTO-K-135790'));
      await desk.unplug(stick);
    });

    // Erasing goes ahead only once nothing uses the stick: the program keeps
    // its files, the stick stays mounted with its file system.
    const erase = (stick) => api('/v1/format', { disk_id: stick.device, confirm: `ERASE-${stick.device}` });
    const untouched = (stick, label) => {
      assert.equal(readFileSync(join(stick.mount, 'notes.txt'), 'utf8'), 'kept', 'still mounted, its files there');
      const info = desk.udisksInfo(stick.device);
      assert.match(info, /IdType:\s+exfat\n/);
      assert.match(info, new RegExp(`IdLabel:\\s+${label}\\n`));
    };

    test('a stick that a program is using: nothing is erased, it stays mounted, and the page is told why', async () => {
      const stick = await desk.makeStick({ label: 'BUSY' });
      writeFileSync(join(stick.mount, 'notes.txt'), 'kept');
      // A shell whose working folder is on the stick.
      const holder = spawn('sh', ['-c', 'exec sleep 600'], { cwd: stick.mount, stdio: 'ignore' });
      let r;
      const started = Date.now();
      try {
        r = await erase(stick);
        assert.ok(Date.now() - started < 15000, `refused within seconds, not ${Date.now() - started} ms`);
        untouched(stick, 'BUSY');
      } finally {
        holder.kill('SIGKILL');
      }
      assert.deepEqual([r.status, r.json.error],
        [500, `un programme utilise la clé (${stick.mount}) : fermez les fichiers et dossiers ouverts dessus, puis réessayez ; rien n'a été effacé`]);
      await agent.waitForLog(new RegExp(`^FORMAT Linux unmount refused disk="${stick.device}" volume="${stick.mount}" busy=true `));
      await new Promise((res) => (holder.exitCode !== null || holder.signalCode !== null ? res() : holder.once('exit', res)));
      const again = await erase(stick);
      assert.equal(again.status, 200, again.text);
      await desk.unplug(stick);
    });

    // udisks sees a stick like any other; the agent, in a mount namespace of
    // its own, finds it mounted on /home.
    test('a disk holding a system path is refused whatever udisks says', async () => {
      const stick = await desk.makeStick({ label: 'SYSTEM' });
      writeFileSync(join(stick.mount, 'notes.txt'), 'kept');
      const wrapper = join(home.home, 'agent-with-home-on-stick');
      writeFileSync(wrapper, `#!/bin/sh\nexec unshare -m sh -c 'mount --make-rprivate / && mount --bind "$0" /home && exec "$1" -background' '${stick.mount}' '${binary}'\n`);
      chmodSync(wrapper, 0o755);
      await agent.stop();
      const inside = await new Agent(home, [], { binary: wrapper }).start();
      let r;
      try {
        r = await erase(stick);
      } finally {
        await inside.stop();
        agent = await new Agent(home, ['-background'], { binary }).start();
      }
      assert.deepEqual([r.status, r.json.error], [500, `ZANTO refuse d'effacer ${stick.device} : le système l'utilise (/home)`]);
      untouched(stick, 'SYSTEM');
      await desk.unplug(stick);
    });

    test('udisks not running: a clear error, the rest keeps working', async () => {
      await desk.stopUdisks();
      const drives = await api('/v1/drives');
      assert.equal(drives.status, 500);
      assert.match(drives.json.error, /^udisks2: .*org\.freedesktop\.UDisks2/, drives.text);
      const scan = await api('/v1/scan');
      assert.deepEqual([scan.status, scan.json.present], [200, 0]);
      await desk.startUdisks();
      const again = await api('/v1/drives');
      assert.equal(again.status, 200, again.text);
    });

    test('the keyring gone, then locked: trust fails and says why, nothing is stored elsewhere', async () => {
      const stick = await desk.makeStick({ label: 'TRUST' });
      const key = await makeKeyDocument({ uid: 'ZANTO-K-864200', pin: 'keyring pin 8642' });
      const written = await api('/v1/write', { disk_id: stick.device, filename: 'Desk-ZANTO-K-864200.zanto', content: key.text });
      assert.equal(written.status, 200, written.text);
      const trust = () => api('/v1/trust', { key_uid: 'ZANTO-K-864200', unlock_key: b64u(key.unlock) });

      desk.stopKeyring();
      const gone = await trust();
      assert.equal(gone.status, 500);
      assert.match(gone.json.error, /^secure local storage unavailable: aucun trousseau Secret Service disponible: /, gone.text);
      const scan = await api('/v1/scan');
      assert.deepEqual([scan.status, scan.json.present, scan.json.trusted], [200, 1, 0], 'the key shows, untrusted');

      await desk.startKeyring();
      desk.lockKeyring();
      const locked = await trust();
      assert.deepEqual([locked.status, locked.json.error], [500, 'secure local storage unavailable: trousseau Secret Service verrouillé : déverrouillez-le puis réessayez']);
      await agent.waitForLog(/^TRUST STORE ERROR key="ZANTO-K-864200" error="trousseau Secret Service verrouillé/);

      // Nothing was written in the clear anywhere in the agent's home.
      const files = spawnSync('grep', ['-rl', b64u(key.unlock), home.home], { encoding: 'utf8' });
      assert.equal(files.stdout, '');
      assert.equal((await request('GET', '/v1/status', { origin: APP })).status, 200);
      await desk.unplug(stick);
    });
  });
});
