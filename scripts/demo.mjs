// A guided run of the agent on the simulated Mac, as the ZANTO web page and
// the desk user see it.
import { join } from 'node:path';
import { MacHome, Agent, request, pairWithDeskCode, buildDir } from '../tests/e2e/lib/agent.mjs';
import { makeKeyDocument, b64u, verifySignature } from '../tests/e2e/lib/webkey.mjs';

const ORIGIN = 'https://app.zanto.example';
const UID = 'ZANTO-K-424242';
const FILE = `Demo-User-${UID}.zanto`;

function step(text) {
  console.log(`\n== ${text}`);
}

function show(r) {
  console.log(`HTTP ${r.status} ${r.text.trim().slice(0, 400)}`);
}

const home = new MacHome();
const agent = new Agent(home, ['-background']);
let shownNotes = 0;
function desk() {
  const notes = home.notifications();
  for (const n of notes.slice(shownNotes)) console.log(`  [desk notification] ${n.title} — ${n.body}`);
  shownNotes = notes.length;
}

try {
  step(`simulated Mac in ${home.home}`);
  await agent.start();
  console.log('agent started; local API on http://127.0.0.1:47960');

  step('the web page asks for the status; the desk shows the pairing code');
  const token = await pairWithDeskCode(home, ORIGIN);
  desk();
  console.log(`paired; browser token ${token.slice(0, 8)}… (kept by the page)`);
  const api = (path, body) => request('POST', path, { origin: ORIGIN, token, body });

  step('a USB stick is plugged in');
  const disk = home.macsim('plug', '--volume', 'USB STICK', '--name', 'SanDisk Cruzer').trim();
  show(await api('/v1/drives'));

  step(`the page erases ${disk} after the user confirmed`);
  const formatted = await api('/v1/format', { disk_id: disk, confirm: `ERASE-${disk}` });
  show(formatted);

  step('the page builds a key with WebCrypto (PIN, PBKDF2, AES-GCM) and stores it on the stick');
  const key = await makeKeyDocument({ uid: UID, pin: 'demo pin 2468' });
  show(await api('/v1/write', { disk_id: disk, filename: FILE, content: key.text }));
  show(await api('/v1/scan'));
  desk();

  step('the page trusts the key on this Mac with its unlock key');
  show(await api('/v1/trust', { key_uid: UID, unlock_key: b64u(key.unlock) }));

  step('a login challenge is signed without a PIN; the page verifies it');
  const challenge = `login-challenge:${Date.now()}:demo`;
  const signed = await api('/v1/sign', { accepted_keys: [UID], message: challenge });
  show(signed);
  console.log(`signature verifies with the key's public key: ${await verifySignature(key.publicKey, challenge, signed.json.signature)}`);
  await api('/v1/scan');
  desk();

  step('the stick is pulled out');
  home.macsim('unplug', disk);
  show(await api('/v1/scan'));
  desk();

  step('the agent log');
  for (const line of agent.lines()) console.log(line);
} finally {
  await agent.stop();
  home.cleanup();
}
console.log(`\nDone. Binaries in ${buildDir}. Run the agent yourself on a simulated Mac with:`);
console.log(`  export HOME=$(mktemp -d); ${join(buildDir, 'macsim')} init`);
console.log(`  PATH=$HOME/.macsim/usr/sbin:$HOME/.macsim/bin:$PATH ${join(buildDir, 'zanto_sorvane')} -background`);
