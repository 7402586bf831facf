// Bootstrap records: the zanto-pair.json a personalised download carries,
// and the copy of the agent's executable with the record in its embedded
// block (marker, base64url without padding, "#" up to 2048 bytes).
import { randomBytes } from 'node:crypto';
import { readFileSync, writeFileSync, renameSync, chmodSync } from 'node:fs';

export const FORMAT = 'ZANTO-SV-AUTOPAIR';
export const MARKER = 'ZANTO-SV-EMBEDDED-V1:';
export const BLOCK_SIZE = 2048;

// Builds a record (members in the order the agent's writer uses) from the
// control request. Deliberately invalid records are allowed on request, so
// tests can offer the agent what it must refuse.
export function buildRecord(fields, defaultOrigin) {
  const record = {
    format: fields.format ?? FORMAT,
    version: fields.version ?? 1,
    server_url: fields.server_url ?? defaultOrigin,
    bootstrap_token: fields.bootstrap_token ?? randomBytes(36).toString('base64url'),
  };
  if (fields.expires_at !== undefined && fields.expires_at !== null) record.expires_at = fields.expires_at;
  return record;
}

// The reasons why the agent would not accept this record, empty when valid.
export function recordProblems(r) {
  const out = [];
  if (r.format !== FORMAT && r.format !== 'ZANTO-VL-AUTOPAIR') out.push('format');
  if (r.version !== 1) out.push('version');
  if (typeof r.server_url !== 'string' || !validOrigin(r.server_url)) out.push('server_url');
  if (typeof r.bootstrap_token !== 'string' || r.bootstrap_token.trim().length < 40) out.push('bootstrap_token');
  if (r.expires_at !== undefined && typeof r.expires_at !== 'string') out.push('expires_at');
  return out;
}

function validOrigin(text) {
  let u;
  try {
    u = new URL(text.trim());
  } catch {
    return false;
  }
  if (u.username || u.password || !u.hostname) return false;
  if (u.protocol === 'https:') return true;
  return u.protocol === 'http:' && (u.hostname === '127.0.0.1' || u.hostname === 'localhost');
}

// The 2048 bytes that carry this record.
export function embeddedBlock(record) {
  const payload = MARKER + Buffer.from(JSON.stringify(record)).toString('base64url');
  if (payload.length > BLOCK_SIZE) throw new Error(`record needs ${payload.length} bytes, the block holds ${BLOCK_SIZE}`);
  return Buffer.from(payload.padEnd(BLOCK_SIZE, '#'), 'latin1');
}

// Writes a copy of the executable with the record in its block. The source
// must hold exactly one block as built (marker and "#" only).
export function writePersonalisedCopy(executable, output, record) {
  const block = embeddedBlock(record);
  const image = readFileSync(executable);
  const empty = Buffer.from(MARKER.padEnd(BLOCK_SIZE, '#'), 'latin1');
  const at = image.indexOf(empty);
  if (at < 0) throw new Error(`${executable} holds no empty embedded block`);
  if (image.indexOf(empty, at + 1) >= 0) throw new Error(`${executable} holds more than one embedded block`);
  block.copy(image, at);
  const tmp = `${output}.tmp-${process.pid}`;
  writeFileSync(tmp, image, { mode: 0o755 });
  chmodSync(tmp, 0o755);
  renameSync(tmp, output);
  return at;
}
