// The native Linux flavour as its users get it: the Debian package (lintian,
// what it holds, what it depends on), its install, upgrade and purge in a
// fresh Debian 12 tree, and make install-linux / uninstall-linux in a HOME of
// its own, launched from its menu entry as a desktop does.
import { test, describe, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { repoRoot, buildDir, checkedBuild, request, until } from './lib/agent.mjs';
import { dashboardClient, launcherOf, launcherTicket, readGUIToken } from './lib/dashboard.mjs';

const version = /kAgentVersion = "([^"]+)"/.exec(readFileSync(join(repoRoot, 'src/core/constants.cpp'), 'utf8'))[1];
const deb = join(buildDir, `zanto-sorvane_${version}_amd64.deb`);
const asRoot = process.getuid() === 0;
const skip = checkedBuild ? 'the package is made from a Release build of its own, which the plain run checks' : false;

function run(cmd, args, { env = process.env, timeout = 120000, cwd = repoRoot } = {}) {
  const r = spawnSync(cmd, args, { cwd, env, timeout, encoding: 'utf8', maxBuffer: 64 << 20 });
  return { ...r, output: `${r.stdout ?? ''}${r.stderr ?? ''}${r.error ? String(r.error) : ''}` };
}
function succeeds(cmd, args, options) {
  const r = run(cmd, args, options);
  assert.equal(r.status, 0, `${cmd} ${args.join(' ')}:\n${r.output}`);
  return r;
}
// Processes whose program is PATH (or was, before it was removed).
function runningFrom(path) {
  return readdirSync('/proc').filter((p) => /^\d+$/.test(p)).filter((p) => {
    try {
      return [path, `${path} (deleted)`].includes(readlinkSync(`/proc/${p}/exe`));
    } catch {
      return false;
    }
  });
}

// The network of the nearest process above this one that has another: the
// machine's, when the test runner gave this file a network of its own.
function outerNetwork() {
  const own = readlinkSync('/proc/self/ns/net');
  for (let pid = process.ppid; pid > 1; pid = Number(readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /s, '').split(' ')[1])) {
    const net = `/proc/${pid}/ns/net`;
    if (readlinkSync(net) !== own) return net;
  }
  return null;
}

describe('the Debian package', { skip }, () => {
  const tree = mkdtempSync(join(tmpdir(), 'zanto-deb-'));
  after(() => rmSync(tree, { recursive: true, force: true }));

  test('make package-linux: lintian has nothing against it; it holds the program and its desktop files', { timeout: 15 * 60000 }, () => {
    succeeds('make', ['--no-print-directory', 'package-linux', `BUILD=${buildDir}`], { timeout: 15 * 60000 });
    succeeds('lintian', ['--fail-on', 'error,warning', deb]);
    // Nothing but the program is built for it.
    const targets = succeeds('cmake', ['--build', join(buildDir, 'release'), '--target', 'help']).stdout;
    assert.match(targets, /\bzanto_sorvane-linux\b/);
    assert.doesNotMatch(targets, /\b(unit_tests\w*|macsim|bench_\w+|fuzz_\w+|zanto_keytool)\b/);

    const files = succeeds('dpkg-deb', ['-c', deb]).stdout.split('\n').filter((l) => l && !l.startsWith('d'))
      .map((l) => l.split(/\s+/).at(-1)).sort();
    assert.deepEqual(files, [
      './usr/bin/zanto_sorvane-linux',
      './usr/share/applications/veltra.zanto-sorvane.desktop',
      './usr/share/doc/zanto-sorvane/changelog.gz',
      './usr/share/doc/zanto-sorvane/copyright',
      './usr/share/icons/hicolor/scalable/apps/veltra.zanto-sorvane.svg',
      './usr/share/man/man1/zanto_sorvane-linux.1.gz',
      './usr/share/metainfo/veltra.zanto.sorvane.metainfo.xml',
    ]);
    succeeds('dpkg-deb', ['-x', deb, tree]);
    const program = join(tree, 'usr/bin/zanto_sorvane-linux');
    assert.equal(succeeds(program, ['-version']).stdout, `${version} linux amd64\n`);
    assert.equal(succeeds('dpkg-deb', ['-f', deb, 'Version']).stdout.trim(), version);
    // Stripped, it still carries the block that personalised downloads rewrite.
    const shown = run(join(buildDir, 'zanto_personalise'), ['--show', program]);
    assert.match(shown.stderr, /the program carries no bootstrap record/, shown.output);
  });

  test('Depends: the packages of the libraries it loads, the services it runs, nothing to build or test with', () => {
    const groups = succeeds('dpkg-deb', ['-f', deb, 'Depends']).stdout.trim().split(/,\s*/)
      .map((g) => g.split(/\s*\|\s*/).map((alt) => alt.replace(/\s*\(.*\)$/, '')));
    const depended = new Set(groups.flat());
    for (const wanted of [['udisks2'], ['exfatprogs'], ['zenity'], ['xdg-utils'], ['gnome-keyring', 'libkf5wallet-bin', 'keepassxc']])
      assert.ok(groups.some((g) => JSON.stringify(g) === JSON.stringify(wanted)), `${wanted.join(' | ')} in ${JSON.stringify(groups)}`);
    const needed = [...succeeds('readelf', ['-d', join(tree, 'usr/bin/zanto_sorvane-linux')]).stdout.matchAll(/\(NEEDED\)\s+Shared library: \[(.+)\]/g)].map((m) => m[1]);
    assert.ok(needed.includes('libsecret-1.so.0'), needed.join(' '));
    for (const lib of needed) {
      const owner = succeeds('dpkg', ['-S', `*/${lib}`]).stdout.split('\n').find((l) => l.includes('/x86_64-linux-gnu/')).split(':')[0];
      assert.ok(depended.has(owner), `${lib} comes from ${owner}, not in Depends`);
    }
    assert.deepEqual([...depended].filter((p) => /-dev$|^(nodejs|npm|chromium|cmake|g\+\+|lintian)$/.test(p)), []);
  });

  test('the launcher entry, the icon, the AppStream metadata and the manual page agree with the program', () => {
    const entryFile = join(tree, 'usr/share/applications/veltra.zanto-sorvane.desktop');
    succeeds('desktop-file-validate', [entryFile]);
    const entry = readFileSync(entryFile, 'utf8');
    assert.match(entry, /^Exec=\/usr\/bin\/zanto_sorvane-linux$/m);
    assert.ok(existsSync(join(tree, 'usr/share/icons/hicolor/scalable/apps', `${/^Icon=(.+)$/m.exec(entry)[1]}.svg`)));

    const metainfo = join(tree, 'usr/share/metainfo/veltra.zanto.sorvane.metainfo.xml');
    succeeds('appstreamcli', ['validate', '--no-net', metainfo]);
    const meta = readFileSync(metainfo, 'utf8');
    assert.match(meta, /<id>veltra\.zanto\.sorvane<\/id>/);
    assert.match(meta, /<launchable type="desktop-id">veltra\.zanto-sorvane\.desktop<\/launchable>/);
    assert.match(meta, new RegExp(`<release version="${version.replaceAll('.', '\\.')}"`));

    // Every option the program knows has its paragraph, and groff has nothing to say.
    const page = join(tree, 'usr/share/man/man1/zanto_sorvane-linux.1.gz');
    const man = run('man', ['--warnings', '-l', page], { env: { ...process.env, MANWIDTH: '100', MAN_KEEP_FORMATTING: '' } });
    assert.equal(man.status, 0, man.output);
    assert.equal(man.stderr, '');
    // man overstrikes for bold and underline: a character, a backspace, the one shown.
    // eslint-disable-next-line no-control-regex
    const text = man.stdout.replace(/.\x08/g, '');
    const usage = run(join(tree, 'usr/bin/zanto_sorvane-linux'), ['-h']).stderr;
    const options = [...usage.matchAll(/^ {2}-([a-z-]+)/gm)].map((m) => m[1]);
    assert.ok(options.length > 0, usage);
    for (const option of options) assert.match(text, new RegExp(`^ {7}-${option}\\b`, 'm'), `-${option} in the manual page`);
  });

  test('install, upgrade from the earlier version and purge in a clean Debian 12 tree', { skip: asRoot ? false : 'needs root (debootstrap, chroot)', timeout: 20 * 60000 }, () => {
    // Debian's mirror is reached from the machine's own network, not this file's.
    const net = outerNetwork();
    const cmd = net ? ['nsenter', [`--net=${net}`, 'scripts/package-test.sh', buildDir]] : ['scripts/package-test.sh', [buildDir]];
    const r = succeeds(...cmd, { timeout: 20 * 60000 });
    assert.match(r.stdout, /^== package-test passed in \d+ s$/m);
  });
});

describe('make install-linux and make uninstall-linux', { skip }, () => {
  // A home whose path needs quoting in a desktop entry.
  const home = join(mkdtempSync(join(tmpdir(), 'zanto-install-')), "Zoé d'Arc");
  const standIn = join(home, 'stand-in');
  const calls = join(home, 'browser-calls');
  const bin = join(home, '.local/bin/zanto_sorvane-linux');
  const entry = join(home, '.local/share/applications/veltra.zanto-sorvane.desktop');
  const autostart = join(home, '.config/autostart/veltra.zanto-sorvane.desktop');
  const stateDir = join(home, '.config/ZANTO/Sorvane');
  // The build keeps the compiler cache of the real HOME.
  const ccache = run('ccache', ['-k', 'cache_dir']).stdout?.trim();
  const env = { ...process.env, HOME: home, PATH: `${standIn}:${process.env.PATH}`, ...(ccache ? { CCACHE_DIR: ccache } : {}) };
  for (const v of ['XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'PREFIX', 'SUDO_USER', 'DISPLAY', 'DBUS_SESSION_BUS_ADDRESS']) delete env[v];
  const make = (target) => succeeds('make', ['--no-print-directory', target, `BUILD=${buildDir}`], { env, timeout: 15 * 60000 });
  const browserCalls = () => (existsSync(calls) ? readFileSync(calls, 'utf8').split('\n').filter(Boolean) : []);
  const { ok } = dashboardClient(() => readGUIToken({ stateDir }));
  after(() => {
    for (const pid of runningFrom(bin)) process.kill(Number(pid), 'SIGKILL');
    rmSync(join(home, '..'), { recursive: true, force: true });
  });

  test('the packages it asks for: what the program builds and runs with, never npm', () => {
    const tools = join(home, 'setup-tools');
    mkdirSync(tools, { recursive: true });
    const tool = (name, body) => {
      writeFileSync(join(tools, name), `#!/bin/sh\n${body}\n`);
      chmodSync(join(tools, name), 0o755);
    };
    tool('dpkg-query', 'for p; do :; done; case " $INSTALLED " in *" $p "*) printf "install ok installed" ;; *) exit 1 ;; esac');
    tool('apt-get', 'echo "apt-get $*" >>"$CALLS"');
    tool('npm', 'echo "npm $*" >>"$CALLS"');
    tool('sudo', 'exec "$@"');
    const cases = [
      { installed: '', keyring: true },
      { installed: 'libkf5wallet-bin udisks2', keyring: false },
    ];
    for (const c of cases) {
      const log = join(tools, 'calls');
      rmSync(log, { force: true });
      succeeds('scripts/setup.sh', ['--program'], { env: { ...env, PATH: `${tools}:${env.PATH}`, INSTALLED: c.installed, CALLS: log } });
      const lines = readFileSync(log, 'utf8').split('\n').filter(Boolean);
      assert.deepEqual(lines.filter((l) => !l.startsWith('apt-get install ')), ['apt-get update'], JSON.stringify(lines));
      const asked = lines.find((l) => l.startsWith('apt-get install ')).split(' ').slice(2);
      for (const p of ['cmake', 'g++', 'libsecret-1-dev', 'libglib2.0-dev', 'zenity', 'exfatprogs', 'xdg-utils'])
        assert.ok(asked.includes(p), `${p} in ${asked.join(' ')}`);
      assert.equal(asked.includes('udisks2'), !c.installed.includes('udisks2'));
      assert.equal(asked.includes('gnome-keyring'), c.keyring, `${c.installed}: ${asked.join(' ')}`);
      assert.deepEqual(asked.filter((p) => /gtest|gmock|benchmark|nodejs|npm|chromium|clang|xvfb|xdotool|lintian|strace/.test(p)), []);
    }
  });

  test('installs into ~/.local and starts; the menu entry opens the running agent\'s dashboard; uninstall stops it and removes its files', { timeout: 15 * 60000 }, async () => {
    // The dashboard opens in the first Chromium-family browser on PATH: this one writes down what it was asked.
    mkdirSync(standIn, { recursive: true });
    writeFileSync(join(standIn, 'microsoft-edge'), '#!/bin/sh\nprintf "%s\\n" "$*" >>"$HOME/browser-calls"\n');
    chmodSync(join(standIn, 'microsoft-edge'), 0o755);
    mkdirSync(stateDir, { recursive: true, mode: 0o700 });
    writeFileSync(join(stateDir, 'zanto_sorvane.ini'), '[ZANTO]\r\nnetwork_enabled=0\r\n', { mode: 0o600 });

    make('install-linux');
    const installed = [bin, entry, join(home, '.local/share/icons/hicolor/scalable/apps/veltra.zanto-sorvane.svg'), join(home, '.local/share/man/man1/zanto_sorvane-linux.1')];
    for (const f of installed) assert.ok(existsSync(f), f);
    assert.equal(statSync(bin).mode & 0o777, 0o755);
    succeeds('desktop-file-validate', [entry]);

    const dashboard = /^--app=(file:\/\/.*\/open-dashboard-[0-9a-f]{16}\.html) --no-first-run$/;
    await until('the installed agent', async () => (await request('GET', '/v1/gui-health').catch(() => ({}))).status === 200, 15000);
    const agents = runningFrom(bin);
    assert.equal(agents.length, 1, `one agent runs from ${bin}`);
    await until('the dashboard of the first start', () => browserCalls().length === 1);
    assert.match(browserCalls()[0], dashboard);

    // As the desktop's menu launches it.
    succeeds('gio', ['launch', entry], { env });
    await until('the dashboard of the menu launch', () => browserCalls().length === 2);
    assert.match(browserCalls()[1], dashboard);
    const tickets = browserCalls().map((call) => launcherTicket(launcherOf({ stateDir }, dashboard.exec(call)[1])));
    assert.notEqual(tickets[1], tickets[0], 'a ticket of its own');
    assert.deepEqual(runningFrom(bin), agents, 'the launch handed over to the running agent');

    await ok('/v1/gui-autostart', { enabled: true });
    assert.ok(readFileSync(autostart, 'utf8').includes(bin));

    make('uninstall-linux');
    assert.deepEqual(runningFrom(bin), []);
    await assert.rejects(request('GET', '/v1/gui-health'));
    for (const f of [...installed, autostart]) assert.equal(existsSync(f), false, f);
    assert.ok(existsSync(join(stateDir, 'gui_token')), 'the state stays');

    // An autostart entry of another install of the program is not this one's to remove.
    const packaged = '[Desktop Entry]\nType=Application\nName=ZANTO Sorvane\nExec=/usr/bin/zanto_sorvane-linux --autostart\n';
    writeFileSync(autostart, packaged);
    make('uninstall-linux');
    assert.equal(readFileSync(autostart, 'utf8'), packaged);
  });
});
