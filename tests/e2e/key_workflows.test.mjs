// The key workflows end to end, with the development server queueing the
// commands and the desk user played by queued dialog answers: a signature
// that asks the PIN once and then trusts the key, a new key prepared with a
// PIN chosen at the desk and finalised on a stick, and mobile approvals with
// the code typed at the desk. The server verifies each signature with the
// key's public key, and the test again with WebCrypto. The server records no
// protocol violation, and no PIN or unlock key leaves the Keychain.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { webcrypto } from 'node:crypto';
import { lstatSync, readFileSync, writeFileSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';
import { MacHome, Agent, sleep } from './lib/agent.mjs';
import { DevServer } from './lib/devserver.mjs';
import { regularFilesUnder } from './lib/files.mjs';
import { deriveUnlock, fromB64u, makeKeyDocument, verifySignature } from './lib/webkey.mjs';

const { subtle } = webcrypto;
const enc = new TextEncoder();

const KEY = 'ZANTO-K-111111';
const KEY_PIN = 'alice pin 4242';
const WRONG_PIN = 'alice pin 4243';
const NEW_KEY = 'ZANTO-K-222222';
const NEW_FILE = `Bob-${NEW_KEY}.zanto`;
const NEW_PIN = 'bob new pin 8080';
const NONE_USABLE = "aucune ZAVORIVA approuvee compatible n'est presente";
const CANCEL = Symbol('cancel');

let server;
let home;
let agent;
let alice; // the key document on the first stick, with its public key
let newDisk;
const secrets = []; // PINs and unlock keys, looked for where they must not be

// The desk user's next answers, in the order the dialogs will open.
function answer(...answers) {
  for (const a of answers) home.macsim('answer', ...(a === CANCEL ? ['--cancel'] : ['--text', a]));
}

function dialogs() {
  return home
    .macsim('dialogs')
    .split('\n')
    .filter((l) => l.length > 0)
    .map((l) => JSON.parse(l));
}

// Queues every case's answers, then its command, all at once: the agent runs
// them one after the other, each result followed at once by the next poll.
// Returns the results, each with the dialogs its case opened (one per answer).
async function runCases(cases) {
  const shownBefore = dialogs().length;
  for (const c of cases) answer(...(c.answers ?? []));
  const ids = [];
  for (const c of cases) ids.push(await server.queueCommand(c.type, c.payload, c.mobile ? { mobile: c.mobile } : {}));
  const results = [];
  for (const id of ids) results.push({ id, ...(await server.waitForResult(id, 30000)) });
  const shown = dialogs().slice(shownBefore);
  let at = 0;
  for (const [i, c] of cases.entries()) {
    const n = (c.answers ?? []).length;
    results[i].dialogs = shown.slice(at, at + n);
    at += n;
  }
  assert.equal(shown.length, at, `dialogs opened: ${JSON.stringify(shown.map((d) => d.prompt))}`);
  assert.deepEqual(JSON.parse(readFileSync(join(home.home, '.macsim', 'answers.json'), 'utf8')), [], 'every answer taken');
  return results;
}

// Notifications are shown by two threads of their own, so two shown close
// together may come in either order: the bodies of those with this title
// since `from`, sorted, once there are `count` of them (or at the deadline).
async function notes(title, from, count) {
  const deadline = Date.now() + 5000;
  for (;;) {
    const got = home.notifications().slice(from).filter((x) => x.title === title).map((x) => x.body);
    if (got.length >= count || Date.now() > deadline) return got.sort();
    await sleep(50);
  }
}

function assertRefused(r, error, name) {
  assert.deepEqual([r.success, r.error, r.result], [false, error, null], name);
}

// The server verified the signature with the public key it knows; so does
// the test, with WebCrypto as the web application would.
async function assertSigned(r, publicKey, message, name) {
  assert.equal(r.success, true, `${name}: ${r.error}`);
  assert.equal(r.signature_verified, true, `${name}: verified by the server`);
  const signature = fromB64u(r.result.signature);
  assert.equal(signature.length, 64, name);
  assert.equal(await verifySignature(publicKey, message, r.result.signature), true, `${name}: signature`);
  assert.equal(await verifySignature(publicKey, `${message}.`, r.result.signature), false, name);
}

const importSpki = (b64u) =>
  subtle.importKey('spki', fromB64u(b64u), { name: 'ECDSA', namedCurve: 'P-256' }, true, ['verify']);

before(async () => {
  server = await DevServer.start();
  home = new MacHome();
  home.macsim('plug', '--volume', 'KEYS', '--name', 'Stick A');
  newDisk = home.macsim('plug', '--volume', 'NEWKEY', '--name', 'Stick B').trim();
  // The lowest count a key file may carry keeps the PIN derivations short.
  alice = await makeKeyDocument({ uid: KEY, pin: KEY_PIN, iterations: 200000 });
  writeFileSync(join(home.home, '.macsim', 'Volumes', 'KEYS', `Alice-${KEY}.zanto`), alice.text, { mode: 0o600 });
  secrets.push(KEY_PIN, WRONG_PIN, NEW_PIN, alice.unlock);
  // The key was sealed on the web page, which gave the server its public key.
  await server.registerKey(KEY, alice.doc.public_key_spki);
  await server.writeBootstrapFile(join(home.home, 'Downloads'));
  agent = await new Agent(home, ['-background']).start();
  await agent.waitForLog(/^AUTO PAIRING OK /, 15000);
});

after(async () => {
  await agent?.stop();
  await server?.stop();
  home?.cleanup();
});

test('sign: the PIN is asked once, then the key is trusted; refusals reach the server as their errors', async () => {
  const sign = (message, { keys = [KEY], prompt } = {}) => ({
    type: 'sign',
    payload: { accepted_keys: keys, message, ...(prompt === undefined ? {} : { allow_prompt: prompt }) },
  });
  const scan = { type: 'scan', payload: {} };
  const notified = home.notifications().length;
  const cases = [
    { name: 'untrusted, no prompt allowed', ...sign('challenge 1', { prompt: false }), error: NONE_USABLE },
    { name: 'dialog cancelled', ...sign('challenge 2', { prompt: true }), answers: [CANCEL], error: 'approbation PIN annulee' },
    { name: 'wrong PIN', ...sign('challenge 3', { prompt: true }), answers: [WRONG_PIN], error: 'PIN ZAVORIVA incorrect' },
    { name: 'still untrusted', ...scan, trusted: false },
    { name: 'no accepted key present', ...sign('challenge 4', { keys: ['ZANTO-K-999999'], prompt: true }), error: NONE_USABLE },
    { name: 'right PIN', ...sign('challenge 5', { keys: ['ZANTO-K-999999', KEY], prompt: true }), answers: [KEY_PIN], prompted: true },
    { name: 'trusted now', ...scan, trusted: true },
    { name: 'trusted, prompt allowed', ...sign('challenge 6', { prompt: true }), prompted: false },
    { name: 'trusted, prompt left out', ...sign('challenge 7'), prompted: false },
  ];
  const results = await runCases(cases);

  for (const [i, c] of cases.entries()) {
    const r = results[i];
    if (c.error) assertRefused(r, c.error, c.name);
    else if (c.type === 'scan') {
      assert.equal(r.success, true, c.name);
      assert.deepEqual(r.result.keys.map((k) => [k.key_uid, k.owner_hint, k.trusted]), [[KEY, 'Alice', c.trusted]], c.name);
    } else {
      await assertSigned(r, alice.publicKey, c.payload.message, c.name);
      assert.deepEqual([r.result.key_uid, r.result.trusted, r.result.pin_prompted], [KEY, true, c.prompted], c.name);
    }
    for (const d of r.dialogs) {
      assert.deepEqual(
        [d.prompt, d.title, d.hidden_answer, d.buttons, d.default_button],
        [
          "Saisissez le PIN de votre ZAVORIVA - Alice. Il ne sera demande qu'une seule fois sur ce Mac.",
          'ZANTO Sorvane',
          true,
          ['Annuler', 'Valider'],
          'Valider',
        ],
        c.name,
      );
    }
  }
  const trusted = agent.messages().filter((m) => m.startsWith('ZAVORIVA TRUSTED '));
  assert.deepEqual(trusted, [`ZAVORIVA TRUSTED key="${KEY}" store=macOS Keychain`]);
  assert.equal(agent.messages().filter((m) => m === `REMOTE CHALLENGE SIGNED key="${KEY}"`).length, 3);
  // The next look at the keys announces the change.
  assert.deepEqual(await notes('ZANTO KEY prête', notified, 1), [`${KEY} · PIN validé, clé prête pour l'authentification`]);
});

test('creation: a PIN chosen at the desk seals a new key on the chosen stick, which the server can unlock and verify', async () => {
  const prepare = { type: 'portable_prepare', payload: { disk_id: newDisk, mount_hint: '', owner: 'Bob' } };
  const cases = [
    { name: 'no disk chosen', type: 'portable_prepare', payload: { owner: 'Bob' }, error: 'support USB non selectionne' },
    { name: 'first dialog cancelled', ...prepare, answers: [CANCEL], error: 'creation PIN annulee' },
    { name: 'PINs differ', ...prepare, answers: [NEW_PIN, `${NEW_PIN}!`], error: 'les deux PIN ZAVORIVA ne correspondent pas' },
    { name: 'short PINs differ', ...prepare, answers: ['1234567', '7654321'], error: 'les deux PIN ZAVORIVA ne correspondent pas' },
    { name: 'PIN of 7 characters', ...prepare, answers: ['1234567', '1234567'], error: 'le PIN ZAVORIVA doit contenir au moins 8 caracteres' },
    { name: 'prepared', ...prepare, answers: [NEW_PIN, NEW_PIN] },
  ];
  const notified = home.notifications().length;
  const results = await runCases(cases);
  for (const [i, c] of cases.entries()) {
    const r = results[i];
    if (c.error) assertRefused(r, c.error, c.name);
    const prompts = r.dialogs.map((d) => [d.prompt, d.title, d.hidden_answer, d.buttons, d.default_button]);
    const expected = [
      ['Choisissez le PIN de votre ZAVORIVA - Bob (8 caracteres minimum). Ce PIN ne quittera jamais ce Mac.', 'ZANTO Sorvane', true, ['Annuler', 'Valider'], 'Valider'],
      ['Confirmez le PIN de votre ZAVORIVA - Bob.', 'ZANTO Sorvane', true, ['Annuler', 'Confirmer'], 'Confirmer'],
    ];
    assert.deepEqual(prompts, expected.slice(0, prompts.length), c.name);
  }
  const prepared = results.at(-1);
  assert.equal(prepared.success, true, prepared.error);
  assert.deepEqual(Object.keys(prepared.result), ['disk_id', 'generation_id', 'public_key_spki']);
  assert.equal(prepared.result.disk_id, newDisk);
  const generation = prepared.result.generation_id;
  assert.match(generation, /^ZTGEN-[0-9a-f]{32}$/);
  // Each preparation on a chosen disk calls the desk user and logs the dialog's outcome.
  const asked = cases.filter((c) => c.payload.disk_id);
  const action = "Action requise : définissez le PIN de la nouvelle ZANTO KEY.";
  // A preparation that fails ends its desk task, which says why.
  const ended = (c) => `Création de la ZANTO KEY de Bob sur « Stick B » : Échec — ${c.error}`;
  const shownNotes = asked.flatMap((c) => (c.error ? [action, ended(c)] : [action])).sort();
  assert.deepEqual(await notes('ZANTO Sorvane', notified, shownNotes.length), shownNotes);
  assert.deepEqual(
    agent.messages().filter((m) => m.startsWith('PIN PROMPT ')),
    asked.flatMap((c) => [
      `PIN PROMPT OPEN mode=create disk="${newDisk}" owner="Bob"`,
      c.error ? `PIN PROMPT ERROR mode=create disk="${newDisk}" error="${c.error}"` : `PIN PROMPT OK mode=create disk="${newDisk}"`,
    ]),
  );
  // Refused PINs store nothing.
  assert.deepEqual(
    agent.messages().filter((m) => m.startsWith('ZAVORIVA GENERATION READY')),
    [`ZAVORIVA GENERATION READY generation=${generation} disk="${newDisk}"`],
  );

  const finalize = (members) => ({ type: 'portable_finalize', payload: { generation_id: generation, key_uid: NEW_KEY, filename: NEW_FILE, ...members } });
  const newKeyChallenge = 'first login of the new key';
  const after = await runCases([
    { name: 'file name left out', ...finalize({ filename: '' }), error: 'finalisation ZAVORIVA incomplete' },
    { name: 'finalised', ...finalize({}) },
    { name: 'finalised twice', ...finalize({}), error: 'generation ZAVORIVA expiree; recommencez' },
    { name: 'new key signs without a PIN', type: 'sign', payload: { accepted_keys: [NEW_KEY], message: newKeyChallenge } },
  ]);
  assertRefused(after[0], 'finalisation ZAVORIVA incomplete', 'file name left out');
  assertRefused(after[2], 'generation ZAVORIVA expiree; recommencez', 'finalised twice');
  const done = after[1];
  assert.equal(done.success, true, done.error);
  assert.deepEqual(Object.keys(done.result), ['filename', 'key_uid', 'path', 'trusted']);
  assert.deepEqual([done.result.filename, done.result.key_uid, done.result.trusted], [NEW_FILE, NEW_KEY, true]);

  // The stick holds the key file and its companion text, at its root.
  const volume = join(home.home, '.macsim', 'Volumes', 'NEWKEY');
  assert.equal(basename(done.result.path), NEW_FILE);
  assert.equal(lstatSync(dirname(done.result.path)).ino, lstatSync(volume).ino, done.result.path);
  assert.equal(lstatSync(join(volume, NEW_FILE)).mode & 0o777, 0o600);
  const readme = join(volume, 'ZANTO-KEY-README.txt');
  assert.equal(lstatSync(readme).mode & 0o777, 0o644);
  assert.equal(
    readFileSync(readme, 'utf8'),
    'ZAVORIVA - ZANTO Hardware Security\r\nNe supprimez pas le fichier .zanto. La cle privee est chiffree.\r\n',
  );

  // The server unlocks the file with the PIN chosen at the desk, as the web page does.
  const doc = JSON.parse(readFileSync(join(volume, NEW_FILE), 'utf8'));
  assert.equal(doc.key_uid, NEW_KEY);
  assert.equal(doc.public_key_spki, prepared.result.public_key_spki);
  const unlock = await deriveUnlock(NEW_PIN, fromB64u(doc.crypto.salt), doc.crypto.iterations);
  secrets.push(unlock);
  const aes = await subtle.importKey('raw', unlock, 'AES-GCM', false, ['decrypt']);
  const plain = await subtle.decrypt(
    { name: 'AES-GCM', iv: fromB64u(doc.crypto.iv), additionalData: enc.encode(doc.crypto.aad), tagLength: 128 },
    aes,
    fromB64u(doc.encrypted_private_jwk),
  );
  const jwk = JSON.parse(new TextDecoder().decode(plain));
  const privateKey = await subtle.importKey('jwk', jwk, { name: 'ECDSA', namedCurve: 'P-256' }, false, ['sign']);
  const publicKey = await importSpki(prepared.result.public_key_spki);
  const mine = await subtle.sign({ name: 'ECDSA', hash: 'SHA-256' }, privateKey, enc.encode('server side'));
  assert.equal(await subtle.verify({ name: 'ECDSA', hash: 'SHA-256' }, publicKey, mine, enc.encode('server side')), true);

  assert.deepEqual(await notes('ZANTO KEY prête', notified, 1), [`${NEW_KEY} · clé détectée et déverrouillée`]);
  // The server learnt the public key of the key it had created.
  assert.deepEqual((await server.publicKeys())[NEW_KEY], { public_key_spki: prepared.result.public_key_spki, source: 'created' });
  // Trusted on this Mac at creation: the agent signs with it without a dialog.
  await assertSigned(after[3], publicKey, newKeyChallenge, 'new key signs');
  assert.equal(after[3].result.pin_prompted, false);
  assert.ok(
    agent.messages().includes(`ZAVORIVA CREATED key="${NEW_KEY}" path="${done.result.path}" store=macOS Keychain`),
    agent.stdout,
  );
});

test('a key file already on the stick is never replaced by a new key of the same name', async () => {
  const volume = join(home.home, '.macsim', 'Volumes', 'NEWKEY');
  const kept = readFileSync(join(volume, NEW_FILE));
  const otherPin = 'another pin 9090';
  secrets.push(otherPin);
  const [prepared] = await runCases([
    { type: 'portable_prepare', payload: { disk_id: newDisk, mount_hint: '', owner: 'Bob' }, answers: [otherPin, otherPin] },
  ]);
  assert.equal(prepared.success, true, prepared.error);
  const [refused, signed] = await runCases([
    { type: 'portable_finalize', payload: { generation_id: prepared.result.generation_id, key_uid: NEW_KEY, filename: NEW_FILE } },
    { type: 'sign', payload: { accepted_keys: [NEW_KEY], message: 'still the first key' } },
  ]);
  assertRefused(refused, "une ZAVORIVA existe deja sous ce nom sur le support USB : elle n'a pas ete remplacee", 'same name');
  assert.deepEqual(readFileSync(join(volume, NEW_FILE)), kept, 'the sealed key is untouched');
  // Still the first key, still trusted: it signs without a PIN, verified
  // with the public key the server learnt when it was created.
  assert.equal(signed.success, true, signed.error);
  assert.deepEqual([signed.signature_verified, signed.result.pin_prompted], [true, false]);
  assert.equal(agent.messages().filter((m) => m.startsWith(`ZAVORIVA CREATED key="${NEW_KEY}" `)).length, 1);
});

test('mobile approval: the code typed at the desk is checked by the server before the approval and the signature', async () => {
  const request = { request_platform: 'iOS', request_device: "iPhone d'Alice", request_browser: 'Safari', request_ip: '203.0.113.7' };
  let n = 0;
  const mobile = (code, answers, more = {}) => ({
    type: 'mobile_sign',
    payload: { ...request, accepted_keys: [KEY], message: `mobile challenge ${++n}` },
    mobile: { code, ...more },
    answers,
  });
  const cases = [
    { name: 'right code, approved', ...mobile('482913', ['482 913', 'Autoriser']), sent: ['482913'], tries: [1], verified: true },
    { name: 'a wrong code, then the right one', ...mobile('105731', ['105-730', '10-57-31', 'Autoriser']), sent: ['105730', '105731'], tries: [1, 2], wrong: [2], verified: true },
    {
      name: 'three wrong codes',
      ...mobile('777777', ['777770', '777771', '777772']),
      sent: ['777770', '777771', '777772'],
      tries: [1, 2, 3],
      wrong: [2, 1],
      error: 'code ZANTO refuse : nombre maximal de tentatives atteint',
    },
    { name: 'code dialog cancelled', ...mobile('246810', [CANCEL]), sent: [], tries: [1], error: 'validation mobile annulee' },
    { name: 'five digits', ...mobile('246810', ['24681']), sent: [], tries: [1], error: 'le code ZANTO doit contenir exactement 6 chiffres' },
    { name: 'code expired', ...mobile('135790', ['135790'], { expired: true }), sent: ['135790'], tries: [1], error: 'code ZANTO expire : recommencez la demande depuis le mobile' },
    { name: 'right code, approval refused', ...mobile('864209', ['864209', 'Refuser']), sent: ['864209'], tries: [1], verified: true, error: 'connexion mobile refusee sur le poste ZANTO Sorvane' },
    // Nothing to sign: refused before the desk user is asked anything.
    {
      name: 'no message',
      type: 'mobile_sign',
      payload: { ...request, accepted_keys: [KEY] },
      mobile: { code: '112233' },
      answers: [],
      sent: [],
      tries: [],
      called: false,
      error: 'demande de signature invalide',
    },
  ];
  const notified = home.notifications().length;
  const results = await runCases(cases);
  const checks = await server.requests({ action: 'mobile_code_verify' });

  const codeText = (attempt) =>
    "Demande ZANTO depuis iPhone d'Alice.\n\nSaisissez le code a 6 chiffres affiche SUR L'APPAREIL DEMANDEUR.\n" +
    `Le code n'est jamais transmis a Sorvane par ZANTO.\n\nNavigateur : Safari\nIP : 203.0.113.7\nZANTO KEY : ${KEY}\nTentative : ${attempt}/3`;
  const confirmText =
    "Code croise verifie par ZANTO ✓\n\nAutoriser maintenant la connexion sur iPhone d'Alice ?\n\n" +
    `Navigateur : Safari\nIP de la demande : 203.0.113.7\nZANTO KEY : ${KEY}\n\nLa cle physique doit rester branchee.`;
  for (const [i, c] of cases.entries()) {
    const r = results[i];
    // What the server was asked to check: the typed codes, digits only.
    const sent = checks.filter((x) => x.body.command_id === r.id);
    assert.deepEqual(sent.map((x) => x.body.code), c.sent, c.name);
    const command = await server.command(r.id);
    assert.equal(command.mobile.verified, c.verified === true, c.name);

    const codeDialogs = r.dialogs.filter((d) => d.title === 'ZANTO · Code de validation');
    assert.deepEqual(codeDialogs.map((d) => d.prompt), c.tries.map(codeText), c.name);
    for (const d of codeDialogs) {
      assert.deepEqual([d.hidden_answer, d.buttons, d.default_button, d.cancel_button, d.icon], [false, ['Annuler', 'Verifier'], 'Verifier', 'Annuler', 'caution'], c.name);
    }
    const confirms = r.dialogs.filter((d) => d.title === 'ZANTO · Validation mobile');
    assert.equal(confirms.length + codeDialogs.length, r.dialogs.length, c.name);
    assert.deepEqual(confirms.map((d) => [d.prompt, d.buttons, d.default_button, d.cancel_button]), c.verified ? [[confirmText, ['Refuser', 'Autoriser'], 'Autoriser', 'Refuser']] : [], c.name);

    if (c.error) {
      assertRefused(r, c.error, c.name);
      continue;
    }
    await assertSigned(r, alice.publicKey, c.payload.message, c.name);
    assert.deepEqual(Object.keys(r.result), ['code_match_verified', 'key_uid', 'mobile_approved', 'pin_prompted', 'signature', 'trusted']);
    assert.deepEqual(
      [r.result.key_uid, r.result.code_match_verified, r.result.mobile_approved, r.result.pin_prompted, r.result.trusted],
      [KEY, true, true, false, true],
      c.name,
    );
  }
  const wrong = cases.flatMap((c) => c.wrong ?? []).map((left) => `Code incorrect. ${left} tentative(s) restante(s).`);
  assert.deepEqual(await notes('ZANTO Sorvane', notified, wrong.length), wrong.sort());
  const call = "iPhone d'Alice demande une connexion. Saisissez dans Sorvane le code a 6 chiffres affiche sur l'appareil demandeur.";
  const called = cases.filter((c) => c.called !== false);
  assert.deepEqual(await notes('Approbation ZANTO requise', notified, called.length), called.map(() => call));
  assert.deepEqual(
    agent.messages().filter((m) => m.startsWith('MOBILE ')),
    cases.flatMap((c) =>
      !c.verified ? [] : [`MOBILE CODE MATCH VERIFIED key="${KEY}"`, `MOBILE APPROVAL ${c.error ? 'REFUSED' : 'ACCEPTED'} key="${KEY}"`],
    ),
  );
  // The approvals history keeps each outcome with its code check.
  const approvals = (await server.control('GET', '/approvals')).rows.filter((a) => a.mode === 'mobile_relay');
  assert.equal(approvals.length, cases.length);
  assert.deepEqual(
    approvals.map((a) => [a.status, a.security.code_match_verified]).reverse(),
    cases.map((c) => [c.error ? 'refused' : 'approved', c.verified === true]),
  );
});

test('no protocol violation, and no PIN or unlock key outside the Keychain', async () => {
  await server.assertNoViolations();
  const forms = secrets.flatMap((s) =>
    typeof s === 'string'
      ? [s]
      : [Buffer.from(s).toString('base64url'), Buffer.from(s).toString('base64'), Buffer.from(s).toString('hex')],
  );
  // The simulated desk keeps what was typed (its answers and dialogs), and
  // the Keychain the unlock keys.
  const own = new Set(['answers.json', 'dialogs.log', 'keychain.json'].map((f) => join(home.home, '.macsim', f)));
  const files = regularFilesUnder(home.home, own);
  assert.ok(files.some((f) => f.endsWith('zanto_sorvane.log')));
  const args = JSON.stringify(home.calls());
  const requests = JSON.stringify(await server.requests());
  for (const s of forms) {
    assert.equal(args.includes(s), false, 'in a tool argument list');
    assert.equal(agent.stdout.includes(s) || agent.stderr.includes(s), false, 'in the output');
    assert.equal(requests.includes(s), false, 'sent to the server');
    for (const f of files) assert.equal(readFileSync(f, 'latin1').includes(s), false, `in ${f}`);
  }
  // The Keychain holds both unlock keys, as they are.
  const kept = JSON.parse(readFileSync(join(home.home, '.macsim', 'keychain.json'), 'utf8')).items.map((i) =>
    Buffer.from(i.password, 'base64').toString('hex'),
  );
  for (const u of secrets.filter((s) => typeof s !== 'string')) assert.ok(kept.includes(Buffer.from(u).toString('hex')));
});
