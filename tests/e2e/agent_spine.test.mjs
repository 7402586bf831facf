// The agent's start-up, local HTTP conventions and browser pairing, driven
// from outside as the web page and the desk user see them.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, statSync, readFileSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';
import {
  MacHome, Agent, request, runAgentSync, pairWithDeskCode, readPairingCode, sleep, PORT,
} from './lib/agent.mjs';
import { launcherOf, launcherTicket, readGUIToken } from './lib/dashboard.mjs';

const APP = 'https://app.example';
const OTHER = 'https://other.example:8443';
const CORS_HEADERS = {
  'access-control-allow-methods': 'GET, POST, OPTIONS',
  'access-control-allow-headers': 'Content-Type, X-Zanto-Key-Token',
  'access-control-allow-private-network': 'true',
  vary: 'Origin',
};

function assertCors(r, origin) {
  assert.equal(r.headers['access-control-allow-origin'], origin);
  for (const [k, v] of Object.entries(CORS_HEADERS)) assert.equal(r.headers[k], v, k);
  assert.equal(r.headers['access-control-allow-credentials'], undefined);
}

function assertNoCors(r) {
  assert.equal(r.headers['access-control-allow-origin'], undefined);
}

test('-version prints its line and creates nothing', () => {
  const home = new MacHome();
  try {
    const r = runAgentSync(home, ['-version']);
    assert.equal(r.status, 0);
    assert.equal(r.stdout, '1.6.42 darwin amd64\n');
    assert.equal(existsSync(join(home.home, 'Library')), false);
  } finally {
    home.cleanup();
  }
});

test('bad command lines end with the usage text', () => {
  const home = new MacHome();
  try {
    const cases = [
      { args: ['-nope'], status: 2, err: /flag provided but not defined: -nope/ },
      { args: ['-version', '--nope'], status: 2, err: /not defined/ },
      { args: ['-background=maybe'], status: 2, err: /invalid boolean value/ },
      { args: ['-server'], status: 2, err: /flag needs an argument/ },
      { args: ['-h'], status: 0, err: /^Usage of / },
      { args: ['--help'], status: 0, err: /^Usage of / },
    ];
    for (const c of cases) {
      const r = runAgentSync(home, c.args);
      assert.equal(r.status, c.status, c.args.join(' '));
      assert.match(r.stderr, c.err);
      assert.match(r.stderr, /-reset-server-pairing\n\s+forget the ZANTO server bridge pairing/);
      assert.equal(r.stdout, '', 'nothing on standard output');
    }
    assert.equal(existsSync(join(home.home, 'Library')), false);
  } finally {
    home.cleanup();
  }
});

describe('a running agent', () => {
  let home;
  let agent;
  before(async () => {
    home = new MacHome();
    home.networkOffline();
    agent = await new Agent(home, ['-background']).start();
  });
  after(async () => {
    await agent.stop();
    home.cleanup();
  });

  test('start-up log lines in order', () => {
    const m = agent.messages();
    const start = m.indexOf(
      'START version=1.6.42 os=darwin arch=amd64 secure_store="macOS Keychain" local_api=127.0.0.1:47960',
    );
    assert.ok(start >= 0, m.join('\n'));
    assert.equal(
      m[start + 1],
      'KEY MONITOR adaptive=true; scans occur only during useful state refreshes or explicit actions',
    );
    const ready = m.indexOf('GUI READY http://127.0.0.1:47960/gui');
    assert.ok(ready > start);
    assert.ok(m.indexOf('DASHBOARD STARTUP visible=false autostart=false') > ready);
    assert.match(agent.lines()[0], /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[ZANTO SORVANE\] /);
  });

  test('a second launch hands over and ends silently', async () => {
    for (const args of [[], ['-background'], ['-autostart']]) {
      const probesBefore = agent.messages().filter((l) => l.startsWith('HTTP GET "/v1/gui-health"')).length;
      const r = runAgentSync(home, args);
      assert.equal(r.status, 0, args.join(' '));
      assert.doesNotMatch(r.stdout, /START/);
      await sleep(100);
      const probes = agent.messages().filter((l) => l.startsWith('HTTP GET "/v1/gui-health"')).length;
      // Only a launch without -background and -autostart probes the running
      // agent; it opens the dashboard, which the browser then redeems.
      if (args.length === 0) {
        assert.ok(probes > probesBefore, 'probe seen');
        const launcher = launcherOf(home, home.calls().find((c) => c[0] === 'open')[1]);
        assert.equal((await request('GET', `/gui?t=${launcherTicket(launcher)}`)).status, 200);
        assert.equal(existsSync(launcher), false);
      } else assert.equal(probes, probesBefore, `no probe for ${args}`);
    }
    assert.equal(agent.messages().filter((l) => l.startsWith('START ')).length, 1);
  });

  test('unregistered paths answer 404 and are logged', async () => {
    const r = await request('POST', '/v1/nothing-here?x=1', { origin: APP });
    assert.equal(r.status, 404);
    assert.equal(r.text, '404 page not found\n');
    assert.equal(r.headers['x-content-type-options'], 'nosniff');
    await agent.waitForLog(/^HTTP POST "\/v1\/nothing-here" origin="https:\/\/app.example" status=404 bytes=19 duration=\d/);
  });

  test('health answers every method without a guard', async () => {
    for (const method of ['GET', 'POST', 'PUT']) {
      const r = await request(method, '/v1/gui-health');
      assert.equal(r.status, 200);
      assert.equal(r.text, '{"ok":true,"version":"1.6.42"}\n');
      assert.equal(r.headers['content-type'], 'application/json; charset=utf-8');
      assert.equal(r.headers['cache-control'], 'no-store');
    }
  });

  test('status reports what the agent is', async () => {
    const r = await request('GET', '/v1/status');
    assert.equal(r.status, 200);
    assert.equal(
      r.text,
      '{"ok":true,"os":"darwin","paired":false,"paired_other_origin":false,"persistent_pairing":true,"port":47960,"version":"1.6.42"}\n',
    );
    assertNoCors(r);
  });

  test('bad pairing bodies are refused without counting', async () => {
    const cases = [
      { body: '', status: 400, error: 'invalid JSON' },
      { body: '{"code": "12', status: 400, error: 'invalid JSON' },
      { body: 'not json', status: 400, error: 'invalid JSON' },
      { body: { code: 123456, origin: APP }, status: 400, error: 'invalid JSON' },
      { body: { code: '123456', origin: [APP] }, status: 400, error: 'invalid JSON' },
      { body: '[1,2]', status: 400, error: 'invalid JSON' },
      // The limit cuts the body, which then no longer decodes.
      { body: `{"origin":"${APP}","pad":"${'x'.repeat(5000)}","code":"1"}`, status: 400, error: 'invalid JSON' },
      { body: { code: '000000', origin: `${APP}/` }, status: 403, error: 'origin mismatch' },
      { body: { code: '000000' }, status: 403, error: 'origin mismatch' },
      { body: 'null', status: 403, error: 'origin mismatch' },
    ];
    for (const c of cases) {
      const r = await request('POST', '/v1/pair', { origin: APP, body: c.body });
      assert.equal(r.status, c.status, JSON.stringify(c.body).slice(0, 60));
      assert.equal(r.text, JSON.stringify({ error: c.error, ok: false }) + '\n');
    }
    const insecure = await request('POST', '/v1/pair', {
      origin: 'http://app.example', body: { code: '000000', origin: 'http://app.example' },
    });
    assert.equal(insecure.status, 403);
    const get = await request('GET', '/v1/pair', { origin: APP });
    assert.equal(get.status, 405);
    assert.equal(get.json.error, 'method refused');
    assert.equal(agent.messages().filter((l) => l.startsWith('PAIRING REFUSED')).length, 0);
  });

  test('CORS and pairing from the desk code', async () => {
    // Before pairing: status and pair admit any origin; everything else is refused.
    assertCors(await request('OPTIONS', '/v1/status', { origin: OTHER }), OTHER);
    const pre = await request('OPTIONS', '/v1/pair', { origin: APP });
    assert.equal(pre.status, 204);
    assert.equal(pre.text, '');
    assertCors(pre, APP);
    const noOrigin = await request('OPTIONS', '/v1/status');
    assert.equal(noOrigin.status, 403);
    assert.equal(noOrigin.text, 'Origin refused\n');
    assertNoCors(noOrigin);
    assert.equal((await request('OPTIONS', '/v1/drives', { origin: APP })).status, 403);
    assert.equal((await request('OPTIONS', '/v1/gui-health', { origin: APP })).status, 403);

    const token = await pairWithDeskCode(home, APP);
    assert.match(token, /^[0-9a-f]{64}$/);
    await agent.waitForLog(/^PAIRING OK origin="https:\/\/app.example" persistent=true$/);

    // The paired origin is admitted everywhere, byte for byte.
    const cases = [
      { path: '/v1/drives', origin: APP, status: 204 },
      { path: '/v1/restore', origin: APP, status: 204 },
      { path: '/v1/no-such-route', origin: APP, status: 204 },
      { path: '/v1/drives', origin: `${APP}/`, status: 403 },
      { path: '/v1/drives', origin: 'https://APP.example', status: 403 },
      { path: '/v1/drives', origin: OTHER, status: 403 },
      { path: '/v1/status', origin: OTHER, status: 204 },
    ];
    for (const c of cases) {
      const r = await request('OPTIONS', c.path, { origin: c.origin });
      assert.equal(r.status, c.status, `${c.path} ${c.origin}`);
      if (c.status === 204) assertCors(r, c.origin);
      else assertNoCors(r);
    }

    const here = await request('GET', '/v1/status', { origin: APP });
    assert.equal(here.json.paired, true);
    assert.equal(here.json.paired_other_origin, false);
    const other = await request('GET', '/v1/status', { origin: OTHER });
    assert.equal(other.json.paired, false);
    assert.equal(other.json.paired_other_origin, true);

    const restored = await request('POST', '/v1/restore', { origin: APP, body: { ORIGIN: APP } });
    assert.equal(restored.status, 200);
    assert.deepEqual(restored.json, { ok: true, origin: APP, persistent: true, token });
    const refused = await request('POST', '/v1/restore', { origin: OTHER, body: { origin: OTHER } });
    assert.equal(refused.status, 403);
    assert.equal(refused.json.error, 'this browser origin is not paired');
    assertNoCors(refused);
    const mismatch = await request('POST', '/v1/restore', { origin: APP, body: { origin: OTHER } });
    assert.equal(mismatch.status, 400);
    assert.equal(mismatch.json.error, 'origin mismatch');

    const file = join(home.stateDir, 'pairing.json');
    assert.equal(statSync(file).mode & 0o777, 0o600);
    assert.equal(readFileSync(file, 'utf8'), `{\n  "paired_origin": "${APP}",\n  "token": "${token}"\n}`);
  });

  test('the desk code notification is rate-limited and never logged', async () => {
    const origin = 'https://ratelimit.example';
    const before = home.notifications().length;
    await request('GET', '/v1/status', { origin });
    const code = await readPairingCode(home, origin);
    assert.match(code, /^\d{6}$/);
    await request('GET', '/v1/status', { origin });
    await request('GET', '/v1/status', { origin: 'https://paired-nowhere.example' });
    await request('GET', '/v1/status', { origin: 'http://insecure.example' });
    await request('GET', '/v1/status', { origin: APP }); // paired here: no code
    await sleep(300);
    // Notices run on the desktop lane: one asked for by an earlier test may
    // still land now, so only this test's origins are looked at.
    const mine = [origin, 'https://paired-nowhere.example', 'http://insecure.example', APP];
    const shown = home.notifications().slice(before)
      .filter((n) => mine.some((o) => n.body.startsWith(`Code d'appairage pour ${o} : `)));
    assert.deepEqual(
      shown.map((n) => n.title + '|' + n.body.replace(/\d{6}$/, 'CODE')),
      [
        `ZANTO Sorvane|Code d'appairage pour ${origin} : CODE`,
        `ZANTO Sorvane|Code d'appairage pour https://paired-nowhere.example : CODE`,
      ],
    );
    assert.ok(!agent.stdout.includes(code), 'code absent from the log');
    assert.ok(!home.logFile().includes(code), 'code absent from the log file');
    // The script reached osascript on standard input, not on its argument list.
    assert.ok(!home.macsim('calls').includes(code), 'code absent from argument lists');
  });

  test('a second pairing replaces the first', async () => {
    const newToken = await pairWithDeskCode(home, OTHER);
    const oldRestore = await request('POST', '/v1/restore', { origin: APP, body: { origin: APP } });
    assert.equal(oldRestore.status, 403);
    const file = JSON.parse(readFileSync(join(home.stateDir, 'pairing.json'), 'utf8'));
    assert.deepEqual(file, { paired_origin: OTHER, token: newToken });
  });

  test('slow, silent and vanished clients cost only their connection', async () => {
    const sockets = [];
    for (let i = 0; i < 60; i++) {
      const s = net.connect(PORT, '127.0.0.1');
      s.on('error', () => {});
      if (i % 3 === 0) s.write('GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n'); // headers never end
      if (i % 3 === 1) s.write('POST /v1/pair HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{"co'); // body never ends
      sockets.push(s);
    }
    // Clients that send a request and vanish before the reply.
    for (let i = 0; i < 10; i++) {
      const s = net.connect(PORT, '127.0.0.1', () => {
        s.write('GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://gone.example\r\n\r\n');
        s.destroy();
      });
      s.on('error', () => {});
    }
    // Garbage instead of HTTP gets a 400 and a closed connection.
    const garbage = await new Promise((res) => {
      const s = net.connect(PORT, '127.0.0.1', () => s.write('\x00\x01 nonsense\r\n\r\n'));
      let got = '';
      s.on('data', (d) => (got += d));
      s.on('close', () => res(got));
      s.on('error', () => res(got));
    });
    assert.match(garbage, /^HTTP\/1\.1 400 /);
    await sleep(100);
    const r = await request('GET', '/v1/gui-health');
    assert.equal(r.status, 200);
    const s = await request('GET', '/v1/status', { origin: APP });
    assert.equal(s.status, 200);
    for (const sock of sockets) sock.destroy();
  });

  test('work queued for clients that left is dropped, and their sockets are closed at once', async () => {
    // Sockets of the agent in CLOSE-WAIT: their client closed, the agent not yet.
    const closeWait = () =>
      readFileSync('/proc/net/tcp', 'utf8')
        .split('\n')
        .slice(1)
        .map((l) => l.trim().split(/\s+/))
        .filter((f) => f.length > 3 && parseInt(f[1].split(':')[1], 16) === PORT && f[3] === '08').length;
    const diskutilRuns = () => home.calls().filter((c) => c[0] === 'diskutil').length;
    const token = readGUIToken(home);
    home.macsim('fault', 'set', 'diskutil-delay', '1000');
    try {
      let before = diskutilRuns();
      assert.equal((await request('GET', `/v1/gui-scan?t=${token}`)).status, 200);
      const perScan = diskutilRuns() - before;
      before = diskutilRuns();
      // Slow scans, each from a client that gives up after a moment.
      const clients = [];
      for (let i = 0; i < 30; i++) {
        const s = net.connect(PORT, '127.0.0.1', () =>
          s.write(`GET /v1/gui-scan?t=${token} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`),
        );
        s.on('error', () => {});
        clients.push(s);
      }
      await sleep(300);
      for (const s of clients) s.destroy();
      const left = Date.now();
      while (closeWait() > 0 && Date.now() - left < 2000) await sleep(50);
      assert.equal(closeWait(), 0, 'sockets left in CLOSE-WAIT');
      // The scans already running may finish; none of the queued ones starts.
      await sleep(5000);
      const runs = diskutilRuns() - before;
      assert.ok(perScan >= 1 && runs <= 4 * perScan, `${runs} diskutil runs for 30 clients that left (${perScan} a scan)`);
      assert.equal((await request('GET', '/v1/gui-health')).status, 200);
    } finally {
      home.macsim('fault', 'clear', 'diskutil-delay');
    }
  });

  test('no single request ends the agent or reaches a handler under a foreign host', async () => {
    // Any page may send this: the preflight for the token header is admitted
    // on /v1/status, and the fetch that follows carries a 70,000-byte token.
    const page = 'https://hostile.example';
    const pre = await request('OPTIONS', '/v1/status', {
      origin: page,
      headers: { 'Access-Control-Request-Method': 'GET', 'Access-Control-Request-Headers': 'x-zanto-key-token' },
    });
    assert.equal(pre.status, 204);
    const big = await request('GET', '/v1/status', { origin: page, token: 't'.repeat(70000) });
    assert.equal(big.status, 200);
    const tooBig = await request('GET', '/v1/status', { origin: page, headers: { 'X-Pad': 'p'.repeat(1100000) } })
      .catch((e) => ({ status: e.code }));
    assert.ok([431, 'ECONNRESET', 'EPIPE'].includes(tooBig.status), String(tooBig.status));
    for (const host of ['rebound.example', 'rebound.example:47960', '127.0.0.1:80', 'localhost.']) {
      const r = await request('GET', '/v1/status', { origin: page, headers: { Host: host } });
      assert.equal(r.status, 403, host);
      assert.equal(r.text, 'Host refused\n');
    }
    for (const host of ['127.0.0.1', 'LOCALHOST:47960', '[::1]:47960']) {
      assert.equal((await request('GET', '/v1/gui-health', { headers: { Host: host } })).status, 200, host);
    }
    assert.equal((await request('GET', '/v1/gui-health')).status, 200);
  });

  test('the log file holds every line with owner-only access', () => {
    const file = join(home.stateDir, 'zanto_sorvane.log');
    assert.equal(statSync(file).mode & 0o777, 0o600);
    const text = home.logFile();
    assert.match(text, /\[ZANTO SORVANE\] START version=1\.6\.42 /);
    assert.match(text, /HTTP GET "\/v1\/status" origin="https:\/\/app\.example" status=200 bytes=\d+ duration=/);
    assert.match(text, /BROWSER CONNECTED origin="https:\/\/app\.example" paired_here=true user_agent=""/);
    assert.match(text, /HTTP OPTIONS "\/v1\/status" origin="" status=403 duration=/);
    assert.deepEqual(readdirSync(home.stateDir).sort(), ['gui_token', 'pairing.json', 'zanto_sorvane.ini', 'zanto_sorvane.log']);
    assert.equal(statSync(join(home.stateDir, 'gui_token')).mode & 0o777, 0o600);
  });
});

describe('after a restart', () => {
  let home;
  let agent;
  let token;
  before(async () => {
    home = new MacHome();
    home.networkOffline();
    agent = await new Agent(home).start();
    token = await pairWithDeskCode(home, APP);
    await agent.stop();
    agent = await new Agent(home).start();
  });
  after(async () => {
    await agent.stop();
    home.cleanup();
  });

  test('the pairing is restored from pairing.json', async () => {
    await agent.waitForLog(/^PAIRING RESTORED origin="https:\/\/app\.example"$/);
    const r = await request('POST', '/v1/restore', { origin: APP, body: { origin: APP } });
    assert.equal(r.status, 200);
    assert.equal(r.json.token, token);
    await agent.waitForLog(/^PAIRING RESTORED TO BROWSER origin="https:\/\/app\.example"$/);
  });

  test('five wrong codes lock pairing for that origin only', async () => {
    const code = await (async () => {
      await request('GET', '/v1/status', { origin: OTHER });
      return readPairingCode(home, OTHER);
    })();
    const wrong = code === '000000' ? '111111' : '000000';
    const expected = [
      [403, "code d'appairage incorrect ; vérifiez les 6 chiffres (4 tentative(s) restante(s))"],
      [403, "code d'appairage incorrect ; vérifiez les 6 chiffres (3 tentative(s) restante(s))"],
      [403, "code d'appairage incorrect ; vérifiez les 6 chiffres (2 tentative(s) restante(s))"],
      [403, "code d'appairage incorrect ; vérifiez les 6 chiffres (1 tentative(s) restante(s))"],
      [403, "code d'appairage incorrect ; nombre maximal de tentatives atteint"],
      [429, "trop de tentatives d'appairage incorrectes ; relancez ZANTO Sorvane pour obtenir un nouveau code"],
    ];
    for (let i = 0; i < expected.length; i++) {
      // The code padded with blanks is a wrong code; the sixth attempt is the right code.
      const attempt = i === 1 ? ` ${code} ` : i === 5 ? code : wrong;
      const r = await request('POST', '/v1/pair', { origin: OTHER, body: { Code: attempt, origin: OTHER } });
      assert.deepEqual([r.status, r.json.error], expected[i], `attempt ${i + 1}`);
    }
    const refusals = agent.messages().filter((l) => l.startsWith('PAIRING REFUSED'));
    assert.deepEqual(refusals, [1, 2, 3, 4, 5].map(
      (n) => `PAIRING REFUSED origin="${OTHER}" attempts=${n} remaining=${5 - n}`,
    ));
    await agent.waitForLog(/^PAIRING LOCKED origin="https:\/\/other\.example:8443" attempts=5$/);
    // The existing pairing keeps working while pairing is locked.
    const r = await request('POST', '/v1/restore', { origin: APP, body: { origin: APP } });
    assert.equal(r.json.token, token);
    // Another page still pairs with the code the desk shows it.
    const third = 'https://third.example';
    assert.match(await pairWithDeskCode(home, third), /^[0-9a-f]{64}$/);
    assert.equal((await request('POST', '/v1/pair', { origin: OTHER, body: { code, origin: OTHER } })).status, 429);
  });
});
