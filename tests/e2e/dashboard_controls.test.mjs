// The dashboard page's timers, keyboard use, address fragments and controls,
// in Debian's Chromium against the real agent serving the page; the /v1/gui-*
// replies come from a double inside the browser (see dashboard_page.test.mjs).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sleep, until } from './lib/agent.mjs';
import { launchBrowser } from './lib/browser.mjs';
import { DashboardAPIDouble, dashboardState, keyObject } from './lib/dashboard_api_double.mjs';
import { servedDashboard, text } from './lib/dashboard_page.mjs';

const served = servedDashboard();
const openDashboard = (api, options) => served.open(api, options);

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
  for (let i = 0; i < 18; i++) {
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
    'approvals-button', 'offline-minutes', 'network-switch', 'connection-test', 'quit-button', 'view-cards',
    'view-list', 'key-list', 'log-refresh', 'log-export',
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
  await until('the button back', async () => (await text(page, '#manual-add-button')) === 'Ajouter une clé');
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
