// The desktop at start-up: the menu-bar host started beside the agent, the
// state of both host applications, and the dashboard window opened in the
// first Chromium-family browser installed (or the default browser), also
// when a second launch hands over to the running agent. The address handed
// to a browser or to the opener is a launcher file's that only this user can
// read, holding a one-time ticket: argument lists are open to every local
// user, so neither the dashboard token nor a ticket goes there.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { MacHome, Agent, runAgentSync, request, sleep } from './lib/agent.mjs';
import { launcherOf, launcherTicket, readGUIToken } from './lib/dashboard.mjs';

// The ticket behind an address, as the browser reads it from the launcher.
function ticketOf(home, address) {
  return launcherTicket(launcherOf(home, address));
}

// Neither the tools' argument lists nor the log hold the token or a ticket;
// a ticket opens the page once, and then gets the 403 page.
async function assertTicketsOnly(home, agent, tickets) {
  const token = readGUIToken(home);
  const calls = JSON.stringify(home.calls());
  assert.equal(calls.includes(token), false, 'token in an argument list');
  for (const ticket of tickets) assert.equal(calls.includes(ticket), false, 'ticket in an argument list');
  assert.equal(home.logFile().includes(token), false, 'token in the log file');
  assert.equal(agent.stdout.includes(token), false, 'token in the log');
  assert.equal(new Set(tickets).size, tickets.length, 'a fresh ticket each time');
  for (const ticket of tickets) {
    assert.notEqual(ticket, token);
    const first = await request('GET', `/gui?t=${ticket}`);
    assert.equal(first.status, 200);
    assert.ok(first.text.includes(`const T = '${token}';`), 'the page holds the token');
    const again = await request('GET', `/gui?t=${ticket}`);
    assert.deepEqual([again.status, again.text], [403, 'ZANTO Sorvane GUI token refused\n']);
  }
}

function hostPaths(home) {
  return {
    launcher: join(home.home, 'Applications', 'ZANTO Sorvane.app'),
    menu: join(home.stateDir, 'ZANTO Sorvane Menu.app'),
  };
}

// The runs of one program, once at least count of them are recorded.
async function runsOf(home, name, count = 1, timeoutMs = 8000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const runs = home.calls().filter((c) => c[0] === name);
    if (runs.length >= count || Date.now() > deadline) return runs;
    await sleep(25);
  }
}

test('both hosts installed, dashboard in the first Chromium browser present', async () => {
  const home = new MacHome();
  const { launcher, menu } = hostPaths(home);
  mkdirSync(launcher, { recursive: true });
  mkdirSync(menu, { recursive: true });
  home.macsim('app', '/Applications/Google Chrome.app');
  home.macsim('app', '/Applications/Chromium.app');
  const agent = new Agent(home, []);
  try {
    await agent.start();
    await agent.waitForLog(/^DASHBOARD STARTUP /);
    const m = agent.messages();
    const launched = m.indexOf(`MACOS MENU BAR AGENT launch requested app="${menu}" mode=fresh-instance`);
    const ready = m.indexOf(
      `MACOS UI HOST ready launcher="${launcher}" menu="${menu}" mode=dual-native-applet`,
    );
    const gui = m.indexOf('GUI READY http://127.0.0.1:47960/gui');
    assert.ok(launched >= 0 && launched < ready && ready < gui, m.join('\n'));
    assert.ok(m.includes('DASHBOARD STARTUP visible=true autostart=false'));

    assert.deepEqual(await runsOf(home, 'open'), [['open', '-g', '-n', menu]]);
    const chrome = await runsOf(home, 'Google Chrome');
    assert.equal(chrome.length, 1);
    const [, app, ...rest] = chrome[0];
    assert.match(app, /^--app=/);
    const first = ticketOf(home, app.slice('--app='.length));
    assert.deepEqual(rest, ['--start-maximized', '--no-first-run']);
    assert.equal(home.calls().filter((c) => c[0] === 'Chromium').length, 0);

    // A second launch opens the same dashboard, with a ticket of its own, and ends.
    const second = runAgentSync(home, []);
    assert.equal(second.status, 0);
    const again = await runsOf(home, 'Google Chrome', 2);
    assert.equal(again[1].length, 4);
    assert.deepEqual(again[1].slice(2), rest);
    await assertTicketsOnly(home, agent, [first, ticketOf(home, again[1][1].slice('--app='.length))]);
  } finally {
    await agent.stop();
    home.cleanup();
  }
});

test('without the hosts and browsers: unavailable lines and the default browser', async () => {
  const home = new MacHome();
  const { launcher, menu } = hostPaths(home);
  const agent = new Agent(home, []);
  try {
    await agent.start();
    await agent.waitForLog(/^DASHBOARD STARTUP /);
    const m = agent.messages();
    const menuLine = m.indexOf(
      `MACOS MENU BAR AGENT unavailable app="${menu}"; reinstall ZANTO Sorvane`,
    );
    const hostLine = m.indexOf(
      `MACOS UI HOST unavailable launcher="${launcher}"; install with INSTALL-ZANTO-SORVANE.command`,
    );
    assert.ok(menuLine >= 0 && menuLine < hostLine, m.join('\n'));
    const opened = await runsOf(home, 'open');
    assert.equal(opened.length, 1);
    assert.equal(opened[0].length, 2);
    await assertTicketsOnly(home, agent, [ticketOf(home, opened[0][1])]);
  } finally {
    await agent.stop();
    home.cleanup();
  }
});

test('a background start opens no window but starts the menu-bar host', async () => {
  const home = new MacHome();
  const { menu } = hostPaths(home);
  mkdirSync(menu, { recursive: true });
  home.macsim('app', '/Applications/Google Chrome.app');
  const agent = new Agent(home, ['-background']);
  try {
    await agent.start();
    await agent.waitForLog(/^DASHBOARD STARTUP visible=false autostart=false$/);
    await runsOf(home, 'open');
    await sleep(200);
    const runs = home.calls().filter((c) => c[0] === 'open' || c[0] === 'Google Chrome');
    assert.deepEqual(runs, [['open', '-g', '-n', menu]]);
  } finally {
    await agent.stop();
    home.cleanup();
  }
});
