// The public halves of the keys, and the check a ZANTO server makes of each
// signature that comes back. A key's public key is learned when the server
// has it created (the portable_prepare result, named by the
// portable_finalize that follows) or registered through the control API, as
// the web application registers a key it sealed itself. A signature result
// for a known key is verified over the challenge that was sent.
import { createPublicKey, verify } from 'node:crypto';

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// A public key from its base64url DER SubjectPublicKeyInfo, or null when it
// is not a P-256 key.
export function parsePublicKey(spki) {
  if (typeof spki !== 'string' || !/^[A-Za-z0-9_-]+$/.test(spki)) return null;
  try {
    const key = createPublicKey({ key: Buffer.from(spki, 'base64url'), format: 'der', type: 'spki' });
    return key.asymmetricKeyType === 'ec' && key.asymmetricKeyDetails?.namedCurve === 'prime256v1' ? key : null;
  } catch {
    return null;
  }
}

// ECDSA P-256 over SHA-256, r‖s in 64 bytes.
export function signatureVerifies(spki, message, signatureB64u) {
  const key = parsePublicKey(spki);
  if (!key || typeof signatureB64u !== 'string') return false;
  const signature = Buffer.from(signatureB64u, 'base64url');
  if (signature.length !== 64) return false;
  return verify('sha256', Buffer.from(message, 'utf8'), { key, dsaEncoding: 'ieee-p1363' }, signature);
}

// Learns from a successful key creation result.
export function learnKey(store, c, result) {
  if (c.type === 'portable_prepare' && parsePublicKey(result.public_key_spki))
    store.generations.set(result.generation_id, result.public_key_spki);
  if (c.type === 'portable_finalize' && isObject(c.payload)) {
    const spki = store.generations.get(c.payload.generation_id);
    if (spki && typeof result.key_uid === 'string') {
      store.publicKeys.set(result.key_uid, { public_key_spki: spki, source: 'created' });
      store.generations.delete(c.payload.generation_id);
    }
  }
}

// Checks a successful sign or mobile_sign result. Returns { verified, found }:
// verified is true or false for a known key, undefined otherwise.
export function checkSignature(store, c, result) {
  const found = [];
  const payload = isObject(c.payload) ? c.payload : {};
  const uid = result.key_uid;
  if (Array.isArray(payload.accepted_keys) && !payload.accepted_keys.includes(uid))
    found.push({ rule: 'value', path: '/result/key_uid', detail: `signed with ${JSON.stringify(uid)}, which the command did not accept` });
  const known = store.publicKeys.get(uid);
  if (!known || typeof payload.message !== 'string') return { verified: undefined, found };
  const verified = signatureVerifies(known.public_key_spki, payload.message, result.signature);
  if (!verified)
    found.push({ rule: 'signature', path: '/result/signature', detail: `the signature does not verify with the public key of ${uid} over the challenge sent` });
  return { verified, found };
}
