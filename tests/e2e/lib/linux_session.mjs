// A normal user's desktop session on this machine, as a display manager
// makes one: a user of its own (useradd), an X server (Xvfb) of that user,
// a login that unlocks the user's gnome-keyring with the password and runs
// dunst and openbox-session (which honours XDG autostart and starts the
// user's xfce4-panel with its status-notifier tray), polkitd with a rule
// that stands in for an active local session, and sticks the user sets up
// with udisksctl. The system bus, udevd and udisksd come from LinuxDesk,
// with its lock; everything made here is undone on every way out, the user
// and the rule included.
import { spawn } from 'node:child_process';
import { closeSync, existsSync, mkdirSync, openSync, readFileSync, readdirSync, rmSync, writeFileSync, renameSync } from 'node:fs';
import { join } from 'node:path';
import { LinuxDesk, KEYRING_PASSWORD, STICK_TAG, run, stopPid, until, alive, procState } from './linux_desk.mjs';

const USER = 'zanto-e2e';
const POLKITD = '/usr/lib/polkit-1/polkitd';
const RULE = `/etc/polkit-1/rules.d/49-${USER}.rules`;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const sleepSync = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);

// Why a desktop session cannot be made here, or null.
export function linuxSessionUnavailable() {
  for (const p of ['/usr/sbin/useradd', '/usr/sbin/userdel', '/usr/sbin/runuser', POLKITD, '/usr/bin/openbox-session', '/usr/bin/dunst', '/usr/bin/dunstctl',
    '/usr/bin/xfce4-panel', '/usr/bin/dbus-run-session', '/usr/bin/udisksctl', '/usr/bin/desktop-file-validate', '/usr/lib/x86_64-linux-gnu/openbox-xdg-autostart']) {
    if (!existsSync(p)) return `${p} missing (scripts/setup.sh installs it)`;
  }
  return null;
}

const uidOf = (pid) => {
  try {
    return Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/^Uid:\s+(\d+)/m)[1]);
  } catch {
    return -1;
  }
};

// The processes of a user, by id.
function processesOf(uid) {
  return readdirSync('/proc').filter((n) => /^\d+$/.test(n)).map(Number).filter((pid) => uidOf(pid) === uid && !/^Z/.test(procState(pid)));
}

function stopProcesses(pids) {
  for (const pid of pids) {
    try {
      process.kill(pid, 'SIGTERM');
    } catch {}
  }
  for (let waited = 0; waited < 3000 && pids.some((p) => alive(p) && !/^Z/.test(procState(p))); waited += 50) sleepSync(50);
  for (const pid of pids) {
    if (alive(pid) && !/^Z/.test(procState(pid))) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {}
    }
  }
}

function removeUser() {
  const id = run('id', ['-u', USER], { allowFail: true });
  if (id.status !== 0) return;
  const uid = Number(id.stdout.trim());
  stopProcesses(processesOf(uid));
  run('userdel', ['-r', '-f', USER], { allowFail: true });
  rmSync(`/run/user/${uid}`, { recursive: true, force: true });
  rmSync(`/media/${USER}`, { recursive: true, force: true });
}

const polkitAnswers = () =>
  /boolean true/.test(run('dbus-send', ['--system', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
    'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.PolicyKit1'], { allowFail: true, timeout: 5000 }).stdout || '');

export class LinuxSession {
  constructor(desk) {
    this.desk = desk;
    this.user = USER;
    this.sessionEnv = {};
    this.login = null;
    this.logins = 0;
  }

  static async start() {
    const desk = await LinuxDesk.start({ session: false, userLoops: false });
    const s = new LinuxSession(desk);
    try {
      s.#makeUser();
      await s.#polkit();
      await s.#xvfb();
    } catch (e) {
      desk.stopSync();
      throw e;
    }
    return s;
  }

  #makeUser() {
    removeUser(); // what a killed run left behind
    run('useradd', ['-m', '-s', '/bin/sh', USER]);
    this.desk.started.push(['user', removeUser]);
    this.uid = Number(run('id', ['-u', USER]).stdout.trim());
    this.gid = Number(run('id', ['-g', USER]).stdout.trim());
    this.home = `/home/${USER}`;
    this.runtime = `/run/user/${this.uid}`;
    mkdirSync(this.runtime, { recursive: true, mode: 0o700 });
    run('chown', [`${this.uid}:${this.gid}`, this.runtime]);
    // The harness's files, where the user can read them.
    this.work = join(this.home, '.cache', 'zanto-e2e');
    this.asUser('mkdir', ['-p', this.work, join(this.home, '.config', 'openbox'), join(this.home, '.local', 'bin'), join(this.home, 'bin')]);
    this.writeAsUser(join(this.work, 'keyring-password'), KEYRING_PASSWORD, 0o600);
    // The user's desktop: the panel with its tray, started by openbox.
    this.writeAsUser(join(this.home, '.config', 'openbox', 'autostart'), 'xfce4-panel >/dev/null 2>&1 &\n');
    this.writeAsUser(join(this.home, '.config', 'dunst', 'dunstrc'), '[global]\n    history_length = 500\n');
  }

  async #polkit() {
    // An active local session, as logind would tell polkit of one.
    writeFileSync(RULE, `polkit.addRule(function(action, subject) {
  if (subject.user == "${USER}" && action.id.indexOf("org.freedesktop.udisks2.") == 0) return polkit.Result.YES;
});
`);
    this.desk.started.push(['polkit rule', () => rmSync(RULE, { force: true })]);
    if (!polkitAnswers()) {
      const proc = spawn(POLKITD, ['--no-debug'], { stdio: 'ignore' });
      this.desk.started.push(['polkitd', () => stopPid(proc.pid)]);
      await until('polkitd', polkitAnswers);
    } else {
      await sleep(500); // a running polkitd reads the new rule
    }
  }

  async #xvfb() {
    const file = join(this.work, 'display');
    const fd = openSync(file, 'w');
    const proc = spawn('runuser', ['-u', USER, '--', 'Xvfb', '-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', fd] });
    closeSync(fd);
    this.desk.started.push(['Xvfb', () => stopPid(proc.pid)]);
    const number = await until('Xvfb', () => {
      const text = existsSync(file) ? readFileSync(file, 'utf8') : '';
      return text.includes('\n') && text.trim();
    });
    this.display = `:${number}`;
    this.desk.display = this.display; // for its dialog helpers
  }

  // The environment every program of the login starts with.
  get baseEnv() {
    return {
      HOME: this.home, USER, LOGNAME: USER, SHELL: '/bin/sh', LANG: 'C.UTF-8',
      PATH: `${join(this.home, 'bin')}:/usr/local/bin:/usr/bin:/bin`,
      XDG_RUNTIME_DIR: this.runtime, DISPLAY: this.display,
      // No accessibility bus is needed by the tests' dialogs.
      NO_AT_BRIDGE: '1',
      // A checked build keeps its checks in the user's programs.
      ...Object.fromEntries(['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'TSAN_OPTIONS'].filter((k) => process.env[k]).map((k) => [k, process.env[k]])),
    };
  }

  get env() {
    return { ...this.baseEnv, ...this.sessionEnv };
  }

  #userCommand(cmd, args, env) {
    return ['runuser', ['-u', USER, '--', 'env', '-i', ...Object.entries(env).map(([k, v]) => `${k}=${v}`), cmd, ...args]];
  }

  // A program run as the user, outside the desktop session.
  asUser(cmd, args, opts = {}) {
    const [c, a] = this.#userCommand(cmd, args, this.baseEnv);
    return run(c, a, opts);
  }

  // A program run in the desktop session (its bus, its display).
  inSession(cmd, args, opts = {}) {
    const [c, a] = this.#userCommand(cmd, args, this.env);
    return run(c, a, opts);
  }

  // The same, left running; its output goes to a file of the harness.
  startInSession(cmd, args, name) {
    const [c, a] = this.#userCommand(cmd, args, this.env);
    const out = openSync(join(this.desk.dir, `${name}.out`), 'a');
    const proc = spawn(c, a, { stdio: ['ignore', out, out] });
    closeSync(out);
    return proc;
  }

  writeAsUser(path, text, mode = 0o644) {
    mkdirSync(join(path, '..'), { recursive: true });
    writeFileSync(`${path}.part`, text, { mode });
    run('chown', [`${this.uid}:${this.gid}`, `${path}.part`]);
    renameSync(`${path}.part`, path);
    let dir = join(path, '..');
    while (dir.startsWith(this.home) && dir !== this.home) {
      run('chown', [`${this.uid}:${this.gid}`, dir]);
      dir = join(dir, '..');
    }
  }

  // A login: the keyring unlocked by the password, as PAM does it, then the
  // desktop. Resolves once the session bus, the keyring, dunst and the
  // panel's tray are there.
  async logIn() {
    this.logins += 1;
    const script = join(this.work, 'login.sh');
    const envFile = join(this.runtime, 'zanto-session.env');
    rmSync(envFile, { force: true });
    this.writeAsUser(script, `#!/bin/sh
# The session bus's address, for the harness.
printf 'DBUS_SESSION_BUS_ADDRESS=%s\\n' "$DBUS_SESSION_BUS_ADDRESS" > "${envFile}.part" && mv "${envFile}.part" "${envFile}"
gnome-keyring-daemon --daemonize --login < "${join(this.work, 'keyring-password')}" >/dev/null
gnome-keyring-daemon --start --components=secrets >/dev/null
dunst &
exec openbox-session
`, 0o755);
    const [c, a] = this.#userCommand('dbus-run-session', ['--', 'sh', script], this.baseEnv);
    const out = openSync(join(this.desk.dir, `login-${this.logins}.out`), 'w');
    this.login = spawn(c, a, { stdio: ['ignore', out, out] });
    closeSync(out);
    const address = await until('the session bus', () => existsSync(envFile) && readFileSync(envFile, 'utf8').match(/^DBUS_SESSION_BUS_ADDRESS=(.+)$/m)?.[1]);
    this.sessionEnv = { DBUS_SESSION_BUS_ADDRESS: address };
    await until('the unlocked keyring', () => {
      const r = this.inSession('gdbus', ['call', '--session', '--dest', 'org.freedesktop.secrets', '--object-path', '/org/freedesktop/secrets',
        '--method', 'org.freedesktop.Secret.Service.ReadAlias', 'default'], { allowFail: true, timeout: 5000 });
      return r.status === 0 && r.stdout.includes('/collection/');
    }, 20000);
    await until('dunst', () => this.inSession('dunstctl', ['is-paused'], { allowFail: true, timeout: 5000 }).status === 0, 20000);
    await until('the panel\'s tray', () => this.watcher() !== null, 30000);
  }

  // A logout: the desktop ends, and with it the session bus; what is left
  // of the session afterwards is ended as a display manager would. The X
  // server stays for the next login.
  async logOut() {
    const login = this.login;
    this.inSession('openbox', ['--exit'], { allowFail: true, timeout: 5000 });
    await until('the session to end', () => login.exitCode !== null || login.signalCode !== null, 15000);
    this.login = null;
    this.sessionEnv = {};
  }

  // The session's leftovers, but the X server and `keep` (pids).
  endLeftovers(keep = []) {
    const xvfb = processesOf(this.uid).filter((pid) => {
      try {
        return readFileSync(`/proc/${pid}/cmdline`, 'utf8').startsWith('Xvfb');
      } catch {
        return false;
      }
    });
    stopProcesses(processesOf(this.uid).filter((pid) => !xvfb.includes(pid) && !keep.includes(pid)));
  }

  // Processes of the user running the program at `path`.
  processesRunning(path) {
    return processesOf(this.uid).filter((pid) => {
      try {
        return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0] === path;
      } catch {
        return false;
      }
    });
  }

  // The status-notifier items the panel's watcher knows, or null when there
  // is no watcher.
  watcher() {
    const r = this.inSession('gdbus', ['call', '--session', '--dest', 'org.kde.StatusNotifierWatcher', '--object-path', '/StatusNotifierWatcher',
      '--method', 'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierWatcher', 'RegisteredStatusNotifierItems'], { allowFail: true, timeout: 5000 });
    if (r.status !== 0) return null;
    return [...r.stdout.matchAll(/'([^']+)'/g)].map((m) => m[1]);
  }

  // What dunst has shown: every notification closed into its history.
  notifications() {
    this.inSession('dunstctl', ['close-all'], { allowFail: true, timeout: 5000 });
    const r = this.inSession('dunstctl', ['history'], { allowFail: true, timeout: 5000 });
    if (r.status !== 0) return [];
    const data = JSON.parse(r.stdout).data?.[0] ?? [];
    return data.map((n) => ({ app: n.appname?.data, title: n.summary?.data, body: n.body?.data })).reverse();
  }

  // A stick as the user sets one up: a loop device over an image of the
  // user's, through udisks, with an exFAT volume mounted under /media/USER
  // (by exfat-fuse: this kernel has no exFAT of its own).
  async userStick({ label = 'KEYS', sizeMB = 80 } = {}) {
    const image = join(this.home, `${STICK_TAG}${this.desk.sticks.length}.img`);
    this.asUser('truncate', ['-s', `${sizeMB}M`, image]);
    const setup = this.inSession('udisksctl', ['loop-setup', '--no-user-interaction', '-f', image]);
    const device = setup.stdout.match(/as (\/dev\/loop\d+)/)[1];
    const stick = { device, image, mount: '' };
    this.desk.sticks.push(stick);
    run('mkfs.exfat', ['-L', label, device]);
    this.desk.settle(device);
    await this.desk.waitUdisks(device, (info) => new RegExp(`IdLabel:\\s+${label}\\n`).test(info));
    await this.mountAsUser(stick, device, label);
    return stick;
  }

  async mountAsUser(stick, device, label) {
    const point = join('/media', USER, label);
    mkdirSync(point, { recursive: true });
    this.desk.mountPoints.add(point);
    run('mount.exfat-fuse', ['-o', `allow_other,uid=${this.uid},gid=${this.gid}`, device, point]);
    stick.mount = point;
    await this.desk.waitUdisks(device, (info) => info.includes(point), `udisks to see ${point}`);
    return point;
  }

  logFile() {
    sleepSync(150);
    const p = join(this.home, '.config', 'ZANTO', 'Sorvane', 'zanto_sorvane.log');
    return existsSync(p) ? readFileSync(p, 'utf8') : '';
  }

  // Log messages without their time stamp and tag.
  messages() {
    return this.logFile().split('\n').filter(Boolean).map((l) => l.replace(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[ZANTO SORVANE\] /, ''));
  }

  async waitForLog(pattern, timeoutMs = 10000, from = 0) {
    return until(`log line ${pattern}`, () => this.messages().slice(from).find((m) => pattern.test(m)), timeoutMs).catch((e) => {
      throw new Error(`${e.message}; log:\n${this.messages().slice(from).join('\n')}`);
    });
  }

  screenshot(file, crop = '') {
    run('import', ['-window', 'root', ...(crop ? ['-crop', crop] : []), '-depth', '8', file], { env: { ...process.env, DISPLAY: this.display } });
  }

  // The outputs of the session's programs (the agent's among them) hold a
  // sanitizer's report, if a checked build made one.
  stopSync() {
    try {
      for (const f of readdirSync(this.desk.dir).filter((n) => n.endsWith('.out'))) {
        const text = readFileSync(join(this.desk.dir, f), 'utf8');
        if (/Sanitizer/.test(text)) process.stderr.write(`sanitizer report in ${f}:\n${text}\n`);
      }
    } catch {}
    this.desk.stopSync();
  }
}
