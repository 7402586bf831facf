// The two routes a page asks most often, /v1/gui-health and /v1/status,
// byte for byte as they leave the agent: status line, every header in its
// order, the body; in each form the routes have (HEAD, HTTP/1.0, with and
// without an Origin, a preflight, not paired, paired with the asking page
// or with another), back to back on one connection.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { MacHome, Agent, pairWithDeskCode, PORT } from './lib/agent.mjs';

const APP = 'https://app.example';
const OTHER = 'https://other.example:8443';
const JSON_HEADERS = 'Content-Type: application/json; charset=utf-8\r\nCache-Control: no-store\r\n';
const HEALTH_BODY = '{"ok":true,"version":"1.6.42"}\n';
const cors = (origin) =>
  `Access-Control-Allow-Origin: ${origin}\r\nVary: Origin\r\n` +
  'Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n' +
  'Access-Control-Allow-Headers: Content-Type, X-Zanto-Key-Token\r\n' +
  'Access-Control-Allow-Private-Network: true\r\n';
const statusBody = (paired, other) =>
  `{"ok":true,"os":"darwin","paired":${paired},"paired_other_origin":${other},` +
  '"persistent_pairing":true,"port":47960,"version":"1.6.42"}\n';
const ok = (headers, body, { length = body.length, version = '1.1', tail = '' } = {}) =>
  `HTTP/${version} 200 OK\r\n${headers}Content-Length: ${length}\r\n${tail}\r\n${body}`;
const get = (path, extra = '', version = '1.1') =>
  `GET ${path} HTTP/${version}\r\nHost: 127.0.0.1:47960\r\n${extra}\r\n`;

// Sends the requests in one write and reads until `expected` bytes came
// (or the agent closed): what arrives beyond them shows as a difference.
function exchange(requests, expected) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(PORT, '127.0.0.1');
    const chunks = [];
    let size = 0;
    const done = () => {
      socket.destroy();
      resolve(Buffer.concat(chunks).toString('latin1'));
    };
    const timer = setTimeout(done, 3000);
    socket.on('connect', () => socket.write(requests.join('')));
    socket.on('data', (d) => {
      chunks.push(d);
      size += d.length;
      // A moment more, for anything sent after the expected bytes.
      if (size >= Buffer.byteLength(expected, 'latin1')) setTimeout(() => (clearTimeout(timer), done()), 100);
    });
    socket.on('end', () => (clearTimeout(timer), done()));
    socket.on('error', reject);
  });
}

let home;
let agent;
before(async () => {
  home = new MacHome();
  home.networkOffline();
  agent = await new Agent(home).start();
});
after(async () => {
  await agent.stop();
  home.cleanup();
});

async function assertReplies(cases) {
  const expected = cases.map((c) => c.reply).join('');
  const got = await exchange(
    cases.map((c) => c.request),
    expected,
  );
  assert.equal(got, expected, cases.map((c) => c.name).join(', '));
}

test('every form of the two routes, byte for byte, before and after pairing', async () => {
  const unpaired = [
    { name: 'health', request: get('/v1/gui-health'), reply: ok(JSON_HEADERS, HEALTH_BODY) },
    {
      name: 'health, HEAD',
      request: `HEAD /v1/gui-health HTTP/1.1\r\nHost: 127.0.0.1:47960\r\n\r\n`,
      reply: ok(JSON_HEADERS, '', { length: HEALTH_BODY.length }),
    },
    {
      name: 'health from a page not paired',
      request: get('/v1/gui-health', `Origin: ${APP}\r\n`),
      reply: ok(JSON_HEADERS, HEALTH_BODY),
    },
    { name: 'status without an Origin', request: get('/v1/status'), reply: ok(JSON_HEADERS, statusBody(false, false)) },
    {
      name: 'status from a page',
      request: get('/v1/status', `Origin: ${APP}\r\nUser-Agent: Mozilla/5.0 (X11) \u00e9\r\n`),
      reply: ok(cors(APP) + JSON_HEADERS, statusBody(false, false)),
    },
    {
      name: 'status preflight',
      request:
        `OPTIONS /v1/status HTTP/1.1\r\nHost: localhost:47960\r\nOrigin: ${APP}\r\n` +
        'Access-Control-Request-Method: GET\r\nAccess-Control-Request-Headers: x-zanto-key-token\r\n\r\n',
      reply: `HTTP/1.1 204 No Content\r\n${cors(APP)}\r\n`,
    },
    {
      name: 'health on a foreign Host',
      request: 'GET /v1/gui-health HTTP/1.1\r\nHost: rebound.example\r\n\r\n',
      reply:
        'HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n' +
        'X-Content-Type-Options: nosniff\r\nContent-Length: 13\r\n\r\nHost refused\n',
    },
  ];
  await assertReplies(unpaired);
  // HTTP/1.0 without keep-alive: the agent closes after the reply.
  await assertReplies([
    { name: 'health, HTTP/1.0', request: get('/v1/gui-health', '', '1.0'), reply: ok(JSON_HEADERS, HEALTH_BODY, { version: '1.0' }) },
  ]);
  await assertReplies([
    {
      name: 'health, HTTP/1.0 keep-alive',
      request: get('/v1/gui-health', 'Connection: keep-alive\r\n', '1.0'),
      reply: ok(JSON_HEADERS, HEALTH_BODY, { version: '1.0', tail: 'Connection: keep-alive\r\n' }),
    },
    {
      name: 'status, closing',
      request: get('/v1/status', `Origin: ${OTHER}\r\nConnection: close\r\n`),
      reply: ok(cors(OTHER) + JSON_HEADERS, statusBody(false, false), { tail: 'Connection: close\r\n' }),
    },
  ]);

  await pairWithDeskCode(home, APP);
  await assertReplies([
    { name: 'status, paired here', request: get('/v1/status', `Origin: ${APP}\r\n`), reply: ok(cors(APP) + JSON_HEADERS, statusBody(true, false)) },
    {
      name: 'status, paired with another origin',
      request: get('/v1/status', `Origin: ${OTHER}\r\n`),
      reply: ok(cors(OTHER) + JSON_HEADERS, statusBody(false, true)),
    },
    { name: 'status without an Origin, paired', request: get('/v1/status'), reply: ok(JSON_HEADERS, statusBody(false, true)) },
    { name: 'health from the paired page', request: get('/v1/gui-health', `Origin: ${APP}\r\n`), reply: ok(cors(APP) + JSON_HEADERS, HEALTH_BODY) },
    { name: 'health from another page', request: get('/v1/gui-health', `Origin: ${OTHER}\r\n`), reply: ok(JSON_HEADERS, HEALTH_BODY) },
  ]);
});
