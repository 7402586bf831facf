// A guided run of the server path on a simulated Mac: the development ZANTO
// server hands out a personalised download of the agent, the agent pairs
// itself without any typing, reports its keys and drives, and answers the
// commands the server queues (a PIN typed at the desk for a signature
// included). Then, briefly, the web page's side on the same Mac.
import { join } from 'node:path';
import { mkdirSync, writeFileSync } from 'node:fs';
import { MacHome, Agent, request, buildDir, agentBinary } from '../tests/e2e/lib/agent.mjs';
import { DevServer } from '../tests/e2e/lib/devserver.mjs';
import { makeKeyDocument, verifySignature } from '../tests/e2e/lib/webkey.mjs';

const UID = 'ZANTO-K-424242';
const PIN = 'demo pin 2468';

const step = (text) => console.log(`\n== ${text}`);
const note = (text) => console.log(`   ${text}`);

const server = await DevServer.start();
const home = new MacHome();
let agent;
let logShown = 0;
// The agent's log lines since the last call, without their time stamps.
function agentLog(filter = () => true) {
  const lines = agent.messages();
  for (const l of lines.slice(logShown)) if (filter(l)) console.log(`   agent | ${l}`);
  logShown = lines.length;
}
const notHttp = (l) => !l.startsWith('HTTP ') && !l.startsWith('KEY MONITOR');

function describeState(state) {
  note(`status ${state.status}, ${state.hostname || '(no host name)'}, ${state.hardware.model ?? ''} ${state.hardware.os_version ?? ''}`);
  note(`autostart ${state.autostart.enabled ? 'on' : 'off'} (${state.autostart.method})`);
  for (const d of state.drives ?? []) note(`drive ${d.id} "${d.name}" ${d.size_human}${d.mount ? ` mounted at ${d.mount.replace(home.home, '~')}` : ' (not mounted)'}`);
  for (const k of state.keys) note(`key   ${k.key_uid} on ${k.drive_id}, owner ${k.owner_hint || '?'}, trusted ${k.trusted}`);
}

async function command(type, payload = {}) {
  const id = await server.queueCommand(type, payload);
  const r = await server.waitForResult(id, 60000);
  const shown = JSON.stringify(r.result)?.replaceAll(home.home, '~') ?? 'null';
  const clipped = shown.length > 150 ? `${shown.slice(0, 150)}…` : shown;
  note(`command ${id} ${type} ${JSON.stringify(payload)} -> ${r.success ? 'ok' : `error "${r.error}"`} ${clipped}`);
  return r;
}

try {
  step(`the development ZANTO server runs at ${server.origin}`);

  step('the user downloads ZANTO Sorvane from the server\'s login page: a personalised copy');
  const appDir = join(home.home, 'Applications', 'ZANTO Sorvane');
  mkdirSync(appDir, { recursive: true });
  const download = await server.personalisedDownload(agentBinary, join(appDir, 'zanto_sorvane'));
  note(`${download.path.replace(home.home, '~')} carries a bootstrap record for ${download.record.server_url} in its embedded block`);

  step('a USB stick with a key made by the web page (WebCrypto) is plugged in, and a blank one');
  const stick = home.macsim('plug', '--volume', 'KEYS', '--name', 'SanDisk Cruzer').trim();
  const key = await makeKeyDocument({ uid: UID, pin: PIN });
  writeFileSync(join(home.home, '.macsim', 'Volumes', 'KEYS', `Demo-User-${UID}.zanto`), key.text);
  const blank = home.macsim('plug', '--name', 'Kingston DT').trim();
  note(`${stick} holds Demo-User-${UID}.zanto; ${blank} is blank`);

  step('the agent starts (as at login) and pairs itself, with nothing typed');
  agent = await new Agent(home, ['-background'], { binary: download.path }).start();
  await agent.waitForLog(/^STARTUP REFRESH complete/, 20000);
  agentLog(notHttp);
  const device = agent.messages().find((l) => l.startsWith('AUTO PAIRING OK')).match(/device="([^"]+)"/)[1];
  const polls = await server.requests({ action: 'poll' });
  note(`the server saw ${polls.length} polls so far, ${polls.filter((p) => p.body?.state).length} with the state report (the start-up burst)`);

  step('what the server now knows of this Mac');
  const d = await server.device(device);
  note(`device ${device}, version ${d.version}, paired by ${d.paired_by}`);
  describeState(d.state);

  step('the server queues commands; the agent answers one per poll');
  await command('scan');
  await command('drives');
  await command('format', { disk_id: blank });
  await command('autostart_set', { enabled: true });
  await command('autostart_status');
  agentLog(notHttp);

  step('a login on the ZANTO site: the server asks for a signature; the desk user types the PIN');
  home.macsim('answer', '--text', PIN);
  const challenge = `login-challenge:${Date.now()}:demo`;
  const signed = await command('sign', { accepted_keys: [UID], message: challenge, allow_prompt: true });
  const dialog = home.macsim('dialogs').trim().split('\n').map((l) => JSON.parse(l)).at(-1);
  note(`the desk dialog asked: "${dialog?.prompt ?? '?'}"`);
  note(`the signature verifies with the key's public key: ${await verifySignature(key.publicKey, challenge, signed.result.signature)}`);
  agentLog(notHttp);

  step('the next state report: the key is now trusted on this Mac, the blank stick formatted');
  const since = (await server.requests()).at(-1).seq;
  await server.waitForRequest((r) => r.action === 'poll' && r.seq > since && r.body?.state, 30000);
  describeState((await server.device(device)).state);

  step('the web page on the server\'s origin finds the agent on 127.0.0.1:47960');
  const status = await request('GET', '/v1/status', { origin: server.origin });
  note(`GET /v1/status -> ${status.text.trim()}`);

  step('checks');
  const violations = await server.violations();
  note(`protocol violations recorded by the server: ${violations.length}`);
  note(`tool runs on the simulated Mac: ${home.calls().length}; dialogs: ${home.macsim('dialogs').trim().split('\n').filter(Boolean).length}`);
} finally {
  await agent?.stop();
  await server.stop();
  home.cleanup();
}
console.log(`\nDone. Binaries in ${buildDir}; the development server is tools/devserver/main.mjs (see its README).`);
console.log(`Run the agent yourself on a simulated Mac with:`);
console.log(`  export HOME=$(mktemp -d); ${join(buildDir, 'macsim')} init`);
console.log(`  PATH=$HOME/.macsim/usr/sbin:$HOME/.macsim/bin:$PATH ${join(buildDir, 'zanto_sorvane')} -background`);
