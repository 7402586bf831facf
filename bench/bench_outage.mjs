// What an outage costs and how soon the agent is back: this build against
// an older one (the anchor: the build of the commit this branch started
// from, which retries every 2 s for ever) in the same run, each in a network namespace of its own,
// each on a simulated Mac with 4 drives and 4 keys paired to its own
// development server (HTTPS on an address of its own).
//
// 1. The server answers nothing (every connection closed) for a few minutes,
//    then answers again, right after an attempt, so that the wait is the
//    longest the agent makes: seconds until its next poll is answered.
// 2. The network goes away (the server's address removed) for --minutes:
//    tool runs (each attempt builds the state report) and attempts, and the
//    same per hour. Then the address comes back, right after an attempt of
//    a spaced-out wait: seconds until the next poll reaches the server.
//
//   node bench/bench_outage.mjs [--minutes 60] [--fast] [--old PATH]
//
// --fast: 8 minutes without network (the first 2 minutes, at the 2 s pace,
// weigh more in a short window: the hourly figure is then an upper bound).
// --old PATH: the anchor's executable (required). To build it from the
// commit this branch started from:
//   git archive $(git merge-base HEAD main) | tar -x -C /tmp/anchor
//   cmake -S /tmp/anchor -B /tmp/anchor/build -DCMAKE_BUILD_TYPE=RelWithDebInfo
//   cmake --build /tmp/anchor/build --target zanto_sorvane
// Needs root (network namespaces, addresses); ZANTO_BUILD_DIR selects the
// build whose macsim both use.
import { writeFileSync, statSync, readFileSync, mkdtempSync, rmSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { MacHome, Agent, sleep, until, agentBinary } from '../tests/e2e/lib/agent.mjs';
import { DevServer, createTestCertificates } from '../tests/e2e/lib/devserver.mjs';
import { makeKeyDocument } from '../tests/e2e/lib/webkey.mjs';
import { runPart, emit, option, namespacesAvailable } from './namespaces.mjs';
import { cpuTimes } from './idle_sampling.mjs';

const argv = process.argv.slice(2);
const fast = argv.includes('--fast');
const minutes = Number(option(argv, 'minutes', fast ? 8 : 60));
const ADDRESS = '10.213.9.1';
const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'] });

// Bursts of tool runs, one an attempt (the state report), seen in the size
// of the simulated Mac's record of tool runs.
class Attempts {
  constructor(home) {
    this.file = join(home.home, '.macsim', 'calls.log');
    this.times = [];
    this.running = true;
    this.loop = (async () => {
      let size = this.size();
      let last = 0;
      while (this.running) {
        const now = this.size();
        if (now !== size) {
          if (Date.now() - last > 1000) this.times.push(Date.now());
          last = Date.now();
          size = now;
        }
        await sleep(100);
      }
    })();
  }
  size() {
    try {
      return statSync(this.file).size;
    } catch {
      return 0;
    }
  }
  runs() {
    try {
      return readFileSync(this.file, 'utf8').split('\n').filter((l) => l).length;
    } catch {
      return 0;
    }
  }
  // Right after an attempt whose pause before it was at least `pause` ms;
  // when its tool runs are done.
  async afterPause(pause, timeoutMs) {
    await until(`an attempt after ${pause} ms`, () => {
      const t = this.times;
      const ago = Date.now() - (t.at(-1) ?? 0);
      return t.length >= 2 && t.at(-1) - t.at(-2) >= pause && ago > 1500 && ago < 4000;
    }, timeoutMs);
    return this.times.at(-1) - this.times.at(-2);
  }
  stop() {
    this.running = false;
    return this.loop;
  }
}

async function prepareMac() {
  const home = new MacHome();
  for (let i = 1; i <= 4; i++) {
    home.macsim('plug', '--volume', `KEYS${i}`, '--name', `Stick ${i}`);
    const uid = `ZANTO-K-40000${i}`;
    const key = await makeKeyDocument({ uid, pin: `outage pin ${i}` });
    writeFileSync(join(home.home, '.macsim', 'Volumes', `KEYS${i}`, `Bench${i}-${uid}.zanto`), key.text, { mode: 0o600 });
  }
  return home;
}

// The first poll after `since` that the server answered.
const answered = (server, since, timeoutMs) =>
  server.waitForRequest((r) => r.action === 'poll' && r.seq > since && r.status === 200, timeoutMs);
const lastSeq = async (server) => (await server.requests()).at(-1)?.seq ?? 0;

async function part(binary) {
  ip('addr', 'add', `${ADDRESS}/32`, 'dev', 'lo');
  const dir = mkdtempSync(join(tmpdir(), 'zanto-outage-bench-'));
  const certs = createTestCertificates(dir, [ADDRESS, '127.0.0.1']);
  const server = await DevServer.start({ tls: certs, name: ADDRESS, host: '0.0.0.0' });
  await server.checks({ cadence: false });  // the anchor keeps other rules
  const home = await prepareMac();
  home.macsim('trust-add', certs.ca);
  await server.writeBootstrapFile(join(home.home, 'Downloads'));
  const agent = await new Agent(home, ['-background'], { binary }).start();
  const attempts = new Attempts(home);
  try {
    await agent.waitForLog(/^STARTUP REFRESH complete /, 30000);
    await sleep(5000);

    // 1. No response, then the server answers again. (Over TLS the server
    // closes the connection: it cannot reset one.)
    await server.fault('close', { action: '*', count: 1000000 });
    const silentFrom = Date.now();
    // Past 2 minutes the spaced-out waits reach 60 s in 4 more attempts; the
    // anchor never spaces out (then: right after any attempt).
    await sleep(200000);
    const pause = await attempts.afterPause(50000, 90000).catch(() => attempts.afterPause(1000, 10000));
    let since = await lastSeq(server);
    await server.clearFaults();
    const cleared = Date.now();
    const back = await answered(server, since, 120000);
    emit({ event: { silentBack: Date.parse(back.at) - cleared, lastPause: pause, silentFor: cleared - silentFrom } });
    await sleep(10000);

    // 2. No network for the window.
    const runsBefore = attempts.runs();
    const countBefore = attempts.times.length;
    const cpuBefore = cpuTimes(agent.proc.pid);
    ip('addr', 'del', `${ADDRESS}/32`, 'dev', 'lo');
    const goneAt = Date.now();
    await sleep(minutes * 60000);
    const runs = attempts.runs() - runsBefore;
    const made = attempts.times.length - countBefore;
    const window = Date.now() - goneAt;
    const cpuAfter = cpuTimes(agent.proc.pid);
    const cpu = (t) => t.user + t.system + t.childUser + t.childSystem;
    const spaced = await attempts.afterPause(15000, 70000).catch(() => attempts.afterPause(1000, 10000));
    since = await lastSeq(server);
    ip('addr', 'add', `${ADDRESS}/32`, 'dev', 'lo');
    const restored = Date.now();
    const poll = await server.waitForRequest((r) => r.action === 'poll' && r.seq > since, 120000);
    emit({
      done: {
        runs,
        attempts: made,
        windowMinutes: window / 60000,
        cpuSeconds: cpu(cpuAfter) - cpu(cpuBefore),
        networkBack: Date.parse(poll.at) - restored,
        lastPauseBeforeNetwork: spaced,
      },
    });
  } finally {
    if (process.env.BENCH_SHOW_LOG) process.stderr.write(`${agent.messages().filter((m) => /^SERVER /.test(m)).join('\n')}\n`);
    await attempts.stop();
    await agent.stop();
    await server.stop();
    home.cleanup();
    rmSync(dir, { recursive: true, force: true });
  }
}

if (argv[0] === '--part') {
  await part(option(argv, 'binary', agentBinary));
  process.exit(0);
}

if (!namespacesAvailable()) {
  console.log('bench_outage: skipped (needs root with unshare and ip: each agent gets a network namespace of its own)');
  process.exit(0);
}
const script = fileURLToPath(import.meta.url);
const anchor = option(argv, 'old', null);
if (!anchor) {
  console.log('bench_outage: skipped (give the anchor with --old PATH; the head of this file says how to build it)');
  process.exit(0);
}
console.log(`outage: a silent server, then ${minutes} min without network; this build against ${anchor}`);
const rows = await Promise.all(
  [['this build', agentBinary], ['anchor', anchor]].map(async ([label, binary]) => {
    const events = {};
    const done = await runPart(script, ['--minutes', String(minutes), '--binary', binary], (o) => {
      if (o.event) Object.assign(events, o.event);
    });
    return { label, ...done, ...events };
  }),
);
const s = (ms) => `${(ms / 1000).toFixed(1)} s`;
console.log('');
console.log('agent        without network: min  attempts  tool runs  per attempt  tool runs/h  CPU s/h');
for (const r of rows) {
  r.perHour = (r.runs * 60) / r.windowMinutes;
  console.log(
    `${r.label.padEnd(12)} ${r.windowMinutes.toFixed(1).padStart(21)} ${String(r.attempts).padStart(9)} ${String(r.runs).padStart(10)}` +
      ` ${(r.runs / Math.max(1, r.attempts)).toFixed(1).padStart(12)} ${r.perHour.toFixed(0).padStart(12)} ${((r.cpuSeconds * 60) / r.windowMinutes).toFixed(1).padStart(8)}`,
  );
}
console.log('');
console.log('agent        back online: silent server answers again (pause before)   network comes back (pause before)');
for (const r of rows)
  console.log(`${r.label.padEnd(12)} ${s(r.silentBack).padStart(40)} (${s(r.lastPause)})  ${s(r.networkBack).padStart(26)} (${s(r.lastPauseBeforeNetwork)})`);
const [mine, old] = rows;
console.log('');
console.log(`tool runs an hour without network: ${(mine.perHour / old.perHour).toFixed(3)} of the anchor's (goal: at most 0.1)`);
console.log(`back online: ${s(mine.networkBack)} after a network change (goal: 5 s), ${s(mine.silentBack)} after a silent server answers again (goal: 65 s)`);
