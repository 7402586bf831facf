#!/usr/bin/env node
// The development ZANTO server: a strict peer of the agent's server bridge.
//
//   node tools/devserver/main.mjs [--port N] [--host ADDR] [--name HOST]
//                                 [--tls-cert PEM --tls-key PEM] [--log]
//
// Standard output, line 1: the origin (http://127.0.0.1:PORT); line 2: the
// control secret. See README.md for the control API.
import http from 'node:http';
import https from 'node:https';
import { readFileSync } from 'node:fs';
import { parseArgs } from 'node:util';
import { performance } from 'node:perf_hooks';
import { checkApiRequest, checkProbe, headerLists, ACTIONS, API_PATH, PROBE_PATH } from './protocol.mjs';
import { authenticate, runAction, tokenRules } from './agent_api.mjs';
import { agentOutcome } from './cadence.mjs';
import { stringifyExact } from './ordered_json.mjs';
import { controlHandler, CONTROL_PREFIX } from './control_api.mjs';
import { Faults, rewriteBytes } from './faults.mjs';
import { Store, newSecret, canonicalOrigin } from './store.mjs';

const BODY_LIMIT = 8 * 1024 * 1024;
// Departures that leave the server unable to act: an unreadable envelope, or
// an action's own members missing or mistyped. Such a request is refused;
// any other departure is recorded and the request served.
function blocking(v) {
  if (['json', 'envelope', 'duplicate'].includes(v.rule)) return true;
  return ['type', 'member', 'value'].includes(v.rule) && !/^(state|result)\b/.test(v.path);
}

function usage(message) {
  if (message) process.stderr.write(`devserver: ${message}\n`);
  process.stderr.write(
    'usage: main.mjs [--port N] [--host ADDR] [--name HOST] [--tls-cert PEM --tls-key PEM] [--log] [--slow]\n',
  );
  process.exit(message ? 2 : 0);
}

function options() {
  let v;
  try {
    ({ values: v } = parseArgs({
      options: {
        port: { type: 'string', default: '0' },
        host: { type: 'string', default: '127.0.0.1' },
        name: { type: 'string' },
        'tls-cert': { type: 'string' },
        'tls-key': { type: 'string' },
        log: { type: 'boolean', default: false },
        slow: { type: 'boolean', default: false },
        help: { type: 'boolean', default: false },
      },
    }));
  } catch (e) {
    usage(e.message);
  }
  if (v.help) usage();
  const port = Number(v.port);
  if (!Number.isInteger(port) || port < 0 || port > 65535) usage('--port must be 0 to 65535');
  if (!!v['tls-cert'] !== !!v['tls-key']) usage('--tls-cert and --tls-key go together');
  return v;
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    let size = 0;
    let tooBig = false;
    req.on('data', (c) => {
      size += c.length;
      if (size > BODY_LIMIT) tooBig = true;
      else chunks.push(c);
    });
    req.on('end', () => resolve({ body: Buffer.concat(chunks), tooBig }));
    req.on('error', () => resolve({ body: Buffer.concat(chunks), tooBig, broken: true }));
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A raw reply body as the agent reads it: null when empty, an object, or a
// failed reply when it is no JSON object.
function readAsAgent(text) {
  if (text.trim() === '') return null;
  try {
    const v = JSON.parse(text);
    if (v !== null && typeof v === 'object' && !Array.isArray(v)) return v;
  } catch (e) {
    // Nested too deep for this parser: the agent reads the rest of it.
    if (e instanceof RangeError) return {};
  }
  return { ok: false };
}

// The agent writes origins in one spelling, and so sends them.
function originRule(entry) {
  const canonical = canonicalOrigin(entry.origin);
  if (entry.origin === canonical) return [];
  return [{ rule: 'origin', path: 'host', detail: `request sent to ${entry.origin}, an origin the agent stores as ${canonical}` }];
}

function headerPairs(raw) {
  const out = [];
  for (let n = 0; n + 1 < raw.length; n += 2) out.push([raw[n], raw[n + 1]]);
  return out;
}

function main() {
  const opt = options();
  const tls = opt['tls-cert'] ? { cert: readFileSync(opt['tls-cert']), key: readFileSync(opt['tls-key']) } : null;
  const scheme = tls ? 'https' : 'http';
  const secret = newSecret();
  const faults = new Faults();
  let store;
  let control;

  const server = tls ? https.createServer(tls) : http.createServer();
  server.on('request', (req, res) => {
    handle(req, res).catch((e) => {
      process.stderr.write(`devserver: ${e.stack || e}\n`);
      if (!res.headersSent) res.writeHead(500, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ ok: false, error: 'erreur interne du serveur de développement' }));
    });
  });

  async function handle(req, res) {
    const { body, tooBig } = await readBody(req);
    const path = req.url.split('?')[0];
    if (path === CONTROL_PREFIX || path.startsWith(`${CONTROL_PREFIX}/`)) return control(req, res, body);
    const entry = {
      seq: store.nextSeq(),
      at: new Date().toISOString(),
      method: req.method,
      url: req.url,
      origin: `${scheme}://${req.headers.host || new URL(store.origin).host}`,
      action: null,
      headers: headerPairs(req.rawHeaders),
      device_uid: null,
      fault: null,
      status: null,
      reply: null,
    };
    // Arrival on a monotonic clock, for the cadence rules.
    Object.defineProperty(entry, 'mono', { value: performance.now(), enumerable: false });
    if (path === PROBE_PATH) return probe(req, res, entry);
    if (req.method !== 'POST' && path.replace(/\/+/g, '/') !== API_PATH) return other(req, res, entry);
    return api(req, res, entry, body, tooBig);
  }

  async function probe(req, res, entry) {
    if (req.method !== 'HEAD') {
      // A browser opening the login page: not the agent, nothing to check.
      const page = '<!doctype html><title>ZANTO</title><p>Serveur ZANTO de développement</p>\n';
      res.writeHead(req.method === 'GET' ? 200 : 405, { 'Content-Type': 'text/html; charset=utf-8' });
      return res.end(req.method === 'GET' ? page : '');
    }
    entry.action = 'probe';
    const fault = faults.take('probe');
    entry.fault = fault && fault.kind;
    store.log(entry, [...checkProbe(req.method, req.url, headerLists(req.rawHeaders)), ...originRule(entry)]);
    await answer(req, res, entry, fault, () => ({ status: 200, reply: null }), true);
  }

  function other(req, res, entry) {
    const agent = String(req.headers['user-agent'] || '').startsWith('ZANTO-Sorvane');
    if (agent) {
      store.log(entry, [{ rule: 'path', path: 'url', detail: `${req.method} ${req.url} is not a path of the agent API` }]);
      entry.status = 404;
    }
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('not found\n');
  }

  async function api(req, res, entry, raw, tooBig) {
    const chk = tooBig
      ? { found: [{ rule: 'json', path: '(body)', detail: `body larger than ${BODY_LIMIT} bytes` }], action: null }
      : checkApiRequest({ method: req.method, url: req.url, rawHeaders: req.rawHeaders, body: raw });
    const found = chk.found;
    entry.action = chk.action;
    if (chk.body !== undefined) entry.body = chk.body;
    else entry.body_text = raw.subarray(0, 4096).toString('utf8');
    const fault = faults.take(chk.action ?? '(unknown)');
    entry.fault = fault && fault.kind;
    const token = chk.action && ACTIONS[chk.action].token ? chk.token : '';
    store.log(entry, [...found, ...originRule(entry), ...tokenRules(store, token)]);
    const device = token ? store.tokens.get(token)?.device_uid : chk.body?.device_uid;
    const cadence = store.cadence;
    store.addFlushed(cadence.flush(entry.mono));
    if (typeof device === 'string' && device !== '')
      store.addFlushed(
        cadence.arrive({
          seq: entry.seq,
          at: entry.mono,
          action: chk.action,
          device,
          key: `${token}\u0000${chk.text}`,
          state: chk.action === 'poll' && 'state' in chk.body,
          commandId: chk.action === 'result' ? (chk.parsed.numberText.get('/command_id') ?? null) : null,
          console: chk.action === 'pair' && chk.body.code !== '',
        }),
      );

    const act = () => {
      const later = [];
      const out = decide(chk, entry, later);
      store.addViolations(entry, later);
      return out;
    };
    await answer(req, res, entry, fault, act, false, (kind, responded) => {
      cadence.settle(entry.seq, kind, responded);
      if (chk.action === 'poll' && kind === 'rejected' && token && cadence.enabled) store.refusedTokens.add(token);
    });
    if (opt.log)
      process.stderr.write(`${entry.at} ${entry.action ?? '?'} ${entry.status} violations=${entry.violations}${entry.fault ? ` fault=${entry.fault}` : ''}\n`);
  }

  // The server's answer to a checked request.
  function decide(chk, entry, later) {
    const refuse = (status, error) => ({ status, reply: { ok: false, error } });
    const shape = chk.found.find(blocking);
    if (!chk.action) return refuse(400, shape ? `requête non conforme : ${shape.detail}` : 'action inconnue');
    if (shape) return refuse(400, `requête non conforme : ${shape.detail}`);
    const ctx = { body: chk.body, parsed: chk.parsed, requestOrigin: entry.origin, found: later, os: chk.os };
    if (ACTIONS[chk.action].token) {
      const auth = authenticate(store, chk.token, entry.origin, later);
      if (auth.refusal) return auth.refusal;
      ctx.device = auth.device;
      ctx.tokenRecord = auth.tokenRecord;
      entry.device_uid = auth.device.device_uid;
    }
    return runAction(store, chk.action, ctx);
  }

  // Writes the outcome, through the fault when there is one; settled(kind)
  // learns what the agent makes of it (cadence.mjs, agentOutcome).
  async function answer(req, res, entry, fault, act, head, settled = () => {}) {
    const socket = req.socket;
    const finish = (status, reply, outcome) => {
      entry.status = status;
      entry.reply = reply;
      // A reply cut short is a response all the same.
      settled(outcome, status !== 0);
      store.changed();
    };
    if (fault && fault.ms > 0) await sleep(fault.ms);
    // The client gave up waiting: a time-out on its side.
    if (socket.destroyed) return finish(0, null, 'hung');
    const kind = fault ? fault.kind : null;
    if (kind === 'reset') return socket.resetAndDestroy(), finish(0, null, 'broken');
    if (kind === 'close') return socket.destroy(), finish(0, null, 'broken');
    if (kind === 'hang') {
      finish(0, null, 'hung');
      return new Promise((r) => socket.once('close', r));
    }
    let status;
    let text;
    let reply = null;
    let seen; // the reply as the agent reads it
    if (kind === 'status') {
      reply = { ok: false };
      if (fault.error !== undefined) reply.error = fault.error;
      status = fault.status;
      seen = reply;
    } else if (kind === 'body') {
      status = fault.status;
      text = fault.body;
      reply = text.length <= 4096 ? text : `${text.slice(0, 64)}... (${text.length} bytes)`;
      seen = readAsAgent(text);
    } else {
      const out = act();
      status = out.status;
      reply = out.reply;
      seen = reply;
    }
    if (text === undefined) text = reply === null ? '' : stringifyExact(reply);
    let bytes = Buffer.from(text);
    if (kind === 'rewrite') {
      bytes = rewriteBytes(bytes, fault.find, Buffer.from(fault.replace_base64, 'base64'));
      seen = readAsAgent(new TextDecoder().decode(bytes));
    }
    const headers = { 'Content-Type': head ? 'text/html; charset=utf-8' : 'application/json', 'Content-Length': head ? 0 : bytes.length, 'X-Devserver-Seq': String(entry.seq) };
    finish(status, reply, kind === 'cut' ? 'broken' : agentOutcome(entry.action, status, seen));
    if (kind === 'cut' && !head) {
      const keep = Math.min(fault.bytes ?? Math.floor(bytes.length / 2), Math.max(0, bytes.length - 1));
      res.writeHead(status, headers);
      res.flushHeaders();
      return new Promise((r) => res.write(bytes.subarray(0, keep), () => (socket.destroy(), r())));
    }
    res.writeHead(status, headers);
    res.end(head ? undefined : bytes);
  }

  server.listen(Number(opt.port), opt.host, () => {
    const { port } = server.address();
    const host = opt.name || (opt.host.includes(':') ? `[${opt.host}]` : opt.host);
    const origin = `${scheme}://${host}:${port}`;
    store = new Store(origin, { slow: opt.slow ? 4 : 1 });
    control = controlHandler(store, faults, secret);
    process.stdout.write(`${origin}\n${secret}\n`);
  });
  server.on('error', (e) => {
    process.stderr.write(`devserver: ${e.message}\n`);
    process.exit(1);
  });

  const stop = () => {
    if (store) store.releaseWaiters();
    server.close(() => process.exit(0));
    server.closeAllConnections();
    setTimeout(() => process.exit(0), 1000).unref();
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main();
