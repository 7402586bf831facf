// The dashboard page served by the real agent and shown in Debian's Chromium:
// its token, its icon, one self-contained document, how it renders and how it
// ends (timers and controls: dashboard_controls.test.mjs). The /v1/gui-*
// replies come from a double inside the browser, with the shapes the agent
// sends, so each state the page must show can be set exactly.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { Agent, request, runAgentSync, sleep, until, BASE } from './lib/agent.mjs';
import { servedDashboard, text } from './lib/dashboard_page.mjs';
import { launcherOf, launcherTicket, readToken as readTokenOf } from './lib/dashboard.mjs';
import { DashboardAPIDouble, dashboardState, keyObject } from './lib/dashboard_api_double.mjs';

const REFUSAL = 'ZANTO Sorvane GUI token refused\n';

let home;
let agent;
let browser;
let token;
const served = servedDashboard((s) => ({ home, agent, browser, token } = s));

const readToken = () => readTokenOf(home);
const openDashboard = (api, options) => served.open(api, options);

test('the token is stored with mode 0600 and kept across restarts', async () => {
  const path = join(home.stateDir, 'gui_token');
  assert.match(readToken(), /^[0-9a-f]{64}\n$/);
  assert.equal(statSync(path).mode & 0o777, 0o600);

  // Upper-case digits are the same token; the file is left as it is.
  writeFileSync(path, token.toUpperCase() + '\n');
  await agent.stop();
  agent = served.agent = await new Agent(home).start();
  assert.equal(readToken(), token.toUpperCase() + '\n');
  assert.equal((await request('GET', `/gui?t=${token}`)).status, 200);
  assert.equal((await request('GET', `/gui?t=${token.toUpperCase()}`)).status, 403);
});

test('start-up and a second launch open the dashboard through launcher files', async () => {
  await agent.stop();
  agent = served.agent = await new Agent(home, []).start();
  const opened = () => home.calls().filter((c) => c[0] === 'open' && String(c[1]).startsWith('file:'));
  await until('the window', () => opened().length === 1);
  const second = runAgentSync(home, []);
  assert.equal(second.status, 0);
  await until('the second window', () => opened().length === 2);
  const launchers = opened().map((c) => {
    assert.equal(c.length, 2);
    return launcherOf(home, c[1]);
  });
  assert.notEqual(launchers[0], launchers[1]);
  const tickets = launchers.map(launcherTicket);
  assert.ok(tickets.every((t) => t !== token));
  assert.notEqual(tickets[0], tickets[1]);
  assert.equal(JSON.stringify(home.calls()).includes(tickets[1]), false, 'no ticket in an argument list');

  // Chromium follows the launcher to the page, which holds the token; the
  // file is gone once its ticket is spent, and the same ticket again gets
  // the refusal.
  const page = await browser.newPage();
  const asked = page.waitForRequest((r) => new URL(r.url()).pathname === '/v1/gui-state');
  await page.goto(opened()[1][1]);
  await page.waitForURL(`${BASE}/gui?t=${tickets[1]}`);
  const state = await asked;
  assert.equal(new URL(state.url()).searchParams.get('t'), token);
  assert.equal(state.headers()['x-zanto-gui-token'], token);
  await until('the launcher removed', () => !existsSync(launchers[1]));
  assert.equal((await page.goto(`${BASE}/gui?t=${tickets[1]}`)).status(), 403);
  await page.close();
  assert.equal((await request('GET', `/gui?t=${tickets[0]}`)).status, 200);
  assert.equal(existsSync(launchers[0]), false);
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

  // The script keeps its names to itself: the page's global scope holds no
  // more than that of the refusal (the same origin without a script), and
  // neither the token nor define() is there.
  const blank = await browser.newPage();
  await blank.goto(`${BASE}/gui`);
  const globalNames = (p) => p.evaluate(() => Object.getOwnPropertyNames(window));
  const blankNames = new Set(await globalNames(blank));
  await blank.close();
  assert.deepEqual((await globalNames(page)).filter((n) => !blankNames.has(n)), []);
  assert.deepEqual(await page.evaluate(() => [typeof T, typeof define, typeof dash]), ['undefined', 'undefined', 'undefined']);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('the page runs under a policy of its own: its script and style only, no framing, no referrer', async () => {
  const r = await request('GET', `/gui?t=${token}`);
  const policy = r.headers['content-security-policy'] ?? '';
  for (const part of ["default-src 'none'", "connect-src 'self'", "img-src 'self'", "frame-ancestors 'none'"])
    assert.ok(policy.includes(part), policy);
  assert.match(policy, /script-src 'sha256-[A-Za-z0-9+/]{43}='; style-src 'sha256-[A-Za-z0-9+/]{43}=';/);
  assert.equal(r.headers['x-frame-options'], 'DENY');
  assert.equal(r.headers['referrer-policy'], 'no-referrer');

  // The page itself breaks no rule (each journey also checks its problems);
  // a script put in by anyone else does not run.
  const api = new DashboardAPIDouble();
  const page = await openDashboard(api);
  assert.deepEqual(page.problems, []);
  const injected = await page.evaluate(
    () =>
      new Promise((resolve) => {
        document.addEventListener('securitypolicyviolation', (e) => resolve(e.effectiveDirective), { once: true });
        const s = document.createElement('script');
        s.textContent = 'window.injected = true';
        document.body.append(s);
        setTimeout(() => resolve(window.injected ? 'ran' : 'nothing reported'), 3000);
      }),
  );
  assert.match(injected, /^script-src/);
  await page.close();

  // Framed by another page, the dashboard does not load.
  const framing = await browser.newPage();
  const seen = [];
  framing.on('request', (req) => seen.push(new URL(req.url()).pathname));
  await framing.setContent(`<iframe src="${BASE}/gui?t=${token}"></iframe>`);
  await sleep(1000);
  assert.ok(seen.includes('/gui'), JSON.stringify(seen));
  assert.deepEqual(seen.filter((p) => p.startsWith('/v1/')), []);
  assert.ok(framing.problems.some((p) => /frame-ancestors|X-Frame-Options|refused to connect|blocked/i.test(p)), JSON.stringify(framing.problems));
  await framing.close();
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
  assert.match(await b.locator('.chips').innerText(), /UNIVERSELLE\s+PIN requis/);
  assert.equal(await b.locator('.chip.warn svg.icon').count(), 1);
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

test('layout at 1280×800, 1440×900 and 1920×1080: all in the window, every value whole, drawn icons, toasts above dialogs', async () => {
  const state = dashboardState({
    hostname: 'MacBook-Pro-de-Alice-Martin.local',
    hardware: {
      platform_label: 'macOS', os_version: 'macOS 13.6.1 (22G313)', arch: 'x86_64', manufacturer: 'Apple',
      model: 'MacBookPro16,1', device_class: 'laptop', cpu: 'Intel(R) Core(TM) i9-9980HK CPU @ 2.40GHz',
    },
    autostart: { enabled: true, method: 'launchagent' },
    keys: [
      keyObject(1, { zanto: { owner: 'Alice Martin', status: 'active', ticket: { mode: 'limited', remaining: 0, recharge_requested: true } } }),
      keyObject(2, { trusted: false, owner: 'Bruno Petit' }),
    ],
  });
  for (const viewport of [{ width: 1280, height: 800 }, { width: 1440, height: 900 }, { width: 1920, height: 1080 }]) {
    const size = `${viewport.width}×${viewport.height}`;
    const api = new DashboardAPIDouble({ state });
    const page = await openDashboard(api, { viewport });
    const m = await page.evaluate(() => {
      const root = document.documentElement;
      const bar = document.querySelector('.toolbar');
      const outside = [...bar.querySelectorAll('button, input')].filter((el) => {
        const r = el.getBoundingClientRect();
        return r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight;
      }).map((el) => el.id);
      const cut = [...document.querySelectorAll('.pairs dd')]
        .filter((dd) => dd.scrollWidth > dd.clientWidth || dd.scrollHeight > dd.clientHeight)
        .map((dd) => dd.id);
      // A tag wraps inside when one of its texts takes more than one line box.
      const wrapped = [...document.querySelectorAll('.chip, .badge, .pill, .tag')].filter((el) =>
        [...el.childNodes].some((n) => {
          if (n.nodeType !== Node.TEXT_NODE || !n.textContent.trim()) return false;
          const range = document.createRange();
          range.selectNodeContents(n);
          return range.getClientRects().length > 1;
        })).map((el) => el.textContent);
      const icons = ['gear-button', 'refresh-button', 'manual-add-button', 'config-button', 'approvals-button',
        'quit-button', 'log-refresh', 'log-export'].filter((id) => {
        const svg = document.getElementById(id).querySelector('svg.icon');
        return !svg || svg.getBoundingClientRect().width < 10;
      });
      return {
        page: [root.scrollWidth, root.clientWidth],
        bar: [bar.scrollWidth, bar.clientWidth],
        rows: new Set([...bar.children].map((el) => Math.round(el.getBoundingClientRect().top))).size,
        outside, cut, wrapped, icons,
        glyphs: document.body.innerText.match(/[⟳＋⚙◷⏻⇩✕⚠]/g),
        system: document.getElementById('host-system').textContent,
      };
    });
    assert.ok(m.page[0] <= m.page[1], `${size}: page ${m.page}`);
    assert.ok(m.bar[0] <= m.bar[1], `${size}: toolbar ${m.bar}`);
    assert.deepEqual(m.outside, [], size);
    assert.deepEqual(m.cut, [], size);
    assert.deepEqual(m.wrapped, [], size);
    assert.deepEqual(m.icons, [], size);
    assert.equal(m.glyphs, null, size);
    assert.equal(m.system, 'macOS 13.6.1 (22G313)', size);
    if (viewport.width < 1920) assert.ok(m.rows >= 2, `${size}: the toolbar wraps (${m.rows} row)`);
    assert.equal(await page.locator('.key-card .tag').innerText(), 'Recharge demandée');

    // A toast raised over an open dialog, and a dialog opened over a toast:
    // the toast stays on top, above the backdrop.
    const toastOnTop = () => page.evaluate(() => {
      const box = document.getElementById('toast').getBoundingClientRect();
      const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      return box.width > 0 && !!hit && hit.closest('#toast') !== null;
    });
    await page.click('#config-button');
    await page.fill('#config-server', '');
    await page.click('#config-save');
    await until('the toast', async () => (await text(page, '#toast')) === 'Adresse ZANTO obligatoire');
    assert.equal(await toastOnTop(), true, `${size}: toast over the configuration`);
    await page.keyboard.press('Escape');
    await page.fill('#offline-minutes', '0');
    await page.click('#network-switch');
    await until('the duration toast', async () => (await text(page, '#toast')) === 'Choisissez une durée Hors ligne entre 1 et 1440 minutes');
    await page.click('#credits-button');
    assert.equal(await page.isVisible('#about-dialog'), true);
    assert.equal(await toastOnTop(), true, `${size}: toast kept over About`);
    assert.deepEqual(page.problems, [], size);
    await page.close();
  }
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
  const script = (after.ScriptDuration - before.ScriptDuration) * 1000;
  const layout = (after.LayoutDuration - before.LayoutDuration) * 1000;
  const style = (after.RecalcStyleDuration - before.RecalcStyleDuration) * 1000;
  t.diagnostic(`50 keys + 400 log lines in Chromium: ${script.toFixed(1)} ms script, ` +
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
