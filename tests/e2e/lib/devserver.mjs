// Starts the development ZANTO server (tools/devserver) as a child process
// and drives it through its control API. Later black-box tests use it as the
// agent's server:
//
//   const server = await DevServer.start();          // http://127.0.0.1:<free port>
//   const { fileText } = await server.bootstrapRecord();
//   ... start the agent with zanto-pair.json holding fileText ...
//   const id = await server.queueCommand('scan');
//   const r = await server.waitForResult(id);        // { success, result, error }
//   await server.assertNoViolations();
//   await server.stop();
//
// HTTPS: DevServer.start({ tls: createTestCertificates(dir) }).
import { spawn, execFileSync } from 'node:child_process';
import { writeFileSync, readFileSync, mkdirSync } from 'node:fs';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import http from 'node:http';
import https from 'node:https';
import { createInterface } from 'node:readline';
import { checkedBuild } from './agent.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const devserverMain = resolve(here, '..', '..', '..', 'tools', 'devserver', 'main.mjs');

export const USER_AGENT = 'ZANTO-Sorvane/1.6.42 (darwin/amd64)';
export const API_PATH = '/sorvane_agent_api.php';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Servers still running when the test process ends are stopped with it.
const running = new Set();
process.on('exit', () => {
  for (const p of running) p.kill('SIGTERM');
});

// One request on a fresh connection. Returns { status, headers, text, json }
// or, when no answer came, rejects with the socket error.
function exchange(url, { method = 'GET', headers = {}, body, ca, timeoutMs = 30000 } = {}) {
  const u = new URL(url);
  const lib = u.protocol === 'https:' ? https : http;
  return new Promise((res, rej) => {
    const req = lib.request(
      { host: u.hostname, port: u.port, method, path: u.pathname + u.search, headers, agent: false, ca },
      (r) => {
        const chunks = [];
        r.on('data', (c) => chunks.push(c));
        // A reply cut before its announced length: status and partial body kept.
        const cut = () =>
          rej(Object.assign(new Error('reply cut'), { code: 'ECONNRESET', status: r.statusCode, partial: Buffer.concat(chunks).toString('utf8') }));
        r.on('error', cut);
        r.on('aborted', cut);
        r.on('end', () => {
          const text = Buffer.concat(chunks).toString('utf8');
          let json;
          try {
            json = JSON.parse(text);
          } catch {
            json = undefined;
          }
          res({ status: r.statusCode, headers: r.headers, text, json });
        });
      },
    );
    req.setTimeout(timeoutMs, () => req.destroy(Object.assign(new Error('timed out'), { code: 'ETIMEDOUT' })));
    req.on('error', rej);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

export class DevServer {
  // Options: tls { cert, key, ca } (paths), name (host in the origin),
  // host (the address listened on; its control API is then reached on
  // 127.0.0.1), port (default: a free one), log (requests on stderr). An
  // agent built with sanitizers runs slower: the server's timing rules
  // allow for it.
  static async start({ tls, name, host, port = 0, log = false } = {}) {
    const args = [devserverMain, '--port', String(port)];
    if (tls) args.push('--tls-cert', tls.cert, '--tls-key', tls.key);
    if (name) args.push('--name', name);
    if (host) args.push('--host', host);
    if (log) args.push('--log');
    if (checkedBuild) args.push('--slow');
    const proc = spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    proc.stderr.on('data', (d) => (stderr += d));
    const lines = createInterface({ input: proc.stdout });
    const first = await new Promise((res, rej) => {
      const got = [];
      const timer = setTimeout(() => rej(new Error(`devserver did not start: ${stderr}`)), 10000);
      lines.on('line', (l) => {
        got.push(l);
        if (got.length === 2) clearTimeout(timer), res(got);
      });
      proc.once('exit', (code) => rej(new Error(`devserver ended (${code}): ${stderr}`)));
    });
    const server = new DevServer(proc, first[0], first[1], tls?.ca ? readFileSync(tls.ca) : undefined);
    server.stderr = () => stderr;
    if (host) {
      const u = new URL(server.origin);
      u.hostname = '127.0.0.1';
      server.controlOrigin = u.origin;
    }
    return server;
  }

  constructor(proc, origin, secret, ca) {
    this.proc = proc;
    this.origin = origin;
    this.secret = secret;
    this.ca = ca;
    this.exited = new Promise((r) => proc.once('exit', r));
    running.add(proc);
    proc.once('exit', () => running.delete(proc));
  }

  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill('SIGTERM');
      await this.exited;
    }
  }

  // Control API -------------------------------------------------------------

  async control(method, path, body) {
    const headers = { 'X-Devserver-Secret': this.secret };
    let text;
    if (body !== undefined) {
      text = JSON.stringify(body);
      headers['Content-Type'] = 'application/json';
    }
    const r = await exchange(`${this.controlOrigin ?? this.origin}/_devserver${path}`, { method, headers, body: text, ca: this.ca, timeoutMs: 700000 });
    if (!r.json || r.json.ok !== true) throw new Error(`control ${method} ${path}: ${r.status} ${r.text}`);
    return r.json;
  }

  info() {
    return this.control('GET', '/info');
  }

  // A bootstrap record for this server (or opts.server_url). Options: the
  // record's members (format, version, bootstrap_token, expires_at) to
  // override, max_uses. Returns { token, record, valid, problems, fileText }.
  async bootstrapRecord(opts = {}) {
    const r = await this.control('POST', '/bootstrap', opts);
    return { token: r.token, record: r.record, valid: r.valid, problems: r.problems, fileText: r.file_text };
  }

  // Writes dir/zanto-pair.json; returns { path, token, record }.
  async writeBootstrapFile(dir, opts = {}) {
    const b = await this.bootstrapRecord(opts);
    mkdirSync(dir, { recursive: true });
    const path = join(dir, 'zanto-pair.json');
    writeFileSync(path, b.fileText, { mode: 0o600 });
    return { path, token: b.token, record: b.record };
  }

  // Copies the agent executable with a bootstrap record in its embedded
  // block. Returns { path, token, record, block_offset }.
  personalisedDownload(executable, output, opts = {}) {
    return this.control('POST', '/download', { ...opts, executable: resolve(executable), output: resolve(output) });
  }

  // A single-use 6-digit console code (random unless given).
  async consoleCode(code, ttlSeconds) {
    const body = {};
    if (code !== undefined) body.code = code;
    if (ttlSeconds !== undefined) body.ttl_seconds = ttlSeconds;
    return (await this.control('POST', '/console-code', body)).code;
  }

  // Queues a command; returns its id. opts: deviceUid, id, mobile (for
  // mobile_sign: { code, max_attempts, expired, locked }; code random).
  async queueCommand(type, payload = {}, opts = {}) {
    const body = { type, payload };
    if (opts.deviceUid) body.device_uid = opts.deviceUid;
    // Ids beyond 2^53 travel as strings of digits (give a BigInt).
    if (opts.id !== undefined) body.id = typeof opts.id === 'bigint' ? String(opts.id) : opts.id;
    if (opts.mobile) body.mobile = opts.mobile;
    return (await this.control('POST', '/commands', body)).command.id;
  }

  // Queues a command object sent exactly as given (missing id, odd types).
  async queueRawCommand(raw, opts = {}) {
    const body = { raw };
    if (opts.deviceUid) body.device_uid = opts.deviceUid;
    return (await this.control('POST', '/commands', body)).command.id;
  }

  async command(id) {
    return (await this.control('GET', `/commands/${id}`)).command;
  }

  async commands() {
    return (await this.control('GET', '/commands')).commands;
  }

  // Waits for the agent's result: { success, result, error, at }, and
  // signature_verified for a signature by a key whose public key is known.
  async waitForResult(id, timeoutMs = 15000) {
    const c = (await this.control('GET', `/commands/${id}?wait=${timeoutMs}`)).command;
    if (!c.result) throw new Error(`no result for command ${id} (${c.state}) within ${timeoutMs} ms`);
    return c.result;
  }

  async setMobileCode(commandId, opts) {
    return (await this.control('POST', '/mobile-code', { command_id: commandId, ...opts })).mobile;
  }

  // Members of every poll reply: key_metadata, public_ip,
  // canonical_server_url (any JSON value; null stops sending it).
  async setPollReply(members) {
    return (await this.control('POST', '/poll-reply', members)).poll_reply;
  }

  async pollReply() {
    return (await this.control('GET', '/poll-reply')).poll_reply;
  }

  setMasterCode(code) {
    return this.control('POST', '/master-code', { code });
  }

  // Registers a key's public key (base64url DER SubjectPublicKeyInfo), as the
  // web application does for a key it sealed: the signatures of that key
  // are then verified.
  registerKey(keyUid, publicKeySpki) {
    return this.control('POST', '/keys', { key_uid: keyUid, public_key_spki: publicKeySpki });
  }

  // Key uid -> { public_key_spki, source: 'registered' | 'created' }.
  async publicKeys() {
    return (await this.control('GET', '/keys')).keys;
  }

  setApprovals(rows) {
    return this.control('POST', '/approvals', { rows });
  }

  // The request log; opts: since (seq), action.
  async requests({ since = 0, action } = {}) {
    const q = new URLSearchParams({ since: String(since) });
    if (action) q.set('action', action);
    return (await this.control('GET', `/requests?${q}`)).requests;
  }

  // Waits for a request matching pred (a function, or { action, since }).
  async waitForRequest(pred, timeoutMs = 10000) {
    const match = typeof pred === 'function' ? pred : (r) => !pred.action || r.action === pred.action;
    let since = typeof pred === 'object' && pred.since ? pred.since : 0;
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const left = deadline - Date.now();
      const r = await this.control('GET', `/requests?since=${since}&wait=${Math.max(1, Math.min(left, 5000))}`);
      const hit = r.requests.find(match);
      if (hit) return hit;
      if (r.requests.length) since = Math.max(...r.requests.map((x) => x.seq));
      if (Date.now() >= deadline) throw new Error(`no matching request within ${timeoutMs} ms`);
    }
  }

  clearRequests() {
    return this.control('DELETE', '/requests');
  }

  async violations(since = 0) {
    return (await this.control('GET', `/violations?since=${since}`)).violations;
  }

  clearViolations() {
    return this.control('DELETE', '/violations');
  }

  // Throws with every recorded violation listed.
  async assertNoViolations() {
    const v = await this.violations();
    if (v.length)
      throw new Error(`protocol violations:\n${v.map((x) => `  #${x.seq} ${x.action ?? '?'} [${x.rule}] ${x.detail}`).join('\n')}`);
  }

  async devices() {
    return (await this.control('GET', '/devices')).devices;
  }

  async device(deviceUid) {
    return (await this.devices()).find((d) => d.device_uid === deviceUid);
  }

  // Takes over the devices of another server with their secrets and tokens
  // (a domain migration); returns how many.
  async importDevicesFrom(other) {
    return (await this.control('POST', '/import', { devices: await other.devices() })).imported;
  }

  // revoke({ token }) or revoke({ deviceUid }); returns how many.
  async revoke({ token, deviceUid }) {
    const body = token !== undefined ? { token } : { device_uid: deviceUid };
    return (await this.control('POST', '/revoke', body)).revoked;
  }

  // Forgets a device and its secret, so it can only pair again.
  async forget(deviceUid) {
    return (await this.control('POST', '/forget', { device_uid: deviceUid })).forgotten;
  }

  // fault('reset', { action: 'poll', count: 2 }); kinds and options in
  // tools/devserver/faults.mjs. Returns the fault's id.
  async fault(kind, opts = {}) {
    return (await this.control('POST', '/faults', { kind, ...opts })).fault.id;
  }

  async faults() {
    return (await this.control('GET', '/faults')).faults;
  }

  clearFaults() {
    return this.control('DELETE', '/faults');
  }

  // checks({ cadence: false }): tests that play the agent by hand, at their
  // own pace, turn the timing and sequence rules off.
  async checks(members) {
    return (await this.control('POST', '/checks', members)).cadence;
  }

  // Requests shaped as the agent sends them ----------------------------------

  // body: object (JSON.stringify, members in the order written), string or
  // Buffer (sent as it is).
  // token: sets the three token headers. headers: extra or replaced headers;
  // a null value removes one. Returns { status, json, text, seq }.
  async agentRequest(body, { token, headers = {}, path = API_PATH, method = 'POST' } = {}) {
    const text = typeof body === 'string' || Buffer.isBuffer(body) ? body : JSON.stringify(body);
    const h = {
      'Content-Type': 'application/json',
      Accept: 'application/json',
      Connection: 'close',
      'User-Agent': USER_AGENT,
      'Content-Length': String(Buffer.byteLength(text)),
    };
    if (token) {
      h.Authorization = `Bearer ${token}`;
      h['X-Zanto-Sorvane-Token'] = token;
      h['X-Zanto-Vostrel-Token'] = token;
    }
    for (const [k, v] of Object.entries(headers)) {
      for (const existing of Object.keys(h)) if (existing.toLowerCase() === k.toLowerCase()) delete h[existing];
      if (v !== null) h[k] = v;
    }
    const r = await exchange(`${this.origin}${path}`, { method, headers: h, body: text, ca: this.ca });
    return { ...r, seq: Number(r.headers['x-devserver-seq']) || 0 };
  }

  // The agent's reachability probe.
  async probe(headers = { 'User-Agent': USER_AGENT }) {
    const r = await exchange(`${this.origin}/login.php`, { method: 'HEAD', headers, ca: this.ca });
    return { ...r, seq: Number(r.headers['x-devserver-seq']) || 0 };
  }
}

// A throwaway certificate authority and a server certificate signed by it,
// made with the openssl tool in dir. names: DNS names and IP addresses.
// Returns { ca, cert, key } (paths; ca is the authority's certificate).
export function createTestCertificates(dir, names = ['localhost', '127.0.0.1']) {
  mkdirSync(dir, { recursive: true });
  const p = (f) => join(dir, f);
  const run = (...args) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'], timeout: 30000 });
  run('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
    '-subj', '/CN=ZANTO Test Authority', '-keyout', p('ca.key'), '-out', p('ca.pem'),
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  run('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-subj', `/CN=${names[0]}`, '-keyout', p('server.key'), '-out', p('server.csr'));
  const san = names.map((n) => (/^[0-9.]+$|:/.test(n) ? `IP:${n}` : `DNS:${n}`)).join(',');
  writeFileSync(p('server.ext'), `subjectAltName=${san}\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n`);
  run('x509', '-req', '-in', p('server.csr'), '-CA', p('ca.pem'), '-CAkey', p('ca.key'), '-CAcreateserial',
    '-days', '2', '-extfile', p('server.ext'), '-out', p('server.pem'));
  return { ca: p('ca.pem'), cert: p('server.pem'), key: p('server.key') };
}

export { sleep, exchange };
