// How soon the desk learns of a stick plugged in or pulled out, on both
// flavours: from the plug (or the pull) to the reply of the dashboard's
// waiting events request (/v1/gui-events) and to the desktop notification,
// median of 10 each, against the 1 s goal. The anchor, measured in the same
// run on the same agent: one key scan asked for by hand (/v1/gui-scan) with
// the stick in, which is what any look at the media costs; the ratios say
// how much the watch adds to it. The agents are offline by hand, so no
// state report scans beside. macOS: the simulated Mac, its diskutil slowed
// to 25 ms a run as on a Mac, a stick plugged with its key in place.
// Linux (as root, else skipped): a loop device over an exFAT image holding
// the key, attached and mounted, in the machine's real udisks2.
//
//   node bench/bench_media_watch.mjs [rounds]   (ZANTO_BUILD_DIR selects the build)
import { existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { MacHome, Agent, request, sleep, buildDir } from '../tests/e2e/lib/agent.mjs';
import { readGUIToken } from '../tests/e2e/lib/dashboard.mjs';
import { LinuxDesk, LinuxHome, linuxDeskUnavailable, linuxAgentBinary } from '../tests/e2e/lib/linux_desk.mjs';
import { makeKeyDocument } from '../tests/e2e/lib/webkey.mjs';

const rounds = Number(process.argv[2] || 10);
const UID = 'ZANTO-K-848401';

function gui(home, path) {
  const token = readGUIToken(home);
  return request('GET', `${path}${path.includes('?') ? '&' : '?'}t=${token}`, { headers: { 'X-ZANTO-GUI-Token': token } });
}

// A waiting events request at the current number; its `reply` resolves to
// the time it answered.
async function eventsRequest(home) {
  const seq = (await gui(home, '/v1/gui-state')).json.inventory_seq;
  await sleep(300); // nothing of that state request still on its way
  const reply = gui(home, `/v1/gui-events?since=${seq}`).then(() => performance.now());
  await sleep(50);
  return { reply };
}

// The moment a notification whose title or body holds `text` reaches the
// notifications file (one JSON object a line), polled every 2 ms past `size`.
async function noticeAt(file, text, size) {
  for (const deadline = performance.now() + 10000; performance.now() < deadline; await sleep(2)) {
    if (!existsSync(file) || statSync(file).size <= size) continue;
    const lines = readFileSync(file).subarray(size).toString('utf8').split('\n');
    for (const line of lines) {
      try {
        const n = JSON.parse(line);
        if (`${n.title} ${n.body}`.includes(text)) return performance.now();
      } catch {}
    }
  }
  return NaN;
}

const fileSize = (file) => (existsSync(file) ? statSync(file).size : 0);

// One plug and one pull, each timed to the events reply and to its notice.
async function cycle(home, notices, { plug, pull }) {
  const out = {};
  for (const [name, act, notice] of [['plug', plug, `${UID} · clé détectée`], ['pull', pull, 'déconnectée']]) {
    const events = await eventsRequest(home);
    const size = fileSize(notices);
    const t0 = performance.now();
    await act();
    const [eventsAt, noticeTime] = await Promise.all([events.reply, noticeAt(notices, notice, size)]);
    out[name] = { events: eventsAt - t0, notice: noticeTime - t0 };
    await sleep(200);
  }
  return out;
}

async function anchorScan(home) {
  const t0 = performance.now();
  await gui(home, '/v1/gui-scan');
  return performance.now() - t0;
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

async function measure(label, home, binary, { plug, pull }, notices) {
  const agent = await new Agent(home, ['-background'], { binary }).start();
  try {
    await agent.waitForLog(/^MEDIA WATCH STARTED /);
    const rows = [];
    const anchors = [];
    for (let i = 0; i < rounds; i++) {
      rows.push(await cycle(home, notices, { plug, pull }));
      await plug();
      await sleep(400);
      anchors.push(await anchorScan(home));
      await pull();
      await sleep(400);
    }
    const scan = median(anchors);
    const stat = (f) => median(rows.map(f));
    return {
      label,
      scan,
      plugEvents: stat((r) => r.plug.events),
      plugNotice: stat((r) => r.plug.notice),
      pullEvents: stat((r) => r.pull.events),
      pullNotice: stat((r) => r.pull.notice),
      worst: Math.max(...rows.flatMap((r) => [r.plug.events, r.plug.notice, r.pull.events, r.pull.notice])),
    };
  } finally {
    await agent.stop();
  }
}

const key = await makeKeyDocument({ uid: UID, pin: 'bench watch 8484' });
const results = [];

// macOS flavour on the simulated Mac.
{
  const home = new MacHome();
  home.networkOffline();
  home.macsim('fault', 'set', 'diskutil-delay', '25');
  const files = join(home.home, 'stick');
  mkdirSync(files);
  writeFileSync(join(files, `Bench-${UID}.zanto`), key.text, { mode: 0o600 });
  let disk = '';
  const notices = join(home.home, '.macsim', 'notifications.log');
  try {
    results.push(await measure('macOS', home, join(buildDir, 'zanto_sorvane'), {
      plug: async () => { disk = home.macsim('plug', '--volume', 'KEYS', '--name', 'Bench', '--files', files).trim(); },
      pull: async () => { home.macsim('unplug', disk); },
    }, notices));
  } finally {
    home.cleanup();
  }
}

// Linux flavour on the machine's real services.
const unavailable = linuxDeskUnavailable();
if (unavailable) {
  console.log(`linux flavour skipped (${unavailable})`);
} else {
  const desk = await LinuxDesk.start({ keyring: true, notifications: true });
  try {
    const home = new LinuxHome(desk);
    home.networkOffline();
    const stick = await desk.makeStick({ label: 'BENCH' });
    writeFileSync(join(stick.mount, `Bench-${UID}.zanto`), key.text, { mode: 0o600 });
    await desk.unplug(stick);
    results.push(await measure('linux', home, linuxAgentBinary(buildDir), {
      plug: async () => { await desk.replug(stick, 'BENCH'); },
      pull: async () => { await desk.unplug(stick); },
    }, desk.notificationsFile));
    home.cleanup();
  } finally {
    await desk.stop();
  }
}

const ms = (x) => `${x.toFixed(0).padStart(6)} ms`;
console.log(`media watch, median of ${rounds}: from the plug or the pull to the events reply and to the notification`);
console.log('flavour   plug→events  plug→notice  pull→events  pull→notice   worst    one scan (anchor)');
for (const r of results)
  console.log(`${r.label.padEnd(8)} ${ms(r.plugEvents)}  ${ms(r.plugNotice)}  ${ms(r.pullEvents)}  ${ms(r.pullNotice)} ${ms(r.worst)} ${ms(r.scan)}`);
for (const r of results)
  console.log(`${r.label}: plug→events ${(r.plugEvents / r.scan).toFixed(1)}x one scan, pull→events ${(r.pullEvents / r.scan).toFixed(1)}x; ` +
    `goal 1 s: ${[r.plugEvents, r.plugNotice, r.pullEvents, r.pullNotice].every((x) => x <= 1000) ? 'met' : 'missed'}`);
