// The real Linux desktop services for the native flavour's tests: a system
// D-Bus, udevd and udisksd, a session bus with gnome-keyring (secrets only)
// and a recording notification service, Xvfb for dialogs, and sticks made
// from loop devices. The daemons are the machine's own, so one test file at
// a time holds them (a lock on /run/lock); whatever the harness started is
// torn down on every way out, a crash of the test file included.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync, rmdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const LOCK = '/run/lock/zanto-linux-desk.lock';
const RULE = '/run/udev/rules.d/90-zanto-test-sticks.rules';
export const STICK_TAG = 'zanto-test-stick-';
const UDEVD = '/lib/systemd/systemd-udevd';
const UDISKSD = '/usr/libexec/udisks2/udisksd';
const PYTHON = '/usr/bin/python3';
export const KEYRING_PASSWORD = 'zanto-test-keyring';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const sleepSync = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);

// Why the real services cannot run here, or null when they can.
export function linuxDeskUnavailable() {
  if (process.platform !== 'linux') return 'not Linux';
  if (process.getuid() !== 0) return 'needs root (loop devices, the system bus)';
  for (const p of [UDEVD, UDISKSD, '/usr/bin/dbus-daemon', '/usr/bin/gnome-keyring-daemon', '/usr/sbin/mount.exfat-fuse', PYTHON]) {
    if (!existsSync(p)) return `${p} missing (scripts/setup.sh installs it)`;
  }
  if (!existsSync('/dev/loop-control') || !existsSync('/dev/fuse')) return 'no loop devices or no FUSE';
  return null;
}

// Runs a program to its end; throws with its output when it fails.
export function run(cmd, args, { env, input, timeout = 30000, allowFail = false } = {}) {
  const r = spawnSync(cmd, args, { env: env || process.env, input, timeout, encoding: 'utf8' });
  if (!allowFail && (r.status !== 0 || r.error)) {
    throw new Error(`${cmd} ${args.join(' ')} failed (${r.status ?? r.error}): ${r.stdout}${r.stderr}`);
  }
  return r;
}

// Kernel events reach only the machine's own network namespace: udevd and
// udisksd run there even when the test file has a network of its own.
export function inHostNetwork(cmd, args) {
  let own = false;
  try {
    own = readlinkSync('/proc/self/ns/net') === readlinkSync('/proc/1/ns/net');
  } catch {
    own = true;
  }
  return own ? [cmd, args] : ['nsenter', ['--net=/proc/1/ns/net', cmd, ...args]];
}

export function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

export function procState(pid) {
  try {
    return readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1] || '';
  } catch {
    return 'Z';
  }
}

export function stopPid(pid, waitMs = 3000) {
  if (!pid || !alive(pid)) return;
  try {
    process.kill(pid, 'SIGTERM');
  } catch {
    return;
  }
  for (let waited = 0; waited < waitMs && alive(pid) && !/^Z/.test(procState(pid)); waited += 50) sleepSync(50);
  if (alive(pid)) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {}
  }
}

export const systemBusAnswers = () =>
  run('dbus-send', ['--system', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.GetId'], { allowFail: true, timeout: 5000 }).status === 0;

// Asked of the bus, so that asking never starts the service.
export function udisksAnswers() {
  const r = run('dbus-send', ['--system', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
    'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.UDisks2'], { allowFail: true, timeout: 5000 });
  return r.status === 0 && /boolean true/.test(r.stdout);
}

export async function until(what, check, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = check();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// The mounts of the device or its partitions (source, mount point).
function mountsOf(device) {
  return readFileSync('/proc/self/mounts', 'utf8')
    .split('\n')
    .map((l) => l.split(' '))
    .filter((f) => f.length > 2 && (f[0] === device || f[0].startsWith(`${device}p`)))
    .map((f) => ({ source: f[0], point: f[1].replace(/\\040/g, ' ') }));
}

// The FUSE daemon serving a device, found by its command line.
export function fuseDaemonOf(device) {
  for (const pid of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const args = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      if (args[0].endsWith('mount.exfat-fuse') && args.includes(device)) return Number(pid);
    } catch {}
  }
  return 0;
}

export function unmountAll(device) {
  for (const m of mountsOf(device).reverse()) run('umount', ['-l', m.point], { allowFail: true });
}

export class LinuxDesk {
  constructor() {
    this.dir = mkdtempSync(join(tmpdir(), 'zanto-desk-'));
    this.started = []; // [name, stop()] in start order
    this.sticks = [];
    this.mountPoints = new Set(); // folders made under /media/root
    this.display = '';
    this.sessionAddress = '';
    this.notificationsFile = join(this.dir, 'notifications.jsonl');
    this.stopped = false;
  }

  // Starts what the options ask for; a failure tears down what had started.
  // `session: false` leaves the session to the caller (a user's login);
  // `userLoops: false` leaves loop devices as udisks sees them by itself.
  static async start({ keyring = true, notifications = true, display = false, session = true, userLoops = true } = {}) {
    const desk = new LinuxDesk();
    const onExit = () => desk.stopSync();
    desk.exitHook = onExit;
    process.once('exit', onExit);
    for (const sig of ['SIGINT', 'SIGTERM']) {
      process.once(sig, () => {
        desk.stopSync();
        process.exit(130);
      });
    }
    try {
      await desk.#lock();
      desk.#sweep();
      await desk.#systemServices({ userLoops });
      if (session) await desk.#session({ keyring, notifications });
      if (display) await desk.#xvfb();
    } catch (e) {
      desk.stopSync();
      throw e;
    }
    return desk;
  }

  async #lock() {
    const holder = spawn('flock', ['-x', LOCK, 'sh', '-c', 'echo held; exec cat'], { stdio: ['pipe', 'pipe', 'inherit'] });
    await new Promise((res, rej) => {
      holder.stdout.once('data', res);
      holder.once('exit', (code) => rej(new Error(`flock ended with ${code}`)));
    });
    holder.removeAllListeners('exit');
    this.started.push(['lock', () => { holder.stdin.end(); stopPid(holder.pid, 500); }]);
  }

  // What a test file that died left behind: its sticks, their mounts and rule.
  #sweep() {
    const list = run('losetup', ['-a', '-n', '-O', 'NAME,BACK-FILE'], { allowFail: true }).stdout || '';
    for (const line of list.split('\n')) {
      const [name, back] = line.trim().split(/\s+/, 2);
      if (!name || !back || !back.includes(STICK_TAG)) continue;
      unmountAll(name);
      run('losetup', ['-d', name], { allowFail: true });
    }
  }

  async #systemServices({ userLoops }) {
    if (!systemBusAnswers()) {
      mkdirSync('/run/dbus', { recursive: true });
      rmSync('/run/dbus/pid', { force: true }); // a stale one stops the bus
      const r = run('dbus-daemon', ['--system', '--fork', '--print-pid']);
      const pid = Number(r.stdout.trim());
      this.started.push(['system bus', () => { stopPid(pid); rmSync('/run/dbus/pid', { force: true }); }]);
      await until('the system bus', systemBusAnswers);
    }
    // The test's loop devices are a desktop user's own, not system devices.
    if (userLoops) {
      mkdirSync(dirname(RULE), { recursive: true });
      writeFileSync(RULE, 'KERNEL=="loop*", ENV{UDISKS_SYSTEM}="0"\n');
      this.started.push(['udev rule', () => rmSync(RULE, { force: true })]);
    }
    if (run('udevadm', ['control', '--ping'], { allowFail: true, timeout: 3000 }).status !== 0) {
      const [cmd, args] = inHostNetwork(UDEVD, ['--daemon']);
      run(cmd, args);
      this.started.push(['udevd', () => run('udevadm', ['control', '--exit'], { allowFail: true, timeout: 5000 })]);
      await until('udevd', () => run('udevadm', ['control', '--ping'], { allowFail: true, timeout: 3000 }).status === 0);
    } else {
      run('udevadm', ['control', '--reload'], { allowFail: true });
    }
    if (!udisksAnswers()) await this.startUdisks();
  }

  async startUdisks() {
    const [cmd, args] = inHostNetwork(UDISKSD, []);
    const proc = spawn(cmd, args, { stdio: 'ignore' });
    this.udisks = proc;
    this.started.push(['udisksd', () => stopPid(proc.pid)]);
    await until('udisksd', udisksAnswers);
  }

  // Stops udisksd, for the fault where it is not running: done once the bus
  // has let its name go, so that a call finds nobody rather than a service
  // on its way out.
  async stopUdisks() {
    if (this.udisks) stopPid(this.udisks.pid);
    this.udisks = null;
    await until('udisksd gone from the bus', () => !udisksAnswers());
  }

  async #session({ keyring, notifications }) {
    // A session bus that starts nothing by itself: a service the test
    // stopped stays stopped.
    const config = join(this.dir, 'session-bus.conf');
    writeFileSync(config, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=${join(this.dir, 'session-bus')}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`);
    const r = run('dbus-daemon', [`--config-file=${config}`, '--fork', '--print-address=1', '--print-pid=1']);
    const [address, pid] = r.stdout.trim().split('\n');
    this.sessionAddress = address.trim();
    this.started.push(['session bus', () => stopPid(Number(pid))]);
    mkdirSync(join(this.dir, 'run'), { mode: 0o700 });
    mkdirSync(join(this.dir, 'home'), { mode: 0o700 });
    if (keyring) await this.startKeyring();
    if (notifications) {
      const proc = spawn(PYTHON, [join(here, 'notification_recorder.py'), this.notificationsFile], { env: this.sessionEnv, stdio: 'ignore' });
      this.started.push(['notifications', () => stopPid(proc.pid)]);
      await until('the notification service', () => this.ownerOf('org.freedesktop.Notifications'));
    }
  }

  // The environment of a program of the desktop session.
  get sessionEnv() {
    // No accessibility bus on this desktop: GTK is told so rather than
    // left to look for one.
    const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: this.sessionAddress, XDG_RUNTIME_DIR: join(this.dir, 'run'), NO_AT_BRIDGE: '1' };
    if (this.display) env.DISPLAY = this.display;
    else delete env.DISPLAY;
    return env;
  }

  ownerOf(name) {
    return run('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.GetNameOwner', `string:${name}`],
      { env: this.sessionEnv, allowFail: true, timeout: 5000 }).status === 0;
  }

  async startKeyring() {
    const env = { ...this.sessionEnv, HOME: join(this.dir, 'home') };
    const proc = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], { env, stdio: ['pipe', 'ignore', 'ignore'] });
    proc.stdin.end(KEYRING_PASSWORD);
    this.keyring = proc;
    this.started.push(['keyring', () => stopPid(proc.pid)]);
    await until('the Secret Service', () => this.ownerOf('org.freedesktop.secrets'));
    // The name comes before the unlocked login keyring does.
    await until('the default keyring', () => {
      const r = run('gdbus', ['call', '--session', '--dest', 'org.freedesktop.secrets', '--object-path', '/org/freedesktop/secrets',
        '--method', 'org.freedesktop.Secret.Service.ReadAlias', 'default'], { env: this.sessionEnv, allowFail: true });
      return r.status === 0 && r.stdout.includes('/collection/');
    });
  }

  stopKeyring() {
    if (this.keyring) stopPid(this.keyring.pid);
    this.keyring = null;
  }

  // Locks the default collection, as a desktop does when the screen locks.
  lockKeyring() {
    this.gdbusSession(['--dest', 'org.freedesktop.secrets', '--object-path', '/org/freedesktop/secrets',
      '--method', 'org.freedesktop.Secret.Service.Lock', "[objectpath '/org/freedesktop/secrets/aliases/default']"]);
  }

  // Unlocks it again with its password, as a login does: no prompt.
  unlockKeyring() {
    run(PYTHON, [join(here, 'keyring_unlock.py'), KEYRING_PASSWORD], { env: this.sessionEnv });
  }

  gdbusSession(args) {
    return run('gdbus', ['call', '--session', ...args], { env: this.sessionEnv }).stdout;
  }

  // secret-tool's view of an item (its value, or '' when none).
  secretLookup(service, account) {
    const r = run('secret-tool', ['lookup', 'service', service, 'account', account], { env: this.sessionEnv, allowFail: true });
    return r.status === 0 ? r.stdout : '';
  }

  async #xvfb() {
    const proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    this.started.push(['Xvfb', () => stopPid(proc.pid)]);
    const number = await new Promise((res, rej) => {
      let text = '';
      proc.stdio[3].on('data', (d) => {
        text += d;
        if (text.includes('\n')) res(text.trim());
      });
      proc.once('exit', (code) => rej(new Error(`Xvfb ended with ${code}`)));
      setTimeout(() => rej(new Error('Xvfb did not start')), 15000);
    });
    this.display = `:${number}`;
  }

  // The dialog waited for, the other dialogs, and the windows on the desk.
  #deskState(dialog, seenAt) {
    const env = { ...process.env, DISPLAY: this.display };
    const look = (file) => {
      try {
        return readFileSync(file, 'utf8').trim();
      } catch {
        return '?';
      }
    };
    const about = (d) => {
      const threads = (() => {
        try {
          return readdirSync(`/proc/${d.pid}/task`).map((t) => `${t}:${procState(t)[0]}/${look(`/proc/${d.pid}/task/${t}/wchan`)}`);
        } catch {
          return [];
        }
      })();
      const windows = run('xdotool', ['search', '--pid', String(d.pid)], { env, allowFail: true, timeout: 5000 }).stdout?.trim().split('\n').filter(Boolean) ?? [];
      return `pid ${d.pid} ${JSON.stringify(d.args.slice(0, 2))} state ${procState(d.pid)[0]} threads [${threads.join(' ')}] windows (mapped or not) [${windows.join(' ')}]`;
    };
    const visible = run('xdotool', ['search', '--onlyvisible', '--name', '.'], { env, allowFail: true, timeout: 5000 }).stdout?.trim().split('\n').filter(Boolean) ?? [];
    return [
      dialog ? `waited on ${about(dialog)}, seen ${Math.round((Date.now() - seenAt) / 1000)} s ago` : 'no dialog was seen',
      `dialogs open now: ${this.dialogsOpen().map(about).join('; ') || 'none'}`,
      `visible windows on ${this.display}: ${visible.length}`,
    ].join('; ');
  }

  // The zenity dialogs open on this desk: pid and arguments.
  dialogsOpen() {
    const open = [];
    for (const pid of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
      try {
        const args = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').slice(0, -1);
        if (!args[0] || !args[0].endsWith('zenity')) continue;
        const env = readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
        if (env.includes(`DISPLAY=${this.display}`)) open.push({ pid: Number(pid), args: args.slice(1) });
      } catch {}
    }
    return open;
  }

  // Answers the next dialog as a person would: its window focused, the text
  // typed, then a key (Return validates, Escape cancels). Returns zenity's
  // arguments, which hold the dialog's texts and buttons. `shot`: a PNG of
  // the window, taken before anything is typed.
  // `first`: keys pressed before typing (ctrl+l opens a chooser's location field).
  // `settleMs`: how long the window gets to be ready for keys.
  async answerDialog({ text = '', key = 'Return', first = [], shot = '', settleMs = 300, timeoutMs = 30000 } = {}) {
    const env = { ...process.env, DISPLAY: this.display };
    const living = (pid) => alive(pid) && !/^Z/.test(procState(pid));
    // A dialog that ends before its window shows is passed over: the next
    // one is the one to answer.
    let dialog;
    let seenAt = 0;
    const window = await until('a dialog with its window', () => {
      if (!dialog || !living(dialog.pid)) {
        dialog = this.dialogsOpen().find((d) => living(d.pid));
        seenAt = Date.now();
      }
      if (!dialog) return false;
      const r = run('xdotool', ['search', '--onlyvisible', '--pid', String(dialog.pid)], { env, allowFail: true, timeout: 5000 });
      return r.status === 0 && r.stdout.trim().split('\n').pop();
    }, timeoutMs).catch((e) => {
      // What the desk looked like, for a window that never showed.
      throw new Error(`${e.message}: ${this.#deskState(dialog, seenAt)}`);
    });
    await sleep(settleMs); // drawn, not only mapped
    if (shot) run('import', ['-window', window, shot], { env });
    run('xdotool', ['windowfocus', '--sync', window], { env });
    for (const k of first) run('xdotool', ['key', k], { env });
    if (first.length) await sleep(300);
    if (text) {
      run('xdotool', ['type', '--delay', '20', text], { env });
      await sleep(settleMs); // a chooser looks the typed path up before it takes it
    }
    if (process.env.DESK_DEBUG) run('import', ['-window', window, `/tmp/desk-debug-${dialog.pid}.png`], { env });
    run('xdotool', ['key', key], { env });
    await until('the dialog to close', () => !alive(dialog.pid) || /^Z/.test(procState(dialog.pid)), 10000);
    return dialog.args;
  }

  notifications() {
    if (!existsSync(this.notificationsFile)) return [];
    return readFileSync(this.notificationsFile, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  }

  // A stick: a loop device over a new image, with an exFAT volume (label
  // given) mounted by exfat-fuse under /media/root, as udisks would mount it
  // on a kernel with exFAT; `label: null` leaves it blank.
  async makeStick({ sizeMB = 80, label = 'KEYS', mount = true } = {}) {
    const image = join(this.dir, `${STICK_TAG}${this.sticks.length}.img`);
    run('truncate', ['-s', `${sizeMB}M`, image]);
    const device = run('losetup', ['-P', '-f', '--show', image]).stdout.trim();
    const stick = { device, image, mount: '' };
    this.sticks.push(stick);
    if (label !== null) run('mkfs.exfat', ['-L', label, device]);
    this.settle(device);
    await this.waitUdisks(device, (info) => /HintSystem:\s+false/.test(info) && (label === null || info.includes(`IdLabel:                    ${label}`) || new RegExp(`IdLabel:\\s+${label}\\n`).test(info)));
    if (label !== null && mount) await this.mountStick(stick, label);
    return stick;
  }

  settle(device) {
    run('udevadm', ['trigger', '--action=change', device], { allowFail: true });
    run('udevadm', ['settle', '--timeout=10'], { allowFail: true });
  }

  udisksInfo(device) {
    const r = run('udisksctl', ['info', '-b', device], { allowFail: true, timeout: 10000 });
    return r.status === 0 ? r.stdout : '';
  }

  async waitUdisks(device, check, what = `udisks to see ${device}`) {
    await until(what, () => {
      const info = this.udisksInfo(device);
      return info && check(info);
    });
  }

  async mountStick(stick, label = 'ZAVORIVA', device = stick.device) {
    const point = join('/media/root', label);
    mkdirSync(point, { recursive: true });
    this.mountPoints.add(point);
    run('mount.exfat-fuse', [device, point]);
    stick.mount = point;
    stick.mountDevice = device;
    await this.waitUdisks(device, (info) => info.includes(point), `udisks to see ${point}`);
    return point;
  }

  unmountStick(stick) {
    if (!stick.mount) return;
    run('umount', [stick.mount], { allowFail: true });
    try {
      rmdirSync(stick.mount);
    } catch {}
    stick.mount = '';
  }

  // The stick pulled out: its volume gone and the loop device detached.
  async unplug(stick) {
    unmountAll(stick.device);
    if (stick.mount) {
      try {
        rmdirSync(stick.mount);
      } catch {}
    }
    stick.mount = '';
    run('losetup', ['-d', stick.device], { allowFail: true });
    // A detached loop device stays, empty: udisks then gives it no size.
    await until(`${stick.device} to go`, () => {
      const info = this.udisksInfo(stick.device);
      return !info || /\bSize:\s+0\n/.test(info);
    }, 15000);
    stick.detached = true;
  }

  // The same image plugged in again (a new loop device).
  async replug(stick, label) {
    stick.device = run('losetup', ['-P', '-f', '--show', stick.image]).stdout.trim();
    stick.detached = false;
    this.settle(stick.device);
    await this.waitUdisks(stick.device, (info) => /HintSystem:\s+false/.test(info));
    if (label) await this.mountStick(stick, label);
    return stick;
  }

  // Every step is tried whatever failed before it.
  stopSync() {
    if (this.stopped) return;
    this.stopped = true;
    process.removeListener('exit', this.exitHook);
    for (const stick of this.sticks) {
      if (stick.detached) continue;
      const fuse = fuseDaemonOf(stick.device);
      if (fuse) {
        try {
          process.kill(fuse, 'SIGCONT');
        } catch {}
      }
      unmountAll(stick.device);
      if (stick.mount) {
        try {
          rmdirSync(stick.mount);
        } catch {}
      }
      run('losetup', ['-d', stick.device], { allowFail: true });
    }
    for (const point of this.mountPoints) {
      try {
        rmdirSync(point);
      } catch {}
    }
    for (const [, stop] of this.started.reverse()) {
      try {
        stop();
      } catch {}
    }
    rmSync(this.dir, { recursive: true, force: true });
  }

  async stop() {
    this.stopSync();
  }
}

// A HOME for the native agent: its configuration under ~/.config, the
// desktop session of the harness.
export class LinuxHome {
  constructor(desk) {
    this.desk = desk;
    this.home = mkdtempSync(join(tmpdir(), 'zanto-linux-home-'));
  }
  get env() {
    return { ...this.desk.sessionEnv, HOME: this.home };
  }
  get stateDir() {
    return join(this.home, '.config', 'ZANTO', 'Sorvane');
  }
  // Offline by hand before the agent starts; with a server address, the
  // dashboard's network switch has somewhere to go back to.
  networkOffline(server = '') {
    mkdirSync(this.stateDir, { recursive: true, mode: 0o700 });
    const lines = ['[ZANTO]', ...(server ? [`server_url=${server}`] : []), 'network_enabled=0'];
    writeFileSync(join(this.stateDir, 'zanto_sorvane.ini'), lines.map((l) => `${l}\r\n`).join(''), { mode: 0o600 });
  }
  notifications() {
    return this.desk.notifications();
  }
  // Lines reach the file within a few tens of milliseconds of being made.
  logFile() {
    Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 150);
    const p = join(this.stateDir, 'zanto_sorvane.log');
    return existsSync(p) ? readFileSync(p, 'utf8') : '';
  }
  cleanup() {
    rmSync(this.home, { recursive: true, force: true });
  }
}

export const linuxAgentBinary = (buildDir) => resolve(buildDir, 'zanto_sorvane-linux');
