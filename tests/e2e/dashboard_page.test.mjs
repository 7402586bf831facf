// The dashboard page served by the real agent and shown in Debian's Chromium:
// its token, its icon, one self-contained document, and how it renders and
// refreshes. The /v1/gui-* replies come from a double inside the browser,
// with the shapes the agent sends, so each state the page must show can be
// set exactly.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { MacHome, Agent, request, runAgentSync, sleep, BASE } from './lib/agent.mjs';
import { launchBrowser } from './lib/browser.mjs';
import { DashboardAPIDouble, dashboardState, keyObject } from './lib/dashboard_api_double.mjs';

const REFUSAL = 'ZANTO Sorvane GUI token refused\n';

let home;
let agent;
let browser;
let token;

function readToken() {
  return readFileSync(join(home.stateDir, 'gui_token'), 'utf8');
}

async function until(what, check, timeoutMs = 8000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

// Opens the dashboard as the user does and waits for the end of its start-up
// refresh, which starts the events loop.
async function openDashboard(api, { hash = '', viewport, on = browser } = {}) {
  const page = await on.newPage();
  if (viewport) await page.setViewportSize(viewport);
  await api.attach(page);
  const response = await page.goto(`${BASE}/gui?t=${token}${hash}`);
  assert.equal(response.status(), 200);
  await until('the events loop', () => api.requestsTo('/v1/gui-events').length > 0);
  return page;
}

const text = (page, selector) => page.locator(selector).innerText();

before(async () => {
  home = new MacHome();
  agent = await new Agent(home).start();
  token = readToken().trim();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await agent?.stop();
  home?.cleanup();
});

test('the token is stored with mode 0600 and kept across restarts', async () => {
  const path = join(home.stateDir, 'gui_token');
  assert.match(readToken(), /^[0-9a-f]{64}\n$/);
  assert.equal(statSync(path).mode & 0o777, 0o600);

  // Upper-case digits are the same token; the file is left as it is.
  writeFileSync(path, token.toUpperCase() + '\n');
  await agent.stop();
  agent = await new Agent(home).start();
  assert.equal(readToken(), token.toUpperCase() + '\n');
  assert.equal((await request('GET', `/gui?t=${token}`)).status, 200);
  assert.equal((await request('GET', `/gui?t=${token.toUpperCase()}`)).status, 403);
});

test('start-up and a second launch open the dashboard at the stored token', async () => {
  await agent.stop();
  agent = await new Agent(home, []).start();
  const address = `${BASE}/gui?t=${token}`;
  const opened = () => home.calls().filter((c) => c[0] === 'open' && String(c[1]).startsWith('http'));
  await until('the window', () => opened().length === 1);
  assert.deepEqual(opened(), [['open', address]]);

  const second = runAgentSync(home, []);
  assert.equal(second.status, 0);
  await until('the second window', () => opened().length === 2);
  assert.deepEqual(opened()[1], ['open', address]);

  const page = await browser.newPage();
  assert.equal((await page.goto(address)).status(), 200);
  assert.match(await page.content(), /<title>/);
  await page.close();
});

test('the page needs the token in its address or header; the refusal is plain text', async () => {
  const cases = [
    { path: '/gui', status: 403 },
    { path: '/gui?t=', status: 403 },
    { path: `/gui?t=${token.slice(1)}`, status: 403 },
    { path: '/gui?t=wrong', headers: { 'X-ZANTO-GUI-Token': 'wrong' }, status: 403 },
    { path: `/gui?t=${token}`, status: 200 },
    { path: `/gui?t=%20${token}%0A`, status: 200 },
    { path: '/gui?t=wrong', headers: { 'X-ZANTO-GUI-Token': ` ${token} ` }, status: 200 },
  ];
  for (const c of cases) {
    const r = await request('GET', c.path, { headers: c.headers });
    assert.equal(r.status, c.status, c.path);
    if (c.status === 403) {
      assert.equal(r.text, REFUSAL);
      assert.equal(r.headers['content-type'], 'text/plain; charset=utf-8');
    } else {
      assert.equal(r.headers['content-type'], 'text/html; charset=utf-8');
      assert.equal(r.headers['cache-control'], 'no-store');
    }
  }
  assert.doesNotMatch(agent.stdout, new RegExp(token), 'the token never reaches the log');

  // In the browser the refusal is all there is: no script runs.
  for (const address of ['/gui', '/gui?t=0000']) {
    const page = await browser.newPage();
    const seen = [];
    page.on('request', (r) => seen.push(new URL(r.url()).pathname));
    const response = await page.goto(BASE + address);
    assert.equal(response.status(), 403);
    assert.equal((await page.locator('body').innerText()).trim(), REFUSAL.trim());
    await sleep(300);
    assert.deepEqual(seen.filter((p) => p.startsWith('/v1/')), []);
    await page.close();
  }
});

test('the icon is one 473-byte SVG on both addresses, without a token', async () => {
  const svg = await request('GET', '/favicon.svg');
  const ico = await request('GET', '/favicon.ico');
  for (const r of [svg, ico]) {
    assert.equal(r.status, 200);
    assert.equal(r.headers['content-type'], 'image/svg+xml; charset=utf-8');
    assert.equal(r.headers['cache-control'], 'public, max-age=86400');
    assert.equal(Buffer.byteLength(r.text), 473);
  }
  assert.equal(svg.text, ico.text);

  // Chromium draws it as a 128 x 128 image.
  const page = await browser.newPage();
  await page.goto(`${BASE}/favicon.svg`);
  const size = await page.evaluate(async () => {
    const img = new Image();
    img.src = '/favicon.svg?v=1620';
    await img.decode();
    return [img.naturalWidth, img.naturalHeight];
  });
  assert.deepEqual(size, [128, 128]);
  await page.close();
});

test('one self-contained document; every request carries the token both ways', async () => {
  const api = new DashboardAPIDouble();
  const page = await browser.newPage();
  const seen = [];
  page.on('request', (r) => seen.push(r.url()));
  await api.attach(page);
  await page.goto(`${BASE}/gui?t=${token}`);
  await until('the events loop', () => api.requestsTo('/v1/gui-events').length > 0);

  assert.equal(await page.title(), 'ZANTO Sorvane v1.6.42');
  assert.equal(await page.getAttribute('html', 'lang'), 'fr');
  assert.equal(await page.locator('script[src], link[rel=stylesheet]').count(), 0);
  for (const url of seen) {
    const u = new URL(url);
    assert.equal(u.origin, BASE, url);
    assert.ok(['/gui', '/favicon.svg'].includes(u.pathname) || u.pathname.startsWith('/v1/gui-'), url);
  }
  for (const r of api.requests) {
    assert.equal(r.query.t, token, r.path);
    assert.equal(r.headerToken, token, r.path);
  }
  // The start-up refresh reads the state and the log several times, then the loop waits.
  assert.ok(api.requestsTo('/v1/gui-state').length >= 3);
  assert.ok(api.requestsTo('/v1/gui-logs').length >= 3);
  assert.equal(api.requestsTo('/v1/gui-events')[0].query.since, '1');
  assert.deepEqual(page.problems, []);
  await page.close();
});

// Waits until the page shows the connection label and test button text given.
async function untilShown(page, label, testText) {
  await until(`${label} / ${testText}`, async () =>
    (await text(page, '#connection-label')) === label && (await text(page, '#connection-test .conn-text')) === testText);
}

test('connection states: label, dot, test button, server line and footer', async () => {
  const api = new DashboardAPIDouble();
  const page = await openDashboard(api);
  const now = Math.floor(Date.now() / 1000);
  const cases = [
    {
      state: {},
      label: 'ZANTO · EN LIGNE', test: 'Connecté à ZANTO', dot: 'dot-ok', testStyle: 'online',
      service: 'API ZANTO : EN LIGNE', channel: 'Canal commandes : OK', server: 'https://zanto.example',
    },
    {
      state: { command_state: 'degraded', command_failures: 2 },
      label: 'ZANTO · EN LIGNE', test: 'Canal instable — Tester', dot: 'dot-ok', testStyle: 'degraded',
      service: 'API ZANTO : EN LIGNE', channel: 'Canal commandes : PERTURBÉ', server: 'https://zanto.example',
    },
    {
      state: {
        network_enabled: false, connected: false, command_state: 'manual_offline', last_error: 'Mode hors ligne manuel',
        network_offline_until: now + 845, network_remaining_seconds: 845,
      },
      label: 'ZANTO · HORS LIGNE (MANUEL)', test: 'Hors ligne — Réessayer', dot: 'dot-warn', testStyle: 'offline',
      service: 'API ZANTO : HORS LIGNE MANUEL', channel: 'Canal commandes : SUSPENDU',
      server: 'https://zanto.example · Mode hors ligne manuel', offline: true,
    },
    {
      state: { paired: false, connected: false, last_error: 'device not paired' },
      label: 'ZANTO · JOIGNABLE · NON ASSOCIÉ', test: 'Associer ce poste', dot: 'dot-warn', testStyle: 'degraded',
      service: 'API ZANTO : JOIGNABLE · NON ASSOCIÉ', channel: 'Canal commandes : OK',
      server: 'https://zanto.example · Serveur joignable · association requise',
    },
    {
      state: { paired: false, connected: false, server_reachable: false },
      label: 'ZANTO · NON ASSOCIÉ', test: 'Hors ligne — Réessayer', dot: 'dot-error', testStyle: 'offline',
      service: 'API ZANTO : HORS LIGNE', channel: 'Canal commandes : OK', server: 'https://zanto.example',
    },
    {
      state: { connected: false, server_reachable: false, command_state: 'degraded', last_error: 'dial tcp: connection refused' },
      label: 'ZANTO · HORS LIGNE', test: 'Hors ligne — Réessayer', dot: 'dot-warn', testStyle: 'offline',
      service: 'API ZANTO : HORS LIGNE', channel: 'Canal commandes : PERTURBÉ',
      server: 'https://zanto.example · dial tcp: connection refused',
    },
  ];
  for (const c of cases) {
    api.change(dashboardState(c.state));
    await untilShown(page, c.label, c.test);
    const name = c.label + ' ' + c.test;
    assert.equal(await page.getAttribute('#status-dot', 'class'), 'dot ' + c.dot, name);
    assert.match(await page.getAttribute('#connection-test', 'class'), new RegExp(`\\b${c.testStyle}\\b`), name);
    assert.equal(await text(page, '#server-line'), c.server, name);
    assert.equal(await text(page, '#footer-service'), c.service, name);
    assert.equal(await text(page, '#footer-channel'), c.channel, name);
    assert.equal(await text(page, '#preview-label'), c.label, name);
    assert.equal(await text(page, '#network-switch .switch-text'), c.offline ? 'Hors ligne' : 'En ligne', name);
    assert.equal(await page.isDisabled('#offline-minutes'), !!c.offline, name);
    if (c.offline) assert.match(await text(page, '#network-remaining'), /^1[34]:\d\d restantes$/);
    else assert.equal(await page.locator('#network-remaining').textContent(), '');
  }
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('keys: counts, cards, badges, tickets and the approval strip', async () => {
  const alice = {
    owner: 'Alice Martin', email: 'alice@example.com', status: 'active', label: 'ZANTO KEY Pro', user_id: 7,
    preferred: true, binding_mode: 'DEVICE', ticket: { mode: 'limited', remaining: 1 },
    last_client_device: 'iPhone 15', last_client_browser: 'Safari', last_ip_address: '198.51.100.2',
    last_used_at: '2026-01-02 08:00:00', fingerprint: 'cd'.repeat(32),
  };
  const revoked = { owner: 'Alice Martin', status: 'revoked', user_id: 7, ticket: { mode: 'limited', remaining: 0 } };
  const keys = [
    keyObject(1, { zanto: alice }),
    keyObject(2, { trusted: false, owner: 'Bruno Petit' }),
    keyObject(3, { zanto: revoked }),
  ];
  const api = new DashboardAPIDouble({
    state: dashboardState({
      keys,
      pending_approval: {
        active: true, stage: 'code', remaining_seconds: 95, request_device: 'iPhone 15',
        request_browser: 'Safari', key_uid: 'ZK-000001',
      },
    }),
  });
  const page = await openDashboard(api);
  assert.equal(await text(page, '#keys-hint'), '3 clés détectées · 1 prête · 1 PIN requis');
  assert.equal(await text(page, '#key-count'), '3');
  assert.equal(await text(page, '#footer-keys'), 'ZANTO KEY : 3 détectées · 1 valide');
  assert.equal(await text(page, '#preview-keys'), '3 ZANTO KEY · 2 utilisateurs · 1 valide');
  assert.equal(await text(page, '#footer-watch'), 'Surveillance : conditions OK');

  const cards = page.locator('.key-card');
  assert.equal(await cards.count(), 3);
  const [a, b, c] = [cards.nth(0), cards.nth(1), cards.nth(2)];
  assert.match(await a.getAttribute('class'), /\bpreferred\b/);
  assert.equal(await a.locator('.badge').innerText(), 'ACTIVE');
  assert.match(await a.locator('.badge').getAttribute('class'), /\bgood\b/);
  assert.equal(await a.locator('.key-label').innerText(), 'ZANTO KEY Pro');
  assert.equal(await a.locator('h3').innerText(), 'Alice Martin');
  assert.equal(await a.locator('.chips').innerText(), 'LIÉE MATÉRIEL');
  assert.equal(await a.locator('.ticket').innerText(), 'Ticket de connexion sécurisé : 1 restante');
  assert.match(await a.innerText(), /alice@example\.com/);
  assert.match(await a.innerText(), /cdcdcdcd/);
  assert.match(await a.innerText(), /macOS 14\.5\nmac-bureau · IP 203\.0\.113\.7 · Apple MacBookPro16,1 · x86_64/);
  assert.match(await a.innerText(), /iPhone 15 · Safari\nIP 198\.51\.100\.2 · 2026-01-02 08:00:00/);
  assert.equal(await a.locator('.key-actions button').count(), 1);  // a recharge can be asked

  assert.match(await b.getAttribute('class'), /\blocked\b/);
  assert.equal(await b.locator('.badge').innerText(), 'VERROUILLÉE');
  assert.equal(await b.locator('h3').innerText(), 'Bruno Petit');
  assert.match(await b.locator('.chips').innerText(), /UNIVERSELLE\s+⚠ PIN requis/);
  assert.equal(await b.locator('.ticket').innerText(), 'Ticket de connexion sécurisé : information ZANTO indisponible');
  assert.deepEqual(await b.locator('.key-actions button').allInnerTexts(), ['Saisir le PIN']);
  assert.match(await b.innerText(), /Aucune connexion enregistrée\n—/);

  assert.equal(await c.locator('.badge').innerText(), 'REVOKED');
  assert.match(await c.locator('.badge').getAttribute('class'), /\bbad\b/);
  assert.equal(await c.locator('.ticket').innerText(), 'Ticket de connexion sécurisé : 0 restantes');
  assert.match(await c.locator('.ticket').getAttribute('class'), /\bbad\b/);
  assert.deepEqual(await c.locator('.key-actions button').allInnerTexts(), ['Demander une recharge']);

  assert.equal(await page.isVisible('#approval-strip'), true);
  assert.equal(await text(page, '#approval-text'), 'iPhone 15 · Safari · ZK-000001 · saisissez le code à 6 chiffres.');
  assert.match(await text(page, '#approval-countdown'), /^01:3\d$/);

  // One trusted key, a recharge already asked, the approval at its last stage.
  api.change(dashboardState({
    keys: [keyObject(4, { zanto: { status: 'active', ticket: { mode: 'limited', remaining: 0, recharge_requested: true } } })],
    pending_approval: { active: true, stage: 'confirm', remaining_seconds: 20, request_device: '' },
  }));
  await until('one key', async () => (await text(page, '#keys-hint')) === '1 clé détectée · 1 prête · PRÊT');
  assert.equal(await text(page, '#preview-keys'), 'Clé ZANTO — Owner 4 — ZK-000004');
  assert.match(await page.getAttribute('#key-list', 'class'), /\bsingle\b/);
  assert.match(await page.locator('.key-card .ticket').innerText(), /^Ticket de connexion sécurisé : 0 restantes\s*Recharge demandée$/);
  assert.equal(await page.locator('.key-card .key-actions button').count(), 0);
  assert.equal(await text(page, '#approval-text'), 'Un appareil mobile · code validé ✓ · confirmez Autoriser ou Refuser.');

  api.change(dashboardState({ keys: [], pending_approval: { active: false } }));
  await until('no key', async () => (await text(page, '#keys-hint')) === 'Aucune clé détectée');
  assert.match(await text(page, '#key-list'), /^Aucune ZANTO KEY détectée\.\nBranchez un support puis cliquez sur Actualiser, ou attendez la prochaine vérification automatique\.$/);
  assert.equal(await text(page, '#preview-keys'), 'Aucune clé détectée');
  assert.equal(await page.isVisible('#approval-strip'), false);
  assert.equal(await text(page, '#footer-watch'), 'Mode dégradé : vérification 30 s');
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('texts from the agent are shown as text: markup and script in them never run', async () => {
  const owner = '<img src="/x-owner" onerror="window.__pwned=1">';
  const line = '2026-01-01 10:00:00 [ZANTO SORVANE] KEY <script>window.__pwned=2</script><b>x</b>';
  const api = new DashboardAPIDouble({
    state: dashboardState({
      connected: false,
      last_error: '<img src="/x-error" onerror="window.__pwned=3">',
      hostname: '<svg onload="window.__pwned=4">',
      keys: [keyObject(1, { trusted: false, owner }), keyObject(2, { zanto: { owner: '<i>Zoé</i>', email: '<u>e</u>' } })],
    }),
    lines: [line],
  });
  const page = await openDashboard(api);
  const seen = [];
  page.on('request', (r) => seen.push(new URL(r.url()).pathname));
  assert.equal(await page.locator('.key-card h3').first().innerText(), owner);
  assert.equal(await page.locator('.key-card h3').nth(1).innerText(), '<i>Zoé</i>');
  assert.equal(await text(page, '#log-box'), line);
  assert.equal(await text(page, '#host-name'), '<svg onload="window.__pwned=4">');
  assert.match(await text(page, '#server-line'), /<img src="\/x-error"/);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator('#app img, #app script, #app i, #app u, .log-box b').count(), 0);
  await sleep(200);
  assert.deepEqual(seen.filter((p) => p.startsWith('/x-')), []);
  assert.deepEqual(page.problems, []);
  await page.close();
});

function logLines(count, from = 0) {
  return Array.from({ length: count }, (_, i) =>
    `2026-01-01 10:${String(Math.floor((from + i) / 60) % 60).padStart(2, '0')}:${String((from + i) % 60).padStart(2, '0')} ` +
    `[ZANTO SORVANE] HTTP GET /v1/status origin="https://app.example" status=200 n=${from + i}` +
    ((from + i) % 7 === 0 ? ' error=refused' : ''));
}

test('50 keys and 400 log lines: script time reported, unchanged parts kept', async (t) => {
  const api = new DashboardAPIDouble();
  const page = await openDashboard(api);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const metrics = async () =>
    Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  // The page's rendering functions, timed where the page calls them.
  await page.evaluate(() => {
    window.__renderMs = 0;
    for (const name of ['render', 'renderLogs']) {
      const original = window[name];
      window[name] = (...args) => {
        const start = performance.now();
        try {
          return original(...args);
        } finally {
          window.__renderMs += performance.now() - start;
        }
      };
    }
  });

  const keys = Array.from({ length: 50 }, (_, i) =>
    keyObject(i + 1, {
      trusted: i % 5 !== 0,
      zanto: i % 2 ? { owner: `Owner ${i % 9}`, status: 'active', ticket: { mode: 'limited', remaining: i } } : undefined,
    }));
  const big = dashboardState({ keys });
  let lines = logLines(400);
  api.lines = lines;
  const before = await metrics();
  api.change(big);
  await until('50 cards and 400 lines', () =>
    page.evaluate(() => document.querySelectorAll('.key-card').length === 50 && document.querySelector('#log-box').children.length === 400));
  const after = await metrics();
  const script = await page.evaluate(() => window.__renderMs);
  const layout = (after.LayoutDuration - before.LayoutDuration) * 1000;
  const style = (after.RecalcStyleDuration - before.RecalcStyleDuration) * 1000;
  t.diagnostic(`50 keys + 400 log lines in Chromium: ${script.toFixed(1)} ms rendering script, ` +
    `${style.toFixed(1)} ms style, ${layout.toFixed(1)} ms layout`);
  assert.equal(await text(page, '#keys-hint'), '50 clés détectées · 40 prêtes · 10 PIN requis');
  assert.equal(await page.locator('#log-box .l-err').count(), 58);

  // The same keys again and the ring moved by one line: the cards are the same
  // nodes, the log lost its first node and gained one.
  await page.evaluate(() => {
    document.querySelectorAll('.key-card').forEach((c) => (c.dataset.kept = '1'));
    document.querySelectorAll('#log-box > div').forEach((l, i) => (l.dataset.at = String(i)));
  });
  lines = [...lines.slice(1), ...logLines(1, 400)];
  api.lines = lines;
  api.change(big);
  await until('the moved ring', async () => (await page.locator('#log-box > div').last().innerText()) === lines[399]);
  assert.equal(await page.locator('.key-card[data-kept="1"]').count(), 50);
  assert.equal(await page.locator('#log-box > div').count(), 400);
  assert.equal(await page.locator('#log-box > div').first().getAttribute('data-at'), '1');
  assert.equal(await page.locator('#log-box > div:not([data-at])').count(), 1);

  // One key changes: only its card is made again.
  const changed = keys.map((k, i) => (i === 10 ? { ...k, trusted: !k.trusted } : k));
  api.change(dashboardState({ keys: changed }));
  await until('the changed card', async () => (await page.locator('.key-card:not([data-kept])').count()) === 1);
  assert.equal(await page.locator('.key-card').nth(10).getAttribute('data-kept'), null);
  assert.equal(await text(page, '#log-box'), lines.join('\n'));
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('log: colours, the export of the kept lines, an empty log', async () => {
  const lines = [
    '2026-03-04 05:06:07 [ZANTO SORVANE] START version=1.6.42',
    '2026-03-04 05:06:08 [ZANTO SORVANE] POLL FAILED error="Erreur réseau"',
    '2026-03-04 05:06:09 [ZANTO SORVANE] APPROVAL EN ATTENTE [ZANTO SORVANE] twice',
    'plain line without stamp é',
  ];
  const api = new DashboardAPIDouble({ lines });
  const page = await openDashboard(api);
  const rows = page.locator('#log-box > div');
  assert.deepEqual(await rows.evaluateAll((els) => els.map((e) => e.className)), ['', 'l-err', 'l-warn', '']);
  assert.deepEqual(await page.locator('#log-box .l-ts').allInnerTexts(), lines.slice(0, 3).map((l) => l.slice(0, 19)));
  assert.equal(await page.locator('#log-box .l-tag').count(), 4);

  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#log-export')]);
  assert.equal(download.suggestedFilename(), 'ZANTO-Sorvane.log');
  const saved = readFileSync(await download.path());
  assert.deepEqual(saved, Buffer.from(lines.join('\r\n') + '\r\n', 'utf8'));

  api.lines = [];
  await page.click('#log-refresh');
  await until('the empty log', async () => (await text(page, '#log-box')) === 'Aucun événement.');
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('timers: nothing polls when all is well; degraded retries; the offline countdown ends in a refresh', async (t) => {
  const good = dashboardState({ keys: [keyObject(1)] });
  const api = new DashboardAPIDouble({ state: good });
  // A browser of its own: a fake clock holds for every page of its browser.
  const own = await launchBrowser();
  t.after(() => own.close());
  const page = await openDashboard(api, { on: own });
  // The page's clock from here on moves only when the test moves it.
  const start = Math.ceil(Date.now() / 1000) * 1000 + 1000;
  await page.clock.install({ time: start - 1000 });
  await page.clock.pauseAt(start);
  const states = () => api.requestsTo('/v1/gui-state').length;

  // Ten quiet minutes: only the events request stays open.
  let n = states();
  await page.clock.runFor(10 * 60 * 1000);
  await sleep(200);
  assert.equal(states(), n, JSON.stringify(api.requests.map((r) => r.path)));
  assert.equal(api.requestsTo('/v1/gui-events').length, 1);

  // Degraded: one refresh per retry period.
  api.change(dashboardState({ keys: [keyObject(1)], connected: false, degraded_retry_seconds: 15 }));
  await until('degraded', async () => (await text(page, '#footer-watch')) === 'Mode dégradé : vérification 15 s');
  n = states();
  await page.clock.runFor(14 * 1000);
  await sleep(200);
  assert.equal(states(), n);
  await page.clock.runFor(1000);
  await until('the retry', () => states() === n + 1);

  // A retry of 0 leaves refreshing to the user.
  api.change(dashboardState({ connected: false, degraded_retry_seconds: 0 }));
  await until('manual', async () => (await text(page, '#footer-watch')) === 'Mode dégradé : actualisation manuelle');
  n = states();
  await page.clock.runFor(10 * 60 * 1000);
  await sleep(200);
  assert.equal(states(), n);

  // Offline for 65 s by the page's clock; 300 ms after 0 the page asks for
  // the state again (the agent ends the period without a change signal).
  const nowSeconds = Math.floor((await page.evaluate(() => Date.now())) / 1000);
  api.change(dashboardState({
    keys: [keyObject(1)], network_enabled: false, connected: false, command_state: 'manual_offline',
    network_offline_until: nowSeconds + 65, network_remaining_seconds: 65, degraded_retry_seconds: 0,
  }));
  await until('the countdown', async () => /^1:0[45] restantes$/.test(await text(page, '#network-remaining')));
  await page.clock.runFor(64 * 1000);
  assert.equal(await text(page, '#network-remaining'), '0:01 restantes');
  await page.clock.runFor(1000);
  assert.equal(await text(page, '#network-remaining'), '0:00 restantes');
  n = states();
  api.state = { ...good, inventory_seq: api.state.inventory_seq };
  await page.clock.runFor(299);
  await sleep(100);
  assert.equal(states(), n);
  await page.clock.runFor(1);
  await until('back online', async () => (await text(page, '#network-switch .switch-text')) === 'En ligne');
  assert.equal(states(), n + 1);
  assert.equal(await page.locator('#network-remaining').textContent(), '');
  assert.equal(await page.isDisabled('#offline-minutes'), false);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('keyboard: every toolbar control in order with a visible focus; dialogs open and close from keys', async () => {
  const api = new DashboardAPIDouble();
  const page = await openDashboard(api);
  const order = [];
  await page.locator('body').focus();
  for (let i = 0; i < 16; i++) {
    await page.keyboard.press('Tab');
    order.push(await page.evaluate(() => {
      const el = document.activeElement;
      const style = getComputedStyle(el);
      const visible = el.matches(':focus-visible') && style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2;
      return `${el.id || el.tagName}${visible ? '' : ' (focus not shown)'}`;
    }));
  }
  const controls = [
    'gear-button', 'refresh-button', 'manual-add-button', 'autostart-switch', 'dashboard-switch', 'config-button',
    'approvals-button', 'offline-minutes', 'network-switch', 'connection-test', 'quit-button', 'key-list',
    'log-refresh', 'log-export',
  ];
  // Scrolling columns may take the focus too (Chromium lets the keyboard scroll them).
  assert.deepEqual(order.filter((id) => controls.includes(id.replace(' (focus not shown)', ''))), controls);
  assert.deepEqual(order.filter((id) => id.endsWith('(focus not shown)')), []);
  // Controls speak for themselves: switches have a state and a name, fields a label.
  for (const id of ['autostart-switch', 'dashboard-switch', 'network-switch']) {
    const sw = page.locator('#' + id);
    assert.equal(await sw.getAttribute('role'), 'switch');
    assert.match(await sw.getAttribute('aria-checked'), /^(true|false)$/);
    assert.notEqual((await sw.innerText()).trim(), '');
  }
  assert.equal(await page.getByLabel('Durée hors ligne en minutes').count(), 1);

  await page.focus('#config-button');
  await page.keyboard.press('Enter');
  await until('the focused address field', () => page.evaluate(() => document.activeElement.id === 'config-server'));
  assert.equal(await page.inputValue('#config-server'), 'https://zanto.example');
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#config-dialog'), false);

  await page.focus('#credits-button');
  await page.keyboard.press('Enter');
  assert.equal(await text(page, '#about-dialog p >> nth=0'), 'ZANTO Sorvane v1.6.42');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');  // the ✕ button
  assert.equal(await page.isVisible('#about-dialog'), false);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('address fragments open their dialog after the start-up refresh; the backdrop closes it', async () => {
  const rows = [{
    created_at: '2026-02-03 04:05:06', event_uid: 'evt-1', key_uid: 'ZK-000001', mode: 'mobile_relay',
    requester: { platform: 'iOS', device: 'iPhone', browser: 'Safari', ip: '198.51.100.9' },
    approver: { hostname: 'mac-bureau', os: 'darwin', arch: 'amd64', hardware_fingerprint: '0123456789abcdef'.repeat(4) },
    status: 'approved', security: { code_match_required: true, code_match_verified: true, code_attempts: 2 },
  }, { created_at: 'hier', status: 'weird', mode: '', requester: {}, approver: {} }];
  for (const [hash, dialog] of [['#credits', '#about-dialog'], ['#approvals', '#approvals-dialog'], ['#configuration', '#config-dialog']]) {
    const api = new DashboardAPIDouble();
    api.on('/v1/gui-approval-history', () => [200, { ok: true, rows, device_uid: 'dev-1' }]);
    const page = await openDashboard(api, { hash });
    await until(`${dialog} open`, () => page.isVisible(dialog));
    if (hash === '#approvals') {
      await until('the rows', async () => (await page.locator('.appr-row').count()) === 2);
      const first = await page.locator('.appr-row').first().innerText();
      for (const part of ['03/02/2026 04:05:06', 'evt-1', 'Approbation mobile', 'iOS · iPhone', 'Safari · IP 198.51.100.9',
        'darwin amd64 · SHA-256 0123456789ab…89abcdef', 'Approuvée', 'Code croisé : validé ✓ · 2/3']) {
        assert.ok(first.includes(part), `${part} in ${first}`);
      }
      const second = await page.locator('.appr-row').nth(1).innerText();
      for (const part of ['hier', 'ZANTO local', 'Ce poste', '— · SHA-256 —', 'weird']) assert.ok(second.includes(part), part);
    }
    await page.mouse.click(5, 5);  // outside the box
    assert.equal(await page.isVisible(dialog), false, hash);
    assert.deepEqual(page.problems, [], hash);
    await page.close();
  }
});

test('controls send the bodies the agent reads and show its answers', async () => {
  const api = new DashboardAPIDouble({
    state: dashboardState({
      keys: [keyObject(1, { trusted: false }), keyObject(2, { zanto: { binding_mode: 'device', ticket: { mode: 'unlimited' } } })],
      autostart: { enabled: true, method: 'launchagent' },
    }),
  });
  const ok = (extra = {}) => () => [200, { ok: true, ...extra }];
  api.on('/v1/gui-network-mode', ok({ enabled: false, offline_until: 1, message: 'ZANTO Sorvane est Hors ligne pour 20 minute(s).' }));
  api.on('/v1/gui-autostart', ok({ enabled: false, method: 'launchagent' }));
  api.on('/v1/gui-config', ok({ message: 'Configuration ZANTO enregistrée.' }));
  api.on('/v1/gui-trust-key', () => [400, { ok: false, error: 'PIN incorrect' }]);
  api.on('/v1/gui-manual-add', () => [400, { ok: false, error: 'sélection annulée' }]);
  api.on('/v1/gui-binding', ok({ bindings: [] }));
  const page = await openDashboard(api);
  const bodies = (path) => api.requestsTo(path).map((r) => `${r.method} ${r.body}`);
  const toast = async (expected) => {
    try {
      await until(`toast ${expected}`, async () => (await text(page, '#toast')) === expected);
    } catch (e) {
      throw new Error(`${e.message}; shown: ${await page.locator('#toast').textContent()}; ` +
        `startup field ${await page.inputValue('#config-startup')}; ${JSON.stringify(bodies('/v1/gui-config'))}`);
    }
  };

  await page.fill('#offline-minutes', '0');
  await page.click('#network-switch');
  await toast('Choisissez une durée Hors ligne entre 1 et 1440 minutes');
  assert.deepEqual(bodies('/v1/gui-network-mode'), []);
  await page.fill('#offline-minutes', '20');
  await page.click('#network-switch');
  await toast('ZANTO Sorvane est Hors ligne pour 20 minute(s).');
  assert.deepEqual(bodies('/v1/gui-network-mode'), ['POST {"enabled":false,"duration_minutes":20}']);

  // The switch sends the opposite of the state read just before.
  api.state = { ...api.state, autostart: { enabled: false, method: 'launchagent' } };
  await page.click('#autostart-switch');
  await toast('Démarrage automatique désactivé');
  assert.deepEqual(bodies('/v1/gui-autostart'), ['POST {"enabled":true}']);

  await page.click('.key-card >> text=Saisir le PIN');
  await toast('PIN incorrect');
  assert.deepEqual(bodies('/v1/gui-trust-key'), ['POST {"key_uid":"ZK-000001"}']);

  await page.click('#manual-add-button');
  await until('the cancelled choice', () => api.requestsTo('/v1/gui-manual-add').length === 1);
  await until('the button back', async () => (await text(page, '#manual-add-button')) === '＋ Ajouter une clé');
  assert.notEqual(await text(page, '#toast'), 'sélection annulée');
  assert.deepEqual(bodies('/v1/gui-manual-add'), ['POST {}']);

  await page.click('#config-button');
  // The dialog puts the focus into the address field 50 ms after it opens.
  await until('the focused address field', () => page.evaluate(() => document.activeElement.id === 'config-server'));
  await page.fill('#config-startup', '2');
  await page.click('#config-save');
  await toast('Actualisation au démarrage : choisissez entre 3 et 60 secondes');
  await page.fill('#config-server', ' https://new.example ');
  await page.fill('#config-startup', '12');
  await page.selectOption('#config-retry', '120');
  // Binding: change one key, change it back, change it again; then confirm.
  const select = page.locator('#binding-list select').first();
  await select.selectOption('device');
  assert.equal(await text(page, '#binding-status'), '1 liaison à valider');
  await select.selectOption('universal');
  assert.equal(await page.isVisible('#binding-confirm'), false);
  await select.selectOption('device');
  await page.locator('#binding-list select').nth(1).selectOption('universal');
  assert.equal(await text(page, '#binding-status'), '2 liaisons à valider');
  await page.click('#binding-apply');
  await toast('Saisissez un code maître actif du Centre ZANTO');
  await page.fill('#binding-master', ' 4242 ');
  await page.click('#binding-apply');
  await toast('2 liaisons matérielles mises à jour');
  assert.deepEqual(bodies('/v1/gui-binding'), [
    'POST {"bindings":[{"key_uid":"ZK-000001","binding_mode":"device"},{"key_uid":"ZK-000002","binding_mode":"universal"}],"master_code":"4242"}',
  ]);
  await page.click('#config-save');
  await toast('Configuration ZANTO enregistrée.');
  assert.deepEqual(bodies('/v1/gui-config'), [
    'POST {"server_url":"https://new.example","degraded_retry_seconds":120,"startup_refresh_seconds":12}',
  ]);
  assert.equal(await page.isVisible('#config-dialog'), false);

  await page.click('#approvals-button');
  await page.fill('#purge-confirm', 'purger approbations');
  await page.click('#purge-button');
  await toast('Tapez exactement PURGER APPROBATIONS');
  assert.deepEqual(bodies('/v1/gui-approval-purge'), []);
  assert.deepEqual(page.problems.filter((p) => !p.includes('status of 400') && !p.includes('status of 404')), []);
  await page.close();
});

test('quit: the final message replaces the page, the waiting events request is dropped', async () => {
  const api = new DashboardAPIDouble();
  api.on('/v1/gui-quit', () => [200, { ok: true, message: 'ZANTO Sorvane va se fermer' }]);
  const page = await openDashboard(api);
  await page.click('#quit-button');
  await until('the final message', async () => (await page.locator('body').innerText()).trim() === 'ZANTO Sorvane est arrêté.');
  assert.deepEqual(api.requestsTo('/v1/gui-quit').map((r) => `${r.method} ${r.body}`), ['POST {}']);
  const count = api.requests.length;
  await sleep(300);
  assert.equal(api.requests.length, count, 'nothing asked after quitting');
  assert.deepEqual(page.problems, []);
  await page.close();
});
