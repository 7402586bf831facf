// Key documents made the way the ZANTO web page makes them, with WebCrypto.
import { webcrypto } from 'node:crypto';

const { subtle } = webcrypto;
const enc = new TextEncoder();

export const b64u = (bytes) => Buffer.from(bytes).toString('base64url');
export const fromB64u = (text) => new Uint8Array(Buffer.from(text, 'base64url'));

export async function deriveUnlock(pin, salt, iterations = 310000) {
  const base = await subtle.importKey('raw', enc.encode(pin), 'PBKDF2', false, ['deriveBits']);
  const bits = await subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations }, base, 256);
  return new Uint8Array(bits);
}

// A sealed key document, its unlock key and the public key to verify with.
export async function makeKeyDocument({ uid, pin, iterations = 310000, aad = 'ZANTO-ZTKEY-V1' }) {
  const pair = await subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, true, ['sign', 'verify']);
  const jwk = await subtle.exportKey('jwk', pair.privateKey);
  const plain = JSON.stringify({ kty: jwk.kty, crv: jwk.crv, x: jwk.x, y: jwk.y, d: jwk.d });
  const salt = webcrypto.getRandomValues(new Uint8Array(16));
  const iv = webcrypto.getRandomValues(new Uint8Array(12));
  const unlock = await deriveUnlock(pin, salt, iterations);
  const aes = await subtle.importKey('raw', unlock, 'AES-GCM', false, ['encrypt']);
  const sealed = await subtle.encrypt(
    { name: 'AES-GCM', iv, additionalData: enc.encode(aad), tagLength: 128 }, aes, enc.encode(plain),
  );
  const spki = await subtle.exportKey('spki', pair.publicKey);
  const doc = {
    format: 'ZANTO-ZTKEY',
    version: 1,
    key_uid: uid,
    key_type: 'portable-p256',
    public_key_spki: b64u(spki),
    crypto: {
      curve: 'P-256',
      signature: 'ECDSA-SHA-256-P1363',
      cipher: 'AES-256-GCM',
      kdf: 'PBKDF2-SHA-256',
      iterations,
      salt: b64u(salt),
      iv: b64u(iv),
      aad,
    },
    encrypted_private_jwk: b64u(sealed),
  };
  return { text: JSON.stringify(doc, null, 2), doc, unlock, publicKey: pair.publicKey, plainJwk: plain };
}

export async function verifySignature(publicKey, message, signatureB64u) {
  return subtle.verify(
    { name: 'ECDSA', hash: 'SHA-256' }, publicKey, fromB64u(signatureB64u), enc.encode(message),
  );
}
