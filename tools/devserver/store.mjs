// Everything the development server knows, in memory: devices and their
// tokens, bootstrap records and console codes, the command queue and its
// results, the public keys of the keys it knows, the key metadata and other
// poll reply members, the request log and the protocol violations. Waiters are woken on every change.
import { randomBytes, randomInt, timingSafeEqual } from 'node:crypto';
import { Cadence } from './cadence.mjs';

const LOG_LIMIT = 5000;

export function newSecret(bytes = 32) {
  return randomBytes(bytes).toString('hex');
}

export function sixDigits() {
  return String(randomInt(0, 1000000)).padStart(6, '0');
}

export function sameSecret(a, b) {
  const x = Buffer.from(String(a));
  const y = Buffer.from(String(b));
  return x.length === y.length && timingSafeEqual(x, y);
}

// The one spelling of an origin, in which the agent must store and send it:
// blanks and trailing "/" removed, scheme and host in lower case, no
// default port. Origins are compared exactly in this form.
export function canonicalOrigin(o) {
  const s = String(o).trim().replace(/\/+$/, '');
  const m = /^([A-Za-z][A-Za-z0-9+.-]*):\/\/([^/?#@]+)$/.exec(s);
  if (!m) return s;
  const scheme = m[1].toLowerCase();
  let host = m[2];
  let port = '';
  const colon = host.lastIndexOf(':');
  if (colon >= 0 && colon > host.lastIndexOf(']')) {
    port = host.slice(colon + 1);
    host = host.slice(0, colon);
    if (!/^[0-9]*$/.test(port)) return s;
    port = port.replace(/^0+(?=[0-9])/, '');
  }
  if ((scheme === 'https' && port === '443') || (scheme === 'http' && port === '80')) port = '';
  return `${scheme}://${host.toLowerCase()}${port ? `:${port}` : ''}`;
}

// Command ids are integers of any size: kept as BigInt.
export function commandId(v) {
  if (typeof v === 'bigint') return v;
  if (typeof v === 'number' && Number.isFinite(v)) return BigInt(Math.trunc(v));
  if (typeof v === 'string' && /^-?[0-9]+$/.test(v)) return BigInt(v);
  return null;
}

export class Store {
  constructor(origin, { slow = 1 } = {}) {
    this.origin = origin;
    this.cadence = new Cadence({ slow });
    this.refusedTokens = new Set(); // tokens a poll was refused with: the agent drops them
    this.tokenSerial = 0;
    this.startedAt = new Date().toISOString();
    this.devices = new Map(); // device_uid -> device
    this.tokens = new Map(); // token -> { token, device_uid, origins:Set, issued_at, via, revoked }
    this.bootstraps = new Map(); // bootstrap token -> record
    this.consoleCodes = new Map(); // code -> { code, expires, used }
    this.commands = [];
    this.nextCommandId = 1n;
    this.pollReply = {}; // key_metadata, public_ip, canonical_server_url when set
    this.masterCode = String(randomInt(10000000, 100000000));
    this.approvals = [];
    this.publicKeys = new Map(); // key uid -> { public_key_spki, source }
    this.generations = new Map(); // generation id -> public_key_spki, until finalised
    this.requests = [];
    this.violations = [];
    this.seq = 0;
    this.waiters = new Set();
  }

  // Waiting -------------------------------------------------------------

  changed() {
    for (const w of [...this.waiters]) {
      if (w.ready()) {
        clearTimeout(w.timer);
        this.waiters.delete(w);
        w.resolve(true);
      }
    }
  }

  // Resolves true once ready() holds, false after ms.
  waitFor(ready, ms) {
    if (ready()) return Promise.resolve(true);
    return new Promise((resolve) => {
      const w = { ready, resolve };
      w.timer = setTimeout(() => {
        this.waiters.delete(w);
        resolve(false);
      }, Math.max(0, Math.min(ms, 600000)));
      this.waiters.add(w);
    });
  }

  releaseWaiters() {
    for (const w of this.waiters) {
      clearTimeout(w.timer);
      w.resolve(false);
    }
    this.waiters.clear();
  }

  // Log -----------------------------------------------------------------

  nextSeq() {
    return ++this.seq;
  }

  // Appends a request to the log at its arrival; its outcome and any later
  // departures are added to the same entry.
  log(entry, found) {
    Object.defineProperty(entry, 'keys', { value: new Set(), enumerable: false });
    entry.violations = 0;
    this.requests.push(entry);
    if (this.requests.length > LOG_LIMIT) this.requests.splice(0, this.requests.length - LOG_LIMIT);
    this.addViolations(entry, found);
  }

  // Departures found later, each for the request of its seq.
  addFlushed(found) {
    for (const { seq, ...v } of found) {
      const entry = this.requests.find((r) => r.seq === seq) ?? { seq, at: null, action: null, keys: new Set(), violations: 0 };
      this.addViolations(entry, [v]);
    }
  }

  addViolations(entry, found) {
    for (const v of found) {
      const k = `${v.rule}\u0000${v.path}\u0000${v.detail}`;
      if (entry.keys.has(k)) continue;
      entry.keys.add(k);
      entry.violations++;
      this.violations.push({ seq: entry.seq, at: entry.at, action: entry.action, ...v });
    }
    this.changed();
  }

  // Devices and tokens --------------------------------------------------

  upsertDevice(body, via) {
    let d = this.devices.get(body.device_uid);
    if (!d) {
      d = { device_uid: body.device_uid, secret: '', paired_at: new Date().toISOString(), state: null, state_at: null, presence: null };
      this.devices.set(d.device_uid, d);
    }
    if (typeof body.device_secret === 'string' && body.device_secret !== '') {
      d.secret = body.device_secret;
      // A new pairing: the next register_secret registers afresh.
      delete d.registered_secret;
    }
    for (const k of ['hostname', 'version', 'os', 'arch']) if (typeof body[k] === 'string') d[k] = body[k];
    d.paired_by = via;
    return d;
  }

  // One live token per device: a new one revokes the others.
  issueToken(deviceUid, origin, via) {
    for (const t of this.tokens.values()) if (t.device_uid === deviceUid) t.revoked = true;
    const token = `zsv_${randomBytes(32).toString('base64url')}`;
    this.tokens.set(token, {
      token,
      device_uid: deviceUid,
      origins: new Set([canonicalOrigin(origin)]),
      issued_at: new Date().toISOString(),
      via,
      revoked: false,
      serial: ++this.tokenSerial,
      used: false,
    });
    return token;
  }

  // A device record and its tokens from another server's device list.
  importDevice(view) {
    const { tokens = [], secret_known: _known, ...record } = view;
    this.devices.set(record.device_uid, { state: null, state_at: null, presence: null, ...record, secret: record.secret ?? '' });
    for (const t of tokens) {
      if (typeof t?.token !== 'string') continue;
      this.tokens.set(t.token, {
        token: t.token,
        device_uid: record.device_uid,
        origins: new Set((t.origins ?? []).map(canonicalOrigin)),
        issued_at: t.issued_at ?? new Date().toISOString(),
        via: t.via ?? 'import',
        revoked: t.revoked === true,
        serial: 0,
        used: false,
      });
    }
    return record.device_uid;
  }

  revoke({ token, device_uid }) {
    let n = 0;
    for (const t of this.tokens.values()) {
      if (t.revoked) continue;
      if ((token && t.token === token) || (device_uid && t.device_uid === device_uid)) (t.revoked = true), n++;
    }
    const b = token && this.bootstraps.get(token);
    if (b && !b.revoked) (b.revoked = true), n++;
    return n;
  }

  forget(deviceUid) {
    this.revoke({ device_uid: deviceUid });
    return this.devices.delete(deviceUid);
  }

  // Commands ------------------------------------------------------------

  queueCommand({ type, payload, raw, device_uid, id, mobile }) {
    let cid;
    if (raw !== undefined) cid = (raw && commandId(raw.id)) ?? 0n;
    else cid = id !== undefined ? commandId(id) : this.nextCommandId;
    if (cid >= this.nextCommandId) this.nextCommandId = cid + 1n;
    const c = {
      id: cid,
      type: raw !== undefined ? (raw && typeof raw.type === 'string' ? raw.type : '') : type,
      payload: raw !== undefined ? raw?.payload : payload,
      raw,
      device_uid: device_uid || null,
      state: 'queued',
      queued_at: new Date().toISOString(),
      delivered_at: null,
      delivered_to: null,
      result: null,
      results_received: 0,
      mobile: mobile || null,
    };
    this.commands.push(c);
    this.changed();
    return c;
  }

  nextCommandFor(deviceUid) {
    const c = this.commands.find((x) => x.state === 'queued' && (!x.device_uid || x.device_uid === deviceUid));
    if (!c) return null;
    c.state = 'delivered';
    c.delivered_at = new Date().toISOString();
    c.delivered_to = deviceUid;
    return c;
  }

  // The command with this id (a BigInt) last sent to this device.
  sentCommand(id, deviceUid) {
    for (let n = this.commands.length - 1; n >= 0; n--) {
      const c = this.commands[n];
      if (c.id === id && c.state !== 'queued' && c.delivered_to === deviceUid) return c;
    }
    return null;
  }

  command(id) {
    for (let n = this.commands.length - 1; n >= 0; n--) if (this.commands[n].id === id) return this.commands[n];
    return null;
  }

  // Views -----------------------------------------------------------------

  commandView(c) {
    const { raw, ...rest } = c;
    return raw === undefined ? rest : { ...rest, raw };
  }

  deviceView(d) {
    const tokens = [...this.tokens.values()]
      .filter((t) => t.device_uid === d.device_uid)
      .map((t) => ({ token: t.token, origins: [...t.origins], issued_at: t.issued_at, via: t.via, revoked: t.revoked }));
    return { ...d, secret_known: d.secret !== '', tokens };
  }
}
