// The dashboard never shows a state that is no longer true: the real agent on
// a simulated Mac, paired with the development server, its page in Debian's
// Chromium. Each journey measures how long the page takes to show the truth
// after the agent's own log line (or the signal), and prints it: a failing
// server, back online after an offline period, a command waiting at the
// desk, the agent hung and running again, killed and started again; server
// metadata, a trust removed and a key unplugged without a reload; and, while
// all is well, no state request at all (each one costs the agent a full
// scan).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { MacHome, Agent, request, sleep, until as waitUntil, BASE } from './lib/agent.mjs';
import { DevServer } from './lib/devserver.mjs';
import { launchBrowser } from './lib/browser.mjs';
import { dashboardClient, readGUIToken } from './lib/dashboard.mjs';
import { makeKeyDocument } from './lib/webkey.mjs';

const KEY_A = 'ZANTO-K-818181';  // trusted on this Mac
const KEY_B = 'ZANTO-K-818182';  // asks for its PIN
const PIN = 'pin of the desk 81';

let server;
let home;
let agent;
let browser;
let token;
let page;
const disks = {};  // volume -> /dev/diskN

const { gui } = dashboardClient(() => token);
const until = (what, check, timeoutMs = 15000) => waitUntil(what, check, timeoutMs);
const text = async (selector, on = page) => (await on.locator(selector).innerText()).trim();
const card = (uid) => page.locator(`.key-card[aria-label$="· ${uid}"]`);

// When the page first showed what pred looks for (checked every 25 ms).
async function shownAt(what, pred, timeoutMs = 15000) {
  await until(what, pred, timeoutMs);
  return Date.now();
}

// When this test first saw a log line of the agent matching pattern among
// the lines after `from`.
async function loggedAt(pattern, from, timeoutMs = 30000) {
  await until(`log line ${pattern}`, () => agent.messages().slice(from).some((m) => pattern.test(m)), timeoutMs);
  return Date.now();
}

// The page's requests to one path, with their times.
function track(on, path) {
  const seen = [];
  on.on('request', (r) => {
    if (new URL(r.url()).pathname === path) seen.push({ at: Date.now(), url: r.url() });
  });
  return seen;
}

// The page's problems so far must be none, beyond those named.
function noProblems(allowed = []) {
  const left = page.problems.filter((p) => !allowed.some((a) => p.includes(a)));
  page.problems.length = 0;
  assert.deepEqual(left, []);
}

const label = () => text('#connection-label');

// A stick with one key file on it.
async function plugKey(volume, uid) {
  disks[volume] = home.macsim('plug', '--volume', volume, '--name', `Stick ${volume}`).trim();
  const key = await makeKeyDocument({ uid, pin: PIN });
  writeFileSync(join(home.home, '.macsim', 'Volumes', volume, `Alice-${uid}.zanto`), key.text, { mode: 0o600 });
}

before(async () => {
  server = await DevServer.start();
  home = new MacHome();
  await plugKey('KEYS', KEY_A);
  await plugKey('SPARE', KEY_B);
  await server.writeBootstrapFile(join(home.home, 'Downloads'));
  agent = await new Agent(home, ['-background']).start();
  token = readGUIToken(home);
  await agent.waitForLog(/^AUTO PAIRING OK /, 20000);
  home.macsim('answer', '--text', PIN);
  const trusted = await gui('/v1/gui-trust-key', { key_uid: KEY_A });
  assert.equal(trusted.status, 200, trusted.text);
  browser = await launchBrowser({ viewport: { width: 1440, height: 900 } });
});

after(async () => {
  await browser?.close();
  await agent?.stop();
  await server?.stop();
  home?.cleanup();
});

test('all is well: no state request while the agent polls, reports and waits', async (t) => {
  // A browser of its own: the fake clock below holds for every page of it.
  const own = await launchBrowser({ viewport: { width: 1440, height: 900 } });
  t.after(() => own.close());
  const quiet = await own.newPage();
  const states = track(quiet, '/v1/gui-state');
  const events = track(quiet, '/v1/gui-events');
  await quiet.goto(`${BASE}/gui?t=${token}`);
  await until('the events loop', () => events.length > 0, 20000);
  await until('conditions OK', async () => (await text('#footer-watch', quiet)) === 'Surveillance : conditions OK');
  assert.equal(await text('#connection-label', quiet), 'ZANTO · EN LIGNE');

  // Five minutes of the page's own timers, run at once by its clock; the
  // agent meanwhile runs in real time through one whole events wait (110 s),
  // polling every 5 s with a state report every 20 s, each poll rewriting
  // the bridge state with what the server sent.
  const start = Date.now();
  const n = states.length;
  const since = (await server.requests()).at(-1)?.seq ?? 0;
  await quiet.clock.install({ time: start });
  await quiet.clock.pauseAt(start + 1000);
  await quiet.clock.runFor(5 * 60 * 1000);
  const firstWait = events.at(-1).at;
  await until('the events request answered at 110 s and sent again', () => events.length >= 2 && events.at(-1).at > firstWait, 125000);
  await sleep(2000);
  const polls = await server.requests({ since, action: 'poll' });
  const reports = polls.filter((r) => r.body.state);
  const seconds = Math.round((Date.now() - start) / 1000);
  t.diagnostic(`all well: ${seconds} s real (${polls.length} polls, ${reports.length} state reports, ` +
    `${events.length - 1} events wait run out) + 5 min of page timers: ${states.length - n} state requests`);
  assert.equal(states.length, n, JSON.stringify(states.slice(n)));
  assert.ok(polls.length >= 15, `${polls.length} polls`);
  assert.ok(reports.length >= 4, `${reports.length} reports`);
  // The events request sent again carries the same number: nothing changed.
  assert.equal(new URL(events.at(-1).url).searchParams.get('since'), new URL(events.at(-2).url).searchParams.get('since'));
  assert.deepEqual(quiet.problems, []);
});

test('the page opened for the journeys', async () => {
  page = await browser.newPage();
  const events = track(page, '/v1/gui-events');
  assert.equal((await page.goto(`${BASE}/gui?t=${token}`)).status(), 200);
  await until('the events loop', () => events.length > 0, 20000);
  assert.equal(await label(), 'ZANTO · EN LIGNE');
  assert.equal(await text('#keys-hint'), '2 clés détectées · 1 prête · 1 PIN requis');
  noProblems();
});

test('server metadata, a trust removed and a key unplugged show without a reload', async (t) => {
  const states = track(page, '/v1/gui-state');
  let from = Date.now();
  await server.setPollReply({ key_metadata: { [KEY_A]: { owner: 'Alice Martin', status: 'revoked' } } });
  await until('the revoked badge', async () => (await card(KEY_A).locator('.badge').innerText()) === 'REVOKED', 20000);
  const metadata = Date.now() - from;
  assert.equal(await text('#keys-hint'), '2 clés détectées · 0 prête · 1 PIN requis');
  await server.setPollReply({ key_metadata: { [KEY_A]: { owner: 'Alice Martin', status: 'active' } } });
  await until('the active badge', async () => (await card(KEY_A).locator('.badge').innerText()) === 'ACTIVE', 20000);

  // The trust record of the key for the server's origin, deleted from the
  // Keychain as the web page's untrust does.
  from = Date.now();
  const record = createHash('sha256').update(`${server.origin}|${KEY_A}`).digest('hex');
  home.macsim('keychain-delete', `veltra.zanto.sorvane.${record}`, 'ZANTO-Sorvane');
  await until('the locked card', async () => /\blocked\b/.test(await card(KEY_A).getAttribute('class')), 40000);
  const trust = Date.now() - from;

  from = Date.now();
  home.macsim('unplug', disks.SPARE);
  await until('the card gone', async () => (await card(KEY_B).count()) === 0, 40000);
  const unplugged = Date.now() - from;
  assert.equal(await text('#keys-hint'), '1 clé détectée · 0 prête · 1 PIN requis');
  t.diagnostic(`shown without reload: metadata ${metadata} ms, trust removed ${trust} ms, key unplugged ${unplugged} ms ` +
    `(${states.length} state requests)`);

  // The journeys below need a usable key again.
  await plugKey('SPARE', KEY_B);
  home.macsim('answer', '--text', PIN);
  assert.equal((await gui('/v1/gui-trust-key', { key_uid: KEY_A })).status, 200);
  await until('two cards, one ready', async () => (await text('#keys-hint')) === '2 clés détectées · 1 prête · 1 PIN requis', 40000);
  noProblems();
});

test('a failing server: the degraded channel within 3 s of the log line, online again within 2 s', async (t) => {
  let from = agent.messages().length;
  await server.fault('status', { action: 'poll', status: 503, error: 'Centre ZANTO en maintenance', count: 1000 });
  const logged = await loggedAt(/^SERVER CHANNEL DEGRADED /, from);
  const shown = await shownAt('the degraded page', async () =>
    (await label()) === 'ZANTO · HORS LIGNE' && (await text('#footer-channel')) === 'Canal commandes : PERTURBÉ');
  assert.equal(await page.getAttribute('#status-dot', 'class'), 'dot dot-warn');
  assert.equal(await text('#connection-test .conn-text'), 'Hors ligne — Réessayer');
  assert.match(await text('#server-line'), /Centre ZANTO en maintenance$/);
  const degraded = shown - logged;

  from = agent.messages().length;
  await server.clearFaults();
  const connected = await loggedAt(/^SERVER CONNECTED /, from);
  const online = (await shownAt('online again', async () => (await label()) === 'ZANTO · EN LIGNE')) - connected;
  assert.equal(await text('#footer-channel'), 'Canal commandes : OK');
  t.diagnostic(`server failing: degraded shown ${degraded} ms after SERVER CHANNEL DEGRADED; ` +
    `server back: EN LIGNE ${online} ms after SERVER CONNECTED`);
  assert.ok(degraded <= 3000, `${degraded} ms`);
  assert.ok(online <= 2000, `${online} ms`);
  noProblems();
});

test('back online after an offline period: EN LIGNE within 2 s of SERVER CONNECTED', async (t) => {
  await page.fill('#offline-minutes', '5');
  await page.click('#network-switch');
  await until('offline', async () => (await label()) === 'ZANTO · HORS LIGNE (MANUEL)');
  // Long enough for the poll loop, between two polls 5 s apart, to see it.
  await sleep(6000);
  const from = agent.messages().length;
  await page.click('#network-switch');
  const connected = await loggedAt(/^SERVER CONNECTED /, from);
  const online = (await shownAt('online', async () => (await label()) === 'ZANTO · EN LIGNE')) - connected;
  assert.equal(await text('#connection-test .conn-text'), 'Connecté à ZANTO');
  assert.equal(await text('#footer-service'), 'API ZANTO : EN LIGNE');
  t.diagnostic(`back online: EN LIGNE ${online} ms after SERVER CONNECTED`);
  assert.ok(online <= 2000, `${online} ms`);
  noProblems();
});

test('a command waiting at the desk is named, with its start, until the desk answers', async (t) => {
  home.macsim('answer', '--hang');
  const id = await server.queueCommand('sign', { accepted_keys: [KEY_B], message: 'challenge 81', allow_prompt: true });
  const from = Date.now();
  await until('the desk strip', () => page.isVisible('#desk-strip'), 20000);
  const shown = Date.now() - from;
  const s = (await gui('/v1/gui-state')).json;
  assert.equal(s.command_state, 'desk_wait');
  assert.deepEqual([s.desk_wait.active, s.desk_wait.command_id, s.desk_wait.command_type], [true, id, 'sign']);
  assert.match(s.desk_wait.since, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
  const at = new Date(s.desk_wait.since).toLocaleTimeString('fr-FR', { timeZone: 'UTC' });
  assert.equal(await text('#desk-text'),
    `Signature de connexion (n° ${id}) · réponse attendue sur ce Mac depuis ${at} · ` +
    'échanges avec le Centre ZANTO suspendus d’ici là.');
  assert.equal(await text('#footer-channel'), 'Canal commandes : EN ATTENTE DU POSTE');

  // The dialog ends (the agent's own child, ended by its id): the command
  // fails, its result goes back, and the page says so.
  const children = execFileSync('ps', ['--ppid', String(agent.proc.pid), '-o', 'pid=,args='], { encoding: 'utf8' });
  for (const line of children.split('\n')) {
    const [pid, ...args] = line.trim().split(/\s+/);
    if (pid && args.join(' ').includes('osascript')) process.kill(Number(pid), 'SIGTERM');
  }
  const result = await server.waitForResult(id);
  assert.deepEqual([result.success, result.error], [false, 'approbation PIN annulee']);
  await until('the strip gone', async () => !(await page.isVisible('#desk-strip')));
  assert.equal(await text('#footer-channel'), 'Canal commandes : OK');
  assert.equal((await gui('/v1/gui-state')).json.desk_wait.active, false);
  t.diagnostic(`command at the desk: shown ${shown} ms after it was queued`);
  noProblems();
});

// What the page says for the agent while it does not answer: one state
// everywhere, the last keys greyed with their actions out of reach.
async function assertLost(labelText, word) {
  assert.equal(await label(), labelText);
  assert.equal(await page.getAttribute('#status-dot', 'class'), 'dot dot-error');
  assert.equal(await text('#agent-strip strong'), labelText + '.');
  assert.equal(await text('#footer-service'), `API ZANTO : INCONNUE (agent ${word})`);
  assert.equal(await text('#footer-channel'), 'Canal commandes : INCONNU');
  assert.equal(await text('#footer-keys'), 'ZANTO KEY : état inconnu');
  assert.equal(await text('#preview-label'), labelText);
  assert.equal(await text('#preview-keys'), 'État des clés inconnu');
  assert.equal(await text('#keys-hint'), 'État inconnu · dernier état reçu affiché');
  for (const id of ['autostart-switch', 'dashboard-switch', 'network-switch', 'manual-add-button'])
    assert.equal(await page.isDisabled('#' + id), true, id);
  assert.ok(await card(KEY_B).count() > 0, 'the last cards stay in view');
  assert.equal(await page.getByRole('button', { name: 'Saisir le PIN' }).count(), 0, 'no PIN entry offered');
  assert.notEqual(await text('#connection-test .conn-text'), 'Connecté à ZANTO');
}

test('the agent hung: shown within 5 s everywhere, a page opened meanwhile too; running again: back by itself', async (t) => {
  assert.deepEqual(await server.violations(), []);
  const since = (await server.requests()).at(-1)?.seq ?? 0;
  await until('online', async () => (await label()) === 'ZANTO · EN LIGNE');
  const states = track(page, '/v1/gui-state');
  // The document of a page opened during the hang, as the agent served it
  // before: an agent that hangs serves nothing, this page included.
  const documentBefore = await request('GET', `/gui?t=${token}`);
  assert.equal(documentBefore.status, 200);

  const stopped = Date.now();
  agent.proc.kill('SIGSTOP');
  t.after(() => agent.proc.kill('SIGCONT'));
  const hung = (await shownAt('ne répond pas', async () => (await label()) === 'ZANTO Sorvane ne répond pas')) - stopped;
  await assertLost('ZANTO Sorvane ne répond pas', 'sans réponse');
  assert.match(await text('#agent-strip'), /Patientez quelques secondes ; s’il ne reprend pas, quittez-le depuis le Moniteur d’activité puis relancez ZANTO Sorvane/);
  assert.equal(await text('#refresh-button'), 'Actualiser', 'no refresh left waiting');

  // A page opened now, its document given by the test: nothing else
  // comes, and it does not stay blank.
  const late = await browser.newPage();
  t.after(() => late.close());
  const headers = {};
  for (const name of ['content-type', 'content-security-policy', 'cache-control', 'referrer-policy'])
    headers[name] = documentBefore.headers[name];
  await late.route(/\/gui\?/, (route) => route.fulfill({ status: 200, headers, body: documentBefore.text }));
  const opened = Date.now();
  await late.goto(`${BASE}/gui?t=${token}`);
  const lateShown = (await shownAt('the late page', async () =>
    (await text('#connection-label', late)) === 'ZANTO Sorvane ne répond pas')) - opened;
  assert.equal(await text('#agent-strip strong', late), 'ZANTO Sorvane ne répond pas.');
  assert.equal(await text('#server-line', late), 'Aucun état reçu');

  const resumed = Date.now();
  agent.proc.kill('SIGCONT');
  const back = (await shownAt('online again', async () => (await label()) === 'ZANTO · EN LIGNE')) - resumed;
  assert.equal(await text('#footer-service'), 'API ZANTO : EN LIGNE');
  assert.equal(await page.isDisabled('#network-switch'), false);
  assert.equal(await page.isVisible('#agent-strip'), false);
  assert.equal(await card(KEY_B).getByRole('button', { name: 'Saisir le PIN' }).count(), 1);
  await until('the late page shows the state', async () => (await text('#connection-label', late)) === 'ZANTO · EN LIGNE');
  assert.equal(await text('#keys-hint', late), '2 clés détectées · 1 prête · 1 PIN requis');
  t.diagnostic(`agent hung: shown ${hung} ms after SIGSTOP, on a page opened meanwhile ${lateShown} ms after it ` +
    `loaded; running again: EN LIGNE ${back} ms after SIGCONT (${states.length} state requests on the open page)`);
  assert.ok(hung <= 5000, `${hung} ms`);
  assert.ok(lateShown <= 5000, `${lateShown} ms`);
  assert.ok(back <= 5000, `${back} ms`);
  // An agent that did not run changed nothing: the open page needs no new state.
  assert.equal(states.length, 0);
  assert.deepEqual(late.problems, []);
  noProblems(['net::ERR_ABORTED']);

  // Stopped, the agent could not poll in time: only the server's cadence
  // rules say so.
  const rules = new Set((await server.violations(since)).map((v) => v.rule));
  for (const rule of rules) assert.ok(['timing', 'state'].includes(rule), rule);
  await server.clearViolations();
});

test('the agent killed: shown within 5 s everywhere; started again: the page recovers by itself', async (t) => {
  const killed = Date.now();
  agent.proc.kill('SIGKILL');
  await agent.exited;
  const lost = (await shownAt('arrêté', async () => (await label()) === 'ZANTO Sorvane est arrêté')) - killed;
  await assertLost('ZANTO Sorvane est arrêté', 'arrêté');
  assert.match(await text('#agent-strip'), /Relancez ZANTO Sorvane depuis le dossier Applications ou le Launchpad/);
  assert.equal(await text('#connection-test .conn-text'), 'Arrêté — Réessayer');
  assert.equal(await text('#toast'), 'ZANTO Sorvane est arrêté');

  const restarted = Date.now();
  agent = await new Agent(home, ['-background']).start();
  const back = (await shownAt('online again', async () => (await label()) === 'ZANTO · EN LIGNE', 30000)) - restarted;
  assert.equal(await page.isVisible('#agent-strip'), false);
  assert.equal(await text('#footer-channel'), 'Canal commandes : OK');
  // The new agent counts its changes from 0: a change now still reaches the page.
  home.macsim('unplug', disks.SPARE);
  await until('the unplugged card gone', async () => (await card(KEY_B).count()) === 0, 40000);
  t.diagnostic(`agent killed: shown ${lost} ms after the kill; started again: EN LIGNE ${back} ms after the start`);
  assert.ok(lost <= 5000, `${lost} ms`);
  // While the agent was gone its requests failed; nothing else did.
  noProblems(['net::ERR_CONNECTION_REFUSED', 'net::ERR_EMPTY_RESPONSE', 'net::ERR_CONNECTION_RESET']);
});

test('no protocol violation', async () => {
  await server.assertNoViolations();
});
