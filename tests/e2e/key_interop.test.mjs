// Key files between the web page (WebCrypto) and the agent (zanto_keytool):
// a document the web page seals unlocks and signs in the agent, a document
// the agent creates unlocks in WebCrypto and its signatures verify there,
// and every fixture document gives its message.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { webcrypto } from 'node:crypto';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { deriveUnlock, makeKeyDocument } from './lib/webkey.mjs';

const subtle = webcrypto.subtle;
const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const buildDir = resolve(root, process.env.ZANTO_BUILD_DIR || 'build');
const keytool = join(buildDir, 'zanto_keytool');
const fixtures = join(root, 'tests', 'fixtures', 'keys');

const enc = new TextEncoder();
const b64u = (bytes) => Buffer.from(bytes).toString('base64url');
const unb64u = (text) => new Uint8Array(Buffer.from(text, 'base64url'));

// Secrets go on standard input: the first line, then the message. A tool
// that ends without reading all of it (bad usage) leaves the write with
// EPIPE; its status still tells the outcome.
function run(args, input) {
  const r = spawnSync(keytool, args, { input, encoding: 'utf8', timeout: 60000 });
  if (r.error && !(r.error.code === 'EPIPE' && r.status !== null)) throw r.error;
  return { status: r.status, stdout: r.stdout, stderr: r.stderr.trim() };
}

const verify = (publicKey, signature, message) =>
  subtle.verify({ name: 'ECDSA', hash: 'SHA-256' }, publicKey, signature, enc.encode(message));

let dir;
test.before(() => {
  dir = mkdtempSync(join(tmpdir(), 'zanto-interop-'));
});
test.after(() => rmSync(dir, { recursive: true, force: true }));

test('a document sealed by the web page unlocks and signs in the agent', async () => {
  const pin = 'web page PIN 2024';
  const { text, publicKey, unlock, plainJwk } = await makeKeyDocument({ uid: 'ZANTO-K-135790', pin });
  assert.equal(plainJwk.length, 176);
  const file = join(dir, 'Web-Owner-ZANTO-K-135790.zanto');
  writeFileSync(file, text);

  const derived = run(['derive', '--file', file], `${pin}\n`);
  assert.equal(derived.status, 0, derived.stderr);
  assert.equal(derived.stdout.trim(), b64u(unlock));

  for (const message of ['login challenge 8f3a', '', 'é\nligne deux\n']) {
    const signed = run(['sign', '--file', file], `${pin}\n${message}`);
    assert.equal(signed.status, 0, signed.stderr);
    const signature = unb64u(signed.stdout.trim());
    assert.equal(signature.length, 64);
    assert.ok(await verify(publicKey, signature, message), `signature of ${JSON.stringify(message)}`);
    assert.ok(!(await verify(publicKey, signature, message + '!')));
  }

  const withUnlock = run(['sign', '--file', file, '--unlock-b64u'], `${b64u(unlock)}\nabc`);
  assert.equal(withUnlock.status, 0, withUnlock.stderr);
  assert.ok(await verify(publicKey, unb64u(withUnlock.stdout.trim()), 'abc'));

  const wrong = run(['sign', '--file', file], 'web page PIN 2025\nabc');
  assert.equal(wrong.status, 1);
  assert.equal(wrong.stderr, 'PIN ZAVORIVA incorrect');
});

test('a document created by the agent unlocks in WebCrypto and its signatures verify there', async () => {
  const pin = 'agent PIN 97531';
  const created = run(['create', '--uid', 'ZANTO-K-246801'], `${pin}\n`);
  assert.equal(created.status, 0, created.stderr);
  const text = created.stdout;
  const doc = JSON.parse(text);

  // The agent's layout: table order, two blanks per level, no final line feed.
  assert.equal(text, JSON.stringify(doc, null, 2));
  assert.deepEqual(Object.keys(doc), [
    'format', 'version', 'key_uid', 'key_type', 'public_key_spki', 'crypto', 'encrypted_private_jwk',
  ]);
  assert.deepEqual(Object.keys(doc.crypto), [
    'curve', 'signature', 'cipher', 'kdf', 'iterations', 'salt', 'iv', 'aad',
  ]);
  assert.deepEqual(
    { ...doc, public_key_spki: '', encrypted_private_jwk: '', crypto: { ...doc.crypto, salt: '', iv: '' } },
    {
      format: 'ZANTO-ZTKEY',
      version: 1,
      key_uid: 'ZANTO-K-246801',
      key_type: 'portable-p256',
      public_key_spki: '',
      crypto: {
        curve: 'P-256',
        signature: 'ECDSA-SHA-256-P1363',
        cipher: 'AES-256-GCM',
        kdf: 'PBKDF2-SHA-256',
        iterations: 310000,
        salt: '',
        iv: '',
        aad: 'ZANTO-ZTKEY-V1',
      },
      encrypted_private_jwk: '',
    },
  );
  assert.equal(doc.public_key_spki.length, 122);
  assert.equal(doc.crypto.salt.length, 22);
  assert.equal(doc.crypto.iv.length, 16);
  assert.equal(doc.encrypted_private_jwk.length, 256);

  // Unlock as the web page would, from the PIN alone.
  const unlock = await deriveUnlock(pin, unb64u(doc.crypto.salt), doc.crypto.iterations);
  const aes = await subtle.importKey('raw', unlock, 'AES-GCM', false, ['decrypt']);
  const plain = await subtle.decrypt(
    { name: 'AES-GCM', iv: unb64u(doc.crypto.iv), additionalData: enc.encode(doc.crypto.aad), tagLength: 128 },
    aes,
    unb64u(doc.encrypted_private_jwk),
  );
  const jwkText = new TextDecoder().decode(plain);
  assert.equal(jwkText.length, 176);
  const jwk = JSON.parse(jwkText);
  assert.deepEqual(Object.keys(jwk), ['kty', 'crv', 'x', 'y', 'd']);
  assert.equal(jwk.kty, 'EC');
  assert.equal(jwk.crv, 'P-256');
  const privateKey = await subtle.importKey('jwk', jwk, { name: 'ECDSA', namedCurve: 'P-256' }, true, ['sign']);
  const publicKey = await subtle.importKey(
    'spki',
    unb64u(doc.public_key_spki),
    { name: 'ECDSA', namedCurve: 'P-256' },
    true,
    ['verify'],
  );
  // The sealed key is the one whose public key the document carries.
  const fromJwk = await subtle.importKey(
    'jwk',
    { kty: jwk.kty, crv: jwk.crv, x: jwk.x, y: jwk.y },
    { name: 'ECDSA', namedCurve: 'P-256' },
    true,
    ['verify'],
  );
  assert.equal(b64u(new Uint8Array(await subtle.exportKey('spki', fromJwk))), doc.public_key_spki);
  const webSignature = await subtle.sign({ name: 'ECDSA', hash: 'SHA-256' }, privateKey, enc.encode('x'));
  assert.ok(await verify(publicKey, webSignature, 'x'));

  const file = join(dir, 'Desk-ZANTO-K-246801.zanto');
  writeFileSync(file, text);
  const derived = run(['derive', '--file', file], `${pin}\n`);
  assert.equal(derived.status, 0, derived.stderr);
  assert.equal(derived.stdout.trim(), b64u(unlock));

  const signed = run(['sign', '--file', file], `${pin}\nserver challenge`);
  assert.equal(signed.status, 0, signed.stderr);
  const signature = unb64u(signed.stdout.trim());
  assert.equal(signature.length, 64);
  assert.ok(await verify(publicKey, signature, 'server challenge'));
});

test('each fixture document gives its message through the agent', () => {
  const cases = JSON.parse(readFileSync(join(fixtures, 'cases.json'), 'utf8'));
  assert.ok(cases.length > 0);
  for (const c of cases) {
    const file = join(fixtures, c.file);
    const r =
      c.op === 'unlock'
        ? run(['sign', '--file', file, '--unlock-b64u'], `${c.unlock}\nfixture`)
        : // A reader failure comes before the PIN is used.
          run(['derive', '--file', file], `${c.pin ?? 'fixture-pin-2468'}\n`);
    if (c.error === '') {
      assert.equal(r.status, 0, `${c.name}: ${r.stderr}`);
    } else {
      assert.equal(r.status, 1, c.name);
      assert.equal(r.stderr, c.error, c.name);
    }
  }
});

test('the keytool takes no secret in its arguments', () => {
  const r = run(['derive', '--file', join(fixtures, 'valid.zanto'), '--pin', 'x'], '');
  assert.equal(r.status, 2);
});
