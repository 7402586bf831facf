// Memory over time: the agent paired to the development server on a
// simulated Mac with 4 drives and 4 keys, under a steady load as a day at a
// desk brings it (a status request every 2 s, a server command every 10 s,
// a stick plugged or pulled every 60 s, the dashboard's long poll always
// waiting and the state read after each event it wakes for), for up to two
// hours. Resident, anonymous and private memory are sampled from /proc
// and their slope after the warm-up is fitted by least squares, in MB an
// hour, with its standard error and the slopes of the two halves of the
// window (a growth that levels off shows a smaller second half).
//
//   node bench/bench_soak.mjs [--minutes 120] [--warmup 15] [--load 1]
//        [--sample 30] [--fast] [--binary PATH] [--compare PATH]
//
// --fast: 6 minutes, 2 of warm-up, a sample every 5 s (noisy; for trying a
// change). --load N: N times the rates. --compare PATH: a second agent (an
// older build, say) under the same load in the same run, each in a network
// namespace of its own; the slopes are then given side by side. As root
// each agent runs in a network namespace of its own (ZANTO_BUILD_DIR selects
// the build).
import { writeFileSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { MacHome, Agent, sleep, request, agentBinary } from '../tests/e2e/lib/agent.mjs';
import { DevServer } from '../tests/e2e/lib/devserver.mjs';
import { makeKeyDocument } from '../tests/e2e/lib/webkey.mjs';
import { runPart, emit, option } from './namespaces.mjs';

const argv = process.argv.slice(2);
const fast = argv.includes('--fast');
const minutes = Number(option(argv, 'minutes', fast ? 6 : 120));
const warmup = Number(option(argv, 'warmup', fast ? 2 : 15));
const load = Number(option(argv, 'load', 1));
const sampleSeconds = Number(option(argv, 'sample', fast ? 5 : 30));

// One process's memory, from /proc (kB).
function memory(pid) {
  const out = {};
  for (const line of readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').split('\n')) {
    const m = line.match(/^(Rss|Anonymous|Private_Dirty|Private_Clean):\s+(\d+)/);
    if (m) out[m[1]] = Number(m[2]);
  }
  for (const line of readFileSync(`/proc/${pid}/status`, 'utf8').split('\n')) {
    const m = line.match(/^(Threads):\s+(\d+)/);
    if (m) out[m[1]] = Number(m[2]);
  }
  // The heap proper and the anonymous mappings beside it (thread arenas,
  // stacks, large blocks).
  let heap = 0;
  let anonMaps = 0;
  let current = null;
  for (const line of readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const head = line.match(/^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ (\d+)\s*(.*)$/);
    if (head) {
      current = head[2] === '[heap]' ? 'heap' : head[1] === '0' && head[2] === '' ? 'anon' : null;
      if (current === 'anon') anonMaps++;
      continue;
    }
    const rss = line.match(/^Rss:\s+(\d+)/);
    if (rss && current === 'heap') heap += Number(rss[1]);
  }
  out.heap = heap;
  out.anonMaps = anonMaps;
  out.fds = readdirSync(`/proc/${pid}/fd`).length;
  return out;
}

async function prepareMac() {
  const home = new MacHome();
  for (let i = 1; i <= 4; i++) {
    home.macsim('plug', '--volume', `KEYS${i}`, '--name', `Stick ${i}`);
    const uid = `ZANTO-K-30000${i}`;
    const key = await makeKeyDocument({ uid, pin: `soak pin ${i}` });
    writeFileSync(join(home.home, '.macsim', 'Volumes', `KEYS${i}`, `Soak${i}-${uid}.zanto`), key.text, { mode: 0o600 });
  }
  return home;
}

// Runs fn every periodMs until stop() says so; errors are counted.
function every(periodMs, fn, counts, name) {
  let stopped = false;
  const loop = (async () => {
    while (!stopped) {
      const t = Date.now();
      try {
        await fn();
        counts[name] = (counts[name] ?? 0) + 1;
      } catch {
        counts[`${name}Failed`] = (counts[`${name}Failed`] ?? 0) + 1;
      }
      await sleep(Math.max(0, periodMs - (Date.now() - t)));
    }
  })();
  return async () => {
    stopped = true;
    await loop;
  };
}

async function part(binary) {
  const server = await DevServer.start();
  const home = await prepareMac();
  await server.writeBootstrapFile(join(home.home, 'Downloads'));
  const agent = await new Agent(home, ['-background'], { binary }).start();
  const counts = {};
  const stops = [];
  try {
    await agent.waitForLog(/^AUTO PAIRING OK /, 30000);
    await agent.waitForLog(/^STARTUP REFRESH complete /, 30000);
    const token = readFileSync(join(home.stateDir, 'gui_token'), 'utf8').trim();
    const gui = (path) => request('GET', `${path}${path.includes('?') ? '&' : '?'}t=${token}`, { headers: { 'X-ZANTO-GUI-Token': token } });
    const scale = (ms) => ms / load;
    stops.push(every(scale(2000), () => request('GET', '/v1/status', { origin: 'https://web.example' }), counts, 'status'));
    let kind = 0;
    stops.push(
      every(scale(10000), async () => {
        const id = await server.queueCommand(kind++ % 2 ? 'drives' : 'scan');
        const r = await server.waitForResult(id, 30000);
        if (!r.success) throw new Error(r.error);
      }, counts, 'commands'),
    );
    let plugged = null;
    stops.push(
      every(scale(60000), async () => {
        if (plugged) home.macsim('unplug', plugged), (plugged = null);
        else plugged = home.macsim('plug', '--volume', 'SOAK', '--name', 'Soak stick').trim();
      }, counts, 'plugs'),
    );
    let seq = 0;
    stops.push(
      every(0, async () => {
        const r = await gui(`/v1/gui-events?since=${seq}`);
        if (r.json?.seq > seq) {
          seq = r.json.seq;
          await gui('/v1/gui-state');
        }
      }, counts, 'events'),
    );
    // The server's record of requests is not what is measured: emptied now and then.
    stops.push(every(300000, () => server.clearRequests(), counts, 'cleared'));

    const started = Date.now();
    const pid = agent.proc.pid;
    while (Date.now() - started < minutes * 60000) {
      emit({ sample: { t: (Date.now() - started) / 1000, ...memory(pid) } });
      await sleep(sampleSeconds * 1000);
    }
    emit({ sample: { t: (Date.now() - started) / 1000, ...memory(pid) } });
    emit({ done: { counts, violations: (await server.violations()).length } });
  } finally {
    // Stopped, not awaited: a loop may be in its pause, the long poll ends
    // with the agent.
    for (const s of stops) s();
    await agent.stop();
    await server.stop();
    home.cleanup();
  }
}

// Least squares of y (kB) over t (s): slope in MB an hour and its standard error.
function fit(points) {
  const n = points.length;
  if (n < 3) return { slope: NaN, se: NaN };
  const mt = points.reduce((a, p) => a + p.t, 0) / n;
  const my = points.reduce((a, p) => a + p.y, 0) / n;
  let sxx = 0;
  let sxy = 0;
  for (const p of points) {
    sxx += (p.t - mt) ** 2;
    sxy += (p.t - mt) * (p.y - my);
  }
  const b = sxy / sxx;
  let sse = 0;
  for (const p of points) sse += (p.y - my - b * (p.t - mt)) ** 2;
  const se = Math.sqrt(sse / (n - 2) / sxx);
  const perHour = (kbPerSecond) => (kbPerSecond * 3600) / 1024;
  return { slope: perHour(b), se: perHour(se) };
}

function report(label, samples) {
  const after = samples.filter((s) => s.t >= warmup * 60);
  const half = after.length ? after[0].t + (after.at(-1).t - after[0].t) / 2 : 0;
  const line = (name) => {
    const pts = (list) => list.map((s) => ({ t: s.t, y: s[name] }));
    const all = fit(pts(after));
    const first = fit(pts(after.filter((s) => s.t <= half)));
    const second = fit(pts(after.filter((s) => s.t >= half)));
    const mb = (kb) => (kb / 1024).toFixed(2);
    const f = (x) => (Number.isFinite(x) ? x.toFixed(3) : '-').padStart(7);
    return `${label.padEnd(10)} ${name.padEnd(13)} ${mb(after[0]?.[name] ?? 0).padStart(7)} ${mb(after.at(-1)?.[name] ?? 0).padStart(7)}  ${f(all.slope)} ± ${f(all.se).trim().padEnd(6)} ${f(first.slope)} ${f(second.slope)}`;
  };
  return ['Rss', 'Anonymous', 'Private_Dirty', 'heap'].map(line);
}

if (argv[0] === '--part') {
  await part(option(argv, 'binary', agentBinary));
  process.exit(0);
}

const script = fileURLToPath(import.meta.url);
const binaries = [['this build', option(argv, 'binary', agentBinary)]];
const other = option(argv, 'compare', null);
if (other) binaries.push(['compared', other]);
console.log(`soak: ${minutes} min (${warmup} min warm-up), load x${load}, a sample every ${sampleSeconds} s`);
const passOn = ['--minutes', String(minutes), '--warmup', String(warmup), '--load', String(load), '--sample', String(sampleSeconds)];
const results = await Promise.all(
  binaries.map(async ([label, binary]) => {
    const samples = [];
    const done = await runPart(script, [...passOn, '--binary', binary], (o) => {
      if (!o.sample) return;
      samples.push(o.sample);
      if (process.env.BENCH_SHOW_SAMPLES) console.log(label, JSON.stringify(o.sample));
    });
    return { label, samples, done };
  }),
);
console.log('');
console.log('agent      memory        MB at warm-up end  slope MB/h after warm-up  first half  second half');
console.log('                          start     end');
for (const r of results) for (const l of report(r.label, r.samples)) console.log(l);
for (const r of results) {
  const last = r.samples.at(-1) ?? {};
  console.log(`${r.label}: threads ${last.Threads}, descriptors ${last.fds}, anonymous mappings ${last.anonMaps}; load done ${JSON.stringify(r.done.counts)}; protocol violations ${r.done.violations}`);
}
