// The server-path showcase on the native Linux flavour, with the machine's
// real services: udisks2 over loop-device sticks, gnome-keyring, D-Bus
// notifications and a zenity dialog under Xvfb that the script answers by
// typing the PIN. Needs root (loop devices, the system bus); everything it
// starts is torn down at the end.
import { join } from 'node:path';
import { mkdirSync, writeFileSync } from 'node:fs';
import { Agent, request, buildDir } from '../tests/e2e/lib/agent.mjs';
import { DevServer } from '../tests/e2e/lib/devserver.mjs';
import { LinuxDesk, LinuxHome, linuxDeskUnavailable, linuxAgentBinary } from '../tests/e2e/lib/linux_desk.mjs';
import { makeKeyDocument, verifySignature } from '../tests/e2e/lib/webkey.mjs';

const UID = 'ZANTO-K-424242';
const PIN = 'demo pin 2468';
const step = (text) => console.log(`\n== ${text}`);
const note = (text) => console.log(`   ${text}`);

const unavailable = linuxDeskUnavailable();
if (unavailable) {
  console.log(`make demo-linux: ${unavailable}`);
  process.exit(1);
}

const desk = await LinuxDesk.start({ keyring: true, notifications: true, display: true });
const server = await DevServer.start();
const home = new LinuxHome(desk);
let agent;
let logShown = 0;
function agentLog(filter = (l) => !l.startsWith('HTTP ') && !l.startsWith('KEY MONITOR')) {
  const lines = agent.messages();
  for (const l of lines.slice(logShown)) if (filter(l)) console.log(`   agent | ${l}`);
  logShown = lines.length;
}
function describeState(state) {
  note(`status ${state.status}, ${state.hostname}, ${state.hardware.manufacturer ?? ''} ${state.hardware.model ?? ''}, ${state.hardware.os_version ?? ''}`);
  note(`autostart ${state.autostart.enabled ? 'on' : 'off'} (${state.autostart.method})`);
  for (const d of state.drives ?? []) note(`drive ${d.id} "${d.name}" ${d.size_human}${d.mount ? ` mounted at ${d.mount}` : ' (not mounted)'}`);
  for (const k of state.keys) note(`key   ${k.key_uid} on ${k.drive_id}, owner ${k.owner_hint || '?'}, trusted ${k.trusted}`);
}
async function command(type, payload = {}, answer) {
  const id = await server.queueCommand(type, payload);
  let dialog;
  if (answer) dialog = await desk.answerDialog(answer);
  const r = await server.waitForResult(id, 60000);
  const shown = JSON.stringify(r.result) ?? 'null';
  note(`command ${id} ${type} ${JSON.stringify(payload)} -> ${r.success ? 'ok' : `error "${r.error}"`} ${shown.length > 150 ? `${shown.slice(0, 150)}…` : shown}`);
  return { ...r, dialog };
}

try {
  step(`the development ZANTO server runs at ${server.origin}; the desk runs on Xvfb ${desk.display}`);
  step('the user downloads ZANTO Sorvane for Linux from the server: a personalised copy');
  mkdirSync(join(home.home, 'bin'));
  const download = await server.personalisedDownload(linuxAgentBinary(buildDir), join(home.home, 'bin', 'zanto_sorvane-linux'));
  note(`~/bin/zanto_sorvane-linux carries a bootstrap record for ${download.record.server_url}`);

  step('two USB sticks (loop devices that udisks2 lists): one with a key made by the web page, one blank');
  const stick = await desk.makeStick({ label: 'KEYS' });
  const key = await makeKeyDocument({ uid: UID, pin: PIN });
  writeFileSync(join(stick.mount, `Demo-User-${UID}.zanto`), key.text, { mode: 0o600 });
  const blank = await desk.makeStick({ label: 'BLANK' });
  note(`${stick.device} mounted at ${stick.mount} holds Demo-User-${UID}.zanto; ${blank.device} is blank`);

  step('the agent starts (as at login) and pairs itself, with nothing typed');
  agent = await new Agent(home, ['-background'], { binary: download.path }).start();
  await agent.waitForLog(/^STARTUP REFRESH complete/, 30000);
  agentLog();
  const device = agent.messages().find((l) => l.startsWith('AUTO PAIRING OK')).match(/device="([^"]+)"/)[1];

  step('what the server now knows of this machine');
  describeState((await server.device(device)).state);

  step('the server queues commands; the agent answers one per poll');
  await command('scan');
  await command('drives');
  await command('format', { disk_id: blank.device });
  await command('autostart_set', { enabled: true });
  await command('autostart_status');
  agentLog();

  step('a login on the ZANTO site: the server asks for a signature; the PIN is typed into the zenity dialog');
  const challenge = `login-challenge:${Date.now()}:demo`;
  const signed = await command('sign', { accepted_keys: [UID], message: challenge, allow_prompt: true }, { text: PIN });
  note(`the dialog asked: "${signed.dialog.find((a) => a.startsWith('--text=')).slice(7)}"`);
  note(`the signature verifies with the key's public key: ${await verifySignature(key.publicKey, challenge, signed.result.signature)}`);
  note(`the unlock key is now in the keyring: ${desk.secretLookup(`veltra.zanto.sorvane.${(await import('../tests/e2e/lib/journeys.mjs')).trustRecord(server.origin, UID)}`, 'ZANTO-Sorvane') ? 'yes' : 'no'}`);
  agentLog();

  step('the notifications the desk was shown (D-Bus)');
  for (const n of desk.notifications()) note(`${n.title}: ${n.body}`);

  step('the web page on the server\'s origin finds the agent on 127.0.0.1:47960');
  const status = await request('GET', '/v1/status', { origin: server.origin });
  note(`GET /v1/status -> ${status.text.trim()}`);

  step('checks');
  note(`protocol violations recorded by the server: ${(await server.violations()).length}`);
} finally {
  await agent?.stop();
  await server.stop();
  home.cleanup();
  await desk.stop();
}
console.log('\nDone. Install it for yourself with: make install-linux');
