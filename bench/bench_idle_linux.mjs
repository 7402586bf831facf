// Idle footprint of the native Linux flavour online, on the machine's real
// services, beside the macOS flavour on its simulated Mac in the same run:
// each with 4 sticks of one key each, paired to the development server in
// steady state (a poll every 5 s, the state report every 20 s). The Linux
// flavour twice: on the harness's bare session bus (no status-notifier
// watcher: the tray waits), and as a normal user on a desktop session whose
// xfce4-panel shows its tray icon. Over the same window (60 s unless given):
// resident and anonymous memory, threads, CPU time a minute (the agent and
// its child processes). Needs root.
//
//   node bench/bench_idle_linux.mjs [seconds]   (ZANTO_BUILD_DIR selects the build)
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { MacHome, Agent, sleep, buildDir } from '../tests/e2e/lib/agent.mjs';
import { DevServer } from '../tests/e2e/lib/devserver.mjs';
import { LinuxDesk, LinuxHome, linuxDeskUnavailable, linuxAgentBinary } from '../tests/e2e/lib/linux_desk.mjs';
import { LinuxSession, linuxSessionUnavailable } from '../tests/e2e/lib/linux_session.mjs';
import { makeKeyDocument } from '../tests/e2e/lib/webkey.mjs';
import { procStatus, cpuTimes } from './idle_sampling.mjs';

const windowSeconds = Number(process.argv[2] || 60);
const unavailable = linuxDeskUnavailable();
if (unavailable) {
  console.log(`bench_idle_linux: skipped (${unavailable})`);
  process.exit(0);
}

const keys = await Promise.all([1, 2, 3, 4].map((i) => makeKeyDocument({ uid: `ZANTO-K-20000${i}`, pin: `idle pin ${i}` })));

async function measure(label, pid, server, device) {
  const report = (since) =>
    server.waitForRequest((r) => r.action === 'poll' && r.device_uid === device && r.seq > since && r.body?.state, 60000);
  const since = (await report((await server.requests()).at(-1)?.seq ?? 0)).seq;
  const t0 = cpuTimes(pid);
  const started = Date.now();
  let peak = 0;
  while (Date.now() - started < windowSeconds * 1000) {
    peak = Math.max(peak, procStatus(pid).Threads);
    await sleep(200);
  }
  await report((await server.requests()).at(-1)?.seq ?? since);
  const elapsed = (Date.now() - started) / 1000;
  const t1 = cpuTimes(pid);
  const st = procStatus(pid);
  const own = t1.user + t1.system - t0.user - t0.system;
  const children = t1.childUser + t1.childSystem - t0.childUser - t0.childSystem;
  const reports = (await server.requests({ since, action: 'poll' })).filter((r) => r.device_uid === device && r.body?.state).length;
  return { label, elapsed, rssMB: st.VmRSS / 1024, anonMB: st.RssAnon / 1024, threads: st.Threads, peak,
    own: (own * 60) / elapsed, children: (children * 60) / elapsed, reports };
}

async function online(label, home, binary) {
  const server = await DevServer.start();
  await server.writeBootstrapFile(join(home.home, 'Downloads'));
  const agent = await new Agent(home, ['-background'], { binary }).start();
  try {
    const device = (await agent.waitForLog(/^AUTO PAIRING OK /, 30000)).match(/device="([^"]+)"/)[1];
    await agent.waitForLog(/^STARTUP REFRESH complete /, 30000);
    const r = await measure(label, agent.proc.pid, server, device);
    r.violations = (await server.violations()).length;
    return r;
  } finally {
    await agent.stop();
    await server.stop();
    home.cleanup();
  }
}

// The agent of a desktop session's user, its tray in the session's panel.
async function onlineWithTray(label, binary) {
  const session = await LinuxSession.start();
  const server = await DevServer.start();
  try {
    for (const [i, key] of keys.entries()) {
      const stick = await session.userStick({ label: `KEYS${i + 1}` });
      writeFileSync(join(stick.mount, `Bench${i + 1}-${key.doc.key_uid}.zanto`), key.text);
    }
    const installed = join(session.home, '.local', 'bin', 'zanto_sorvane-linux');
    session.asUser('install', ['-m', '0755', binary, installed]);
    const record = await server.bootstrapRecord();
    session.writeAsUser(join(session.home, 'Downloads', 'zanto-pair.json'), record.fileText, 0o600);
    await session.logIn();
    session.startInSession(installed, ['-background'], 'bench-agent');
    const device = (await session.waitForLog(/^AUTO PAIRING OK /, 30000)).match(/device="([^"]+)"/)[1];
    await session.waitForLog(/^STARTUP REFRESH complete /, 30000);
    await session.waitForLog(/^LINUX TRAY SHOWN /, 30000);
    const r = await measure(label, session.processesRunning(installed)[0], server, device);
    r.violations = (await server.violations()).length;
    return r;
  } finally {
    await server.stop();
    session.stopSync();
  }
}

const rows = [];
const desk = await LinuxDesk.start({ keyring: true, notifications: true });
try {
  const home = new LinuxHome(desk);
  for (const [i, key] of keys.entries()) {
    const stick = await desk.makeStick({ label: `KEYS${i + 1}` });
    writeFileSync(join(stick.mount, `Bench${i + 1}-${key.doc.key_uid}.zanto`), key.text, { mode: 0o600 });
  }
  rows.push(await online('linux', home, linuxAgentBinary(buildDir)));
} finally {
  await desk.stop();
}
const noSession = linuxSessionUnavailable();
if (noSession) console.log(`linux with its tray: skipped (${noSession})`);
else rows.push(await onlineWithTray('linux+tray', linuxAgentBinary(buildDir)));
const mac = new MacHome();
for (const [i, key] of keys.entries()) {
  mac.macsim('plug', '--volume', `KEYS${i + 1}`, '--name', `Stick ${i + 1}`);
  writeFileSync(join(mac.home, '.macsim', 'Volumes', `KEYS${i + 1}`, `Bench${i + 1}-${key.doc.key_uid}.zanto`), key.text, { mode: 0o600 });
}
rows.push(await online('macOS', mac, join(buildDir, 'zanto_sorvane')));

const fmt = (x, w = 7, d = 2) => x.toFixed(d).padStart(w);
console.log(`idle online for ${windowSeconds} s or more, 4 sticks with a key each`);
console.log('flavour     window s  RSS MB  anon MB  threads (peak)  CPU s/min  agent  children  reports  violations');
for (const r of rows)
  console.log(`${r.label.padEnd(11)} ${fmt(r.elapsed, 8, 1)} ${fmt(r.rssMB)} ${fmt(r.anonMB, 8)}  ${String(r.threads).padStart(7)} (${r.peak})` +
    `  ${fmt(r.own + r.children, 9, 3)} ${fmt(r.own, 6, 3)} ${fmt(r.children, 9, 3)} ${String(r.reports).padStart(8)} ${String(r.violations).padStart(11)}`);
const m = rows.at(-1);
for (const l of rows.slice(0, -1))
  console.log(`${l.label} against macOS (simulated): RSS ${(l.rssMB / m.rssMB).toFixed(2)}x, anonymous ${(l.anonMB / m.anonMB).toFixed(2)}x, CPU ${((l.own + l.children) / (m.own + m.children)).toFixed(2)}x`);
