// Idle footprint of the agent on a simulated Mac with 4 plugged drives and
// 4 keys: first an agent started in offline mode, then one paired to the
// development server in steady state (a poll every 5 s, the state report
// every 20 s). For each, over the same window (60 s unless given as the
// first argument): resident and anonymous memory, threads, and CPU time per
// minute, with the share of the child processes (the simulated macOS
// tools), set against the goals.
//
//   node bench/bench_idle.mjs [seconds]     (ZANTO_BUILD_DIR selects the build)
import { writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { MacHome, Agent, sleep } from '../tests/e2e/lib/agent.mjs';
import { DevServer } from '../tests/e2e/lib/devserver.mjs';
import { makeKeyDocument } from '../tests/e2e/lib/webkey.mjs';
import { procStatus, privateKB, cpuTimes } from './idle_sampling.mjs';

const windowSeconds = Number(process.argv[2] || 60);
const GOALS = { rssMB: 16, anonMB: 4, cpuPerMinute: 0.6 };

async function prepareMac() {
  const home = new MacHome();
  for (let i = 1; i <= 4; i++) {
    home.macsim('plug', '--volume', `KEYS${i}`, '--name', `Stick ${i}`);
    const uid = `ZANTO-K-10000${i}`;
    const key = await makeKeyDocument({ uid, pin: `idle bench pin ${i}` });
    writeFileSync(join(home.home, '.macsim', 'Volumes', `KEYS${i}`, `Bench${i}-${uid}.zanto`), key.text, { mode: 0o600 });
  }
  return home;
}

function writeSettings(home, origin, online) {
  mkdirSync(home.stateDir, { recursive: true });
  const lines = [
    '[ZANTO]',
    `server_url=${origin}`,
    'server_url_mode=auto',
    `network_enabled=${online ? 1 : 0}`,
    'network_offline_until_unix=0',
    'startup_refresh_seconds=3',
  ];
  writeFileSync(join(home.stateDir, 'zanto_sorvane.ini'), lines.map((l) => `${l}\r\n`).join(''), { mode: 0o600 });
}

// A poll of this device with the state report, after seq.
function nextReport(server, device, since) {
  return server.waitForRequest((r) => r.action === 'poll' && r.device_uid === device && r.seq > since && r.body?.state, 60000);
}

// Samples the agent over the window. Online, the window runs from one state
// report to another, so that it holds whole report periods.
async function measure(label, agent, home, server, device) {
  const pid = agent.proc.pid;
  let since = 0;
  if (server) since = (await nextReport(server, device, (await server.requests()).at(-1)?.seq ?? 0)).seq;
  const callsBefore = home.calls().length;
  const t0 = cpuTimes(pid);
  const started = Date.now();
  let peakThreads = 0;
  while (Date.now() - started < windowSeconds * 1000) {
    peakThreads = Math.max(peakThreads, procStatus(pid).Threads);
    await sleep(200);
  }
  if (server) await nextReport(server, device, (await server.requests()).at(-1)?.seq ?? since);
  const elapsed = (Date.now() - started) / 1000;
  const t1 = cpuTimes(pid);
  const st = procStatus(pid);
  const toolRuns = home.calls().length - callsBefore;
  if (process.env.BENCH_SHOW_CALLS) for (const c of home.calls().slice(callsBefore)) console.log('   ', JSON.stringify(c));
  const perMinute = (x) => (x * 60) / elapsed;
  const own = t1.user + t1.system - t0.user - t0.system;
  const children = t1.childUser + t1.childSystem - t0.childUser - t0.childSystem;
  let polls = 0;
  let reports = 0;
  if (server) {
    const reqs = (await server.requests({ since, action: 'poll' })).filter((r) => r.device_uid === device);
    polls = reqs.length;
    reports = reqs.filter((r) => r.body?.state).length;
  }
  return {
    label,
    elapsed,
    rssMB: st.VmRSS / 1024,
    anonMB: st.RssAnon / 1024,
    privateMB: privateKB(pid) / 1024,
    threads: st.Threads,
    peakThreads,
    own: perMinute(own),
    children: perMinute(children),
    total: perMinute(own + children),
    toolRuns: perMinute(toolRuns),
    polls: perMinute(polls),
    reports: perMinute(reports),
    perReport: reports ? { children: children / reports, toolRuns: toolRuns / reports } : null,
  };
}

async function offlineRun() {
  const home = await prepareMac();
  writeSettings(home, 'https://zanto.example', false);
  const agent = await new Agent(home, ['-background']).start();
  try {
    await sleep(3000);
    return await measure('offline', agent, home, null, null);
  } finally {
    await agent.stop();
    home.cleanup();
  }
}

async function onlineRun() {
  const server = await DevServer.start();
  const home = await prepareMac();
  await server.writeBootstrapFile(join(home.home, 'Downloads'));
  const agent = await new Agent(home, ['-background']).start();
  try {
    const paired = await agent.waitForLog(/^AUTO PAIRING OK /, 20000);
    const device = paired.match(/device="([^"]+)"/)[1];
    await agent.waitForLog(/^STARTUP REFRESH complete /, 20000);
    const r = await measure('online', agent, home, server, device);
    const v = await server.violations();
    if (v.length) console.log(`  (the server recorded ${v.length} protocol violations)`);
    return r;
  } finally {
    await agent.stop();
    await server.stop();
    home.cleanup();
  }
}

const fmt = (x, w = 7, d = 2) => x.toFixed(d).padStart(w);
console.log(`agent idle for ${windowSeconds} s or more, with 4 drives and 4 keys`);
console.log(`goals: RSS <= ${GOALS.rssMB} MB, anonymous <= ${GOALS.anonMB} MB, CPU <= ${GOALS.cpuPerMinute} s a minute online`);
const rows = [await offlineRun(), await onlineRun()];
console.log('');
console.log('mode     window s  RSS MB  anon MB  private MB  threads (peak)  CPU s/min  agent  children  tool runs/min  polls/min  reports/min');
for (const r of rows) {
  console.log(
    `${r.label.padEnd(8)} ${fmt(r.elapsed, 8, 1)} ${fmt(r.rssMB)} ${fmt(r.anonMB, 8)} ${fmt(r.privateMB, 11)}  ${String(r.threads).padStart(7)} (${r.peakThreads})` +
      `  ${fmt(r.total, 9, 3)} ${fmt(r.own, 6, 3)} ${fmt(r.children, 9, 3)} ${fmt(r.toolRuns, 14, 1)} ${fmt(r.polls, 10, 1)} ${fmt(r.reports, 12, 1)}`,
  );
}
const online = rows[1];
if (online.perReport)
  console.log(`online: each state report costs ${online.perReport.toolRuns.toFixed(0)} tool runs and ${(online.perReport.children * 1000).toFixed(0)} ms of child CPU`);
console.log(
  `online against the goals: RSS ${(online.rssMB / GOALS.rssMB).toFixed(2)}x, anonymous ${(online.anonMB / GOALS.anonMB).toFixed(2)}x, ` +
    `CPU ${(online.total / GOALS.cpuPerMinute).toFixed(2)}x (agent ${(online.own / GOALS.cpuPerMinute).toFixed(2)}x, ` +
    `children ${((100 * online.children) / Math.max(online.total, 1e-9)).toFixed(0)} % of the CPU time)`,
);
