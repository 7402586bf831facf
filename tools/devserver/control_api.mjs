// The control API for tests and the demo, under /_devserver/, guarded by the
// secret printed at start in the header X-Devserver-Secret. Bodies and
// replies are JSON; every reply has `ok`, failures an `error`.
import { isAbsolute } from 'node:path';
import { buildRecord, recordProblems, writePersonalisedCopy } from './bootstrap.mjs';
import { commandId, sameSecret, sixDigits } from './store.mjs';
import { stringifyExact } from './ordered_json.mjs';
import { performance } from 'node:perf_hooks';
import { parsePublicKey } from './signatures.mjs';

export const CONTROL_PREFIX = '/_devserver';

class ControlError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}
const bad = (message) => new ControlError(400, message);

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function intParam(q, name, dflt) {
  if (!q.has(name)) return dflt;
  const n = Number(q.get(name));
  if (!Number.isInteger(n) || n < 0) throw bad(`${name} must be a non-negative integer`);
  return n;
}

// Routes: [method, path pattern, handler(ctx) -> reply members].
function routes(store, faults) {
  // Builds the record of a control request and makes its token known.
  const registerBootstrap = (fields) => {
    if (!isObject(fields)) throw bad('body must be an object');
    const maxUses = fields.max_uses ?? 0;
    if (!Number.isInteger(maxUses) || maxUses < 0) throw bad('max_uses must be a non-negative integer');
    const record = buildRecord(fields, store.origin);
    const problems = recordProblems(record);
    const register = () => {
      if (typeof record.bootstrap_token === 'string')
        store.bootstraps.set(record.bootstrap_token, {
          record,
          uses: 0,
          max_uses: maxUses,
          revoked: false,
          created_at: new Date().toISOString(),
        });
    };
    return { record, problems, register };
  };

  return [
    ['GET', '/info', () => ({
      origin: store.origin,
      api_url: `${store.origin}/sorvane_agent_api.php`,
      started_at: store.startedAt,
      master_code: store.masterCode,
    })],

    ['POST', '/bootstrap', ({ body }) => {
      const { record, problems, register } = registerBootstrap(body);
      register();
      return { token: record.bootstrap_token, record, valid: problems.length === 0, problems, file_text: JSON.stringify(record, null, 2) };
    }],

    ['POST', '/download', ({ body }) => {
      if (!isObject(body)) throw bad('body must be an object');
      const { executable, output } = body;
      if (typeof executable !== 'string' || !isAbsolute(executable)) throw bad('executable must be an absolute path');
      if (typeof output !== 'string' || !isAbsolute(output)) throw bad('output must be an absolute path');
      const { record, problems, register } = registerBootstrap(body);
      if (problems.length && body.allow_invalid !== true) throw bad(`record not valid: ${problems.join(', ')}`);
      let offset;
      try {
        offset = writePersonalisedCopy(executable, output, record);
      } catch (e) {
        throw bad(e.message);
      }
      register();
      return { path: output, token: record.bootstrap_token, record, block_offset: offset };
    }],

    ['POST', '/console-code', ({ body }) => {
      const fields = isObject(body) ? body : {};
      const code = fields.code ?? sixDigits();
      if (typeof code !== 'string' || code === '') throw bad('code must be a non-empty string');
      const ttl = fields.ttl_seconds ?? 600;
      if (!Number.isInteger(ttl) || ttl < 1) throw bad('ttl_seconds must be a positive integer');
      const expires = Date.now() + ttl * 1000;
      store.consoleCodes.set(code, { code, expires, used: false });
      return { code, expires_at: new Date(expires).toISOString() };
    }],

    ['POST', '/commands', ({ body }) => {
      if (!isObject(body)) throw bad('body must be an object');
      const target = body.device_uid ?? null;
      if (target !== null && typeof target !== 'string') throw bad('device_uid must be a string');
      let mobile = null;
      if (body.raw !== undefined) {
        return { command: store.commandView(store.queueCommand({ raw: body.raw, device_uid: target })) };
      }
      if (typeof body.type !== 'string') throw bad('type must be a string (or give raw)');
      const payload = body.payload ?? {};
      // Beyond 2^53 an id is given as a string of digits.
      const exact = typeof body.id === 'string' || Number.isSafeInteger(body.id);
      if (body.id !== undefined && (!exact || commandId(body.id) === null))
        throw bad('id must be a safe integer or a string of digits');
      if (body.type === 'mobile_sign') mobile = mobileSpec(body.mobile);
      const c = store.queueCommand({ type: body.type, payload, device_uid: target, id: body.id, mobile });
      return { command: store.commandView(c) };
    }],

    ['GET', '/commands', () => ({ commands: store.commands.map((c) => store.commandView(c)) })],

    // ?wait=ms waits for the command's result.
    ['GET', /^\/commands\/(-?[0-9]+)$/, async ({ match, query }) => {
      const id = BigInt(match[1]);
      const c = store.command(id);
      if (!c) throw new ControlError(404, `no command ${id}`);
      const wait = intParam(query, 'wait', 0);
      if (wait > 0) await store.waitFor(() => c.result !== null, wait);
      return { command: store.commandView(c) };
    }],

    ['POST', '/mobile-code', ({ body }) => {
      const id = isObject(body) ? commandId(body.command_id) : null;
      if (id === null) throw bad('command_id must be an integer');
      const c = store.command(id);
      if (!c || c.type !== 'mobile_sign') throw new ControlError(404, `no mobile_sign command ${body.command_id}`);
      c.mobile = { ...mobileSpec({ ...c.mobile, ...body }), attempts: c.mobile?.attempts ?? 0, verified: c.mobile?.verified ?? false };
      return { mobile: c.mobile };
    }],

    ['GET', '/poll-reply', () => ({ poll_reply: store.pollReply })],
    // Members given replace the current ones; null removes a member.
    ['POST', '/poll-reply', ({ body }) => {
      if (!isObject(body)) throw bad('body must be an object');
      for (const [k, v] of Object.entries(body)) {
        if (!['key_metadata', 'public_ip', 'canonical_server_url'].includes(k)) throw bad(`unknown member ${k}`);
        if (v === null) delete store.pollReply[k];
        else store.pollReply[k] = v;
      }
      return { poll_reply: store.pollReply };
    }],

    ['POST', '/master-code', ({ body }) => {
      if (!isObject(body) || typeof body.code !== 'string' || body.code === '') throw bad('code must be a non-empty string');
      store.masterCode = body.code;
      return { master_code: store.masterCode };
    }],

    // The public keys that signatures are verified with.
    ['GET', '/keys', () => ({ keys: Object.fromEntries(store.publicKeys) })],
    ['POST', '/keys', ({ body }) => {
      if (!isObject(body) || typeof body.key_uid !== 'string' || body.key_uid === '') throw bad('key_uid must be a non-empty string');
      if (!parsePublicKey(body.public_key_spki)) throw bad('public_key_spki must be a P-256 public key (base64url DER SubjectPublicKeyInfo)');
      const key = { public_key_spki: body.public_key_spki, source: 'registered' };
      store.publicKeys.set(body.key_uid, key);
      return { key };
    }],

    ['GET', '/approvals', () => ({ rows: store.approvals })],
    ['POST', '/approvals', ({ body }) => {
      if (!isObject(body) || !Array.isArray(body.rows)) throw bad('rows must be a list');
      store.approvals = body.rows;
      return { rows: store.approvals };
    }],

    // ?since=seq&action=name&wait=ms (wait: until an entry newer than since exists)
    ['GET', '/requests', async ({ query }) => {
      const since = intParam(query, 'since', 0);
      const action = query.get('action');
      const pick = () => store.requests.filter((r) => r.seq > since && (!action || r.action === action));
      const wait = intParam(query, 'wait', 0);
      if (wait > 0) await store.waitFor(() => pick().length > 0, wait);
      return { requests: pick(), last_seq: store.seq };
    }],
    ['DELETE', '/requests', () => {
      const n = store.requests.length;
      store.requests = [];
      return { removed: n };
    }],

    ['GET', '/violations', ({ query }) => {
      const since = intParam(query, 'since', 0);
      store.addFlushed(store.cadence.flush(performance.now()));
      return { violations: store.violations.filter((v) => v.seq > since) };
    }],
    ['DELETE', '/violations', () => {
      const n = store.violations.length;
      store.violations = [];
      return { removed: n };
    }],

    ['GET', '/devices', () => ({ devices: [...store.devices.values()].map((d) => store.deviceView(d)) })],
    // Devices as another server's GET /devices lists them, with their secrets
    // and tokens: the records a domain migration carries over.
    ['POST', '/import', ({ body }) => {
      if (!isObject(body) || !Array.isArray(body.devices)) throw bad('devices must be a list');
      for (const d of body.devices) {
        if (!isObject(d) || typeof d.device_uid !== 'string' || d.device_uid === '') throw bad('each device needs a device_uid');
        if (d.tokens !== undefined && !Array.isArray(d.tokens)) throw bad('tokens must be a list');
      }
      return { imported: body.devices.map((d) => store.importDevice(d)).length };
    }],
    ['POST', '/revoke', ({ body }) => {
      if (!isObject(body) || (typeof body.token !== 'string' && typeof body.device_uid !== 'string'))
        throw bad('give token or device_uid');
      return { revoked: store.revoke(body) };
    }],
    ['POST', '/forget', ({ body }) => {
      if (!isObject(body) || typeof body.device_uid !== 'string') throw bad('device_uid must be a string');
      return { forgotten: store.forget(body.device_uid) };
    }],

    // The cadence rules (the timing and order of each device's requests,
    // and the tokens it must have dropped) hold for an agent; tests that
    // play the agent by hand, at their own pace, turn them off.
    ['GET', '/checks', () => ({ cadence: store.cadence.enabled })],
    ['POST', '/checks', ({ body }) => {
      if (!isObject(body) || typeof body.cadence !== 'boolean') throw bad('cadence must be a boolean');
      store.cadence.enabled = body.cadence;
      return { cadence: store.cadence.enabled };
    }],

    ['GET', '/faults', () => ({ faults: faults.list })],
    ['POST', '/faults', ({ body }) => {
      try {
        return { fault: faults.add(body) };
      } catch (e) {
        throw bad(e.message);
      }
    }],
    ['DELETE', '/faults', () => ({ removed: faults.clear() })],
  ];
}

// The server-side record of a mobile approval's code.
function mobileSpec(fields = {}) {
  if (!isObject(fields ?? {})) throw bad('mobile must be an object');
  const s = fields ?? {};
  const code = s.code ?? sixDigits();
  if (typeof code !== 'string' || !/^[0-9]{6}$/.test(code)) throw bad('mobile code must be six digits');
  const maxAttempts = s.max_attempts ?? 3;
  if (!Number.isInteger(maxAttempts) || maxAttempts < 0) throw bad('max_attempts must be a non-negative integer');
  return {
    code,
    max_attempts: maxAttempts,
    attempts: 0,
    verified: false,
    expired: s.expired === true,
    locked: s.locked === true,
  };
}

export function controlHandler(store, faults, secret) {
  const table = routes(store, faults);
  return async (req, res, rawBody) => {
    const send = (status, members) => {
      const text = stringifyExact(members);
      res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text), 'Cache-Control': 'no-store' });
      res.end(text);
    };
    const given = req.headers['x-devserver-secret'];
    if (typeof given !== 'string' || !sameSecret(given, secret)) return send(401, { ok: false, error: 'control secret required' });
    const url = new URL(req.url, 'http://control');
    const path = url.pathname.slice(CONTROL_PREFIX.length) || '/';
    let body;
    if (rawBody.length > 0) {
      try {
        body = JSON.parse(rawBody.toString('utf8'));
      } catch {
        return send(400, { ok: false, error: 'body is not JSON' });
      }
    }
    let found = false;
    for (const [method, pattern, handler] of table) {
      const match = typeof pattern === 'string' ? (pattern === path ? [path] : null) : pattern.exec(path);
      if (!match) continue;
      found = true;
      if (method !== req.method) continue;
      try {
        return send(200, { ok: true, ...(await handler({ body, query: url.searchParams, match })) });
      } catch (e) {
        if (e instanceof ControlError) return send(e.status, { ok: false, error: e.message });
        throw e;
      }
    }
    return send(found ? 405 : 404, { ok: false, error: found ? 'method refused' : `no control route ${path}` });
  };
}
