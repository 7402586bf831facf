// The web page's key journey, the same on every platform: pair with the desk
// code, list the drives, erase a stick, write a key made by WebCrypto, read
// it back, trust it with the PIN, sign and verify with WebCrypto, untrust,
// unplug. A platform brings its sticks and its secret store:
//   storeLabel                 what the trust reply names as the store
//   plugStick() -> {id, name?} a stick with a mounted volume
//   mountAfterErase(stick, drive) -> the erased volume's mount point
//   unplug(stick)
//   storedSecret(service, account) -> the secret store's item ('' when none), optional
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { createHash } from 'node:crypto';
import { request, pairWithDeskCode } from './agent.mjs';
import { makeKeyDocument, deriveUnlock, fromB64u, verifySignature, b64u } from './webkey.mjs';

// The record name of a trust: SHA-256 of "origin|key uid".
export const trustRecord = (origin, uid) => createHash('sha256').update(`${origin}|${uid}`).digest('hex');

export async function keyJourney({ home, agent, platform, origin = 'https://app.example', uid = 'ZANTO-K-246802', pin = 'journey pin 2468' }) {
  const file = `Desk-${uid}.zanto`;
  const token = await pairWithDeskCode(home, origin);
  const api = (path, body) => request('POST', path, { origin, token, body });

  const stick = await platform.plugStick();
  const listed = await api('/v1/drives');
  assert.equal(listed.status, 200, listed.text);
  const d = listed.json.drives.find((x) => x.id === stick.id);
  assert.ok(d, `${stick.id} listed: ${listed.text}`);
  assert.deepEqual(Object.keys(d).filter((k) => k !== 'serial'), ['id', 'name', 'size', 'size_human', 'mount']);
  assert.ok(d.size > 0 && d.size_human.length > 0);
  if (stick.name) assert.equal(d.name, stick.name);

  const refused = await api('/v1/format', { disk_id: stick.id, confirm: `erase-${stick.id}` });
  assert.deepEqual([refused.status, refused.json.error], [400, 'explicit erase confirmation missing']);
  const erased = await api('/v1/format', { disk_id: stick.id, confirm: `ERASE-${stick.id}` });
  assert.equal(erased.status, 200, erased.text);
  assert.match(erased.json.message, /^Support amovible formaté en exFAT et nommé ZAVORIVA\./);
  assert.equal(erased.json.drive.id, stick.id);
  await agent.waitForLog(new RegExp(`^FORMAT OK disk="${stick.id}" `));
  const mount = await platform.mountAfterErase(stick, erased.json.drive);
  assert.deepEqual(readdirSync(mount).filter((n) => !n.startsWith('.')), [], 'the erased volume is empty');

  const key = await makeKeyDocument({ uid, pin });
  const written = await api('/v1/write', { disk_id: stick.id, filename: file, content: key.text });
  assert.equal(written.status, 200, written.text);
  assert.deepEqual(written.json, { key_uid: uid, ok: true, path: join(mount, file) });
  assert.equal(readFileSync(join(mount, file), 'utf8'), key.text);
  assert.equal(statSync(join(mount, 'ZANTO-KEY-README.txt')).size, 238);

  const read = await api('/v1/read', { accepted_keys: [uid] });
  assert.equal(read.status, 200, read.text);
  assert.equal(read.json.content, key.text, 'read back byte for byte');
  assert.equal(read.json.drive_id, stick.id);
  const scan = await api('/v1/scan');
  assert.deepEqual([scan.json.present, scan.json.trusted], [1, 0], scan.text);
  assert.equal(scan.json.keys[0].path, join(mount, file));

  // The page turns the PIN into the unlock key the way the agent does.
  const unlock = await deriveUnlock(pin, fromB64u(key.doc.crypto.salt), key.doc.crypto.iterations);
  const trusted = await api('/v1/trust', { key_uid: uid, unlock_key: b64u(unlock) });
  assert.equal(trusted.text, `{"key_uid":"${uid}","ok":true,"store":"${platform.storeLabel}","trusted":true}\n`);
  if (platform.storedSecret) {
    const stored = platform.storedSecret(`veltra.zanto.sorvane.${trustRecord(origin, uid)}`, 'ZANTO-Sorvane');
    assert.equal(stored.trim(), Buffer.from(unlock).toString('base64'), 'the unlock key as the Keychain item holds it');
  }
  const message = `login-challenge:${'c'.repeat(40)}`;
  const signed = await api('/v1/sign', { accepted_keys: [uid], message });
  assert.equal(signed.status, 200, signed.text);
  assert.equal(await verifySignature(key.publicKey, message, signed.json.signature), true);
  assert.equal((await api('/v1/scan')).json.trusted, 1);

  const untrusted = await api('/v1/untrust', { key_uid: uid });
  assert.equal(untrusted.status, 200);
  assert.equal((await api('/v1/sign', { accepted_keys: [uid], message })).status, 404);
  if (platform.storedSecret) assert.equal(platform.storedSecret(`veltra.zanto.sorvane.${trustRecord(origin, uid)}`, 'ZANTO-Sorvane'), '');

  await platform.unplug(stick);
  const gone = await api('/v1/scan');
  assert.deepEqual(gone.json, { keys: [], ok: true, present: 0, trusted: 0 });
  return { token, key, stick };
}
