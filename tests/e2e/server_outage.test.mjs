// A server outage in which no poll gets any response (every connection is
// reset): the agent retries every 2 s, each attempt with the state report
// and its tool runs, for 2 minutes, then spaces its attempts out; the
// dashboard's "Hors ligne — Réessayer" makes it try again at once. The
// server sees every attempt, and its cadence checks record nothing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { MacHome, Agent, sleep, until, BASE } from './lib/agent.mjs';
import { DevServer } from './lib/devserver.mjs';
import { launchBrowser } from './lib/browser.mjs';
import { readGUIToken } from './lib/dashboard.mjs';

let server;
let home;
let agent;
let browser;

before(async () => {
  server = await DevServer.start();
  home = new MacHome();
  home.macsim('plug', '--volume', 'KEYS', '--name', 'Stick A');
  await server.writeBootstrapFile(join(home.home, 'Downloads'));
  agent = await new Agent(home, ['-background']).start();
  await agent.waitForLog(/^STARTUP REFRESH complete /, 20000);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await agent?.stop();
  await server?.stop();
  home?.cleanup();
});

// The agent's attempts as the server saw them: a reset connection is tried
// again 120 ms later, and both make one attempt.
async function attempts(since) {
  const polls = await server.requests({ since, action: 'poll' });
  const out = [];
  for (const r of polls) {
    const at = Date.parse(r.at);
    if (!out.length || at - out.at(-1).at > 1000) out.push({ at, fault: r.fault, status: r.status });
  }
  return out;
}

test('no response for 2 minutes: attempts spaced out, the dashboard retry tries at once', async (t) => {
  const page = await browser.newPage();
  await page.goto(`${BASE}/gui?t=${readGUIToken(home)}`);
  const since = (await server.requests()).at(-1)?.seq ?? 0;
  await server.fault('reset', { action: 'poll', count: 100000 });
  const first = (await until('the first failed poll', async () => (await attempts(since)).find((a) => a.fault === 'reset'), 15000)).at;

  // Tool runs made by the attempts in a window of the outage, a minute's worth.
  const runsPerMinute = async (from, to) => {
    await sleep(Math.max(0, first + from - Date.now()));
    const before = home.calls().length;
    await sleep(Math.max(0, first + to - Date.now()));
    return ((home.calls().length - before) * 60000) / (to - from);
  };
  const early = await runsPerMinute(10000, 100000);
  const late = await runsPerMinute(130000, 175000);
  t.diagnostic(`tool runs a minute: ${early.toFixed(0)} in the first 2 minutes, ${late.toFixed(0)} after`);
  assert.ok(early >= 60, `${early} tool runs a minute while retrying every 2 s`);
  assert.ok(late <= early / 5, `${late} tool runs a minute after 2 minutes, ${early} before`);
  await agent.waitForLog(/^SERVER CHANNEL BACKOFF origin="[^"]+" silent=12\ds$/);

  // Right after an attempt that followed a pause of 16 s or more (both its
  // connections reset), the next one is at least 30 s away.
  await until('a pause of 16 s', async () => {
    const a = (await attempts(since)).filter((x) => x.fault === 'reset');
    const ago = Date.now() - (a.at(-1)?.at ?? 0);
    return a.length >= 2 && a.at(-1).at - a.at(-2).at >= 15000 && ago > 1000 && ago < 4000;
  }, 90000);
  await until('the retry button', async () => (await page.locator('#connection-test .conn-text').innerText()).trim() === 'Hors ligne — Réessayer');
  await server.clearFaults();
  const clicked = Date.now();
  await page.click('#connection-test');
  await until('EN LIGNE', async () => (await page.locator('#connection-label').innerText()).trim() === 'ZANTO · EN LIGNE', 20000);
  const online = Date.now() - clicked;
  t.diagnostic(`online ${online} ms after the retry button`);
  assert.ok(online <= 5000, `${online} ms`);
  await agent.waitForLog(/^SERVER CHANNEL RETRY origin="[^"]+" reason=dashboard$/);
  await agent.waitForLog(/^SERVER CHANNEL RESTORED /);
  assert.deepEqual(page.problems, []);
  await server.assertNoViolations();
});
