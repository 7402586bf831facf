// Screenshots of the dashboard in its main states, taken in Debian's Chromium
// from the real agent on a simulated Mac paired with the development server:
// connected with keys, offline by hand, degraded (the server failing, said
// in plain words), a server command waiting for the PIN at the desk, a mobile
// approval waiting for the code, a server erase waiting for the desk's
// consent, a key creation with its PIN window open, the tasks that ended,
// the keys as a list with the sticks that hold no accepted key, the same in
// a dark desktop, the agent hung and stopped, and a first start with nothing
// to pair with (the server answering, then an address that does not
// resolve). Each at 1600×1000 and at 1440×900, the most common laptop screen. Saved as PNG files in <build>/screenshots so that a person
// can look at them.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { MacHome, Agent, request, sleep, buildDir, BASE } from '../tests/e2e/lib/agent.mjs';
import { DevServer } from '../tests/e2e/lib/devserver.mjs';
import { launchBrowser } from '../tests/e2e/lib/browser.mjs';
import { makeKeyDocument } from '../tests/e2e/lib/webkey.mjs';

const out = join(buildDir, 'screenshots');
mkdirSync(out, { recursive: true });

const server = await DevServer.start();
const home = new MacHome();
let agent;
let browser;

async function until(what, check, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await check()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// A dialog that never answers is the agent's own child: ended by its id.
function endDialogs() {
  const children = execFileSync('ps', ['--ppid', String(agent.proc.pid), '-o', 'pid=,args='], { encoding: 'utf8' });
  for (const line of children.split('\n')) {
    const [pid, ...args] = line.trim().split(/\s+/);
    if (pid && args.join(' ').includes('osascript')) process.kill(Number(pid), 'SIGTERM');
  }
}

async function plugKey(volume, name, owner, uid) {
  home.macsim('plug', '--volume', volume, '--name', name);
  const key = await makeKeyDocument({ uid, pin: `pin of ${owner}` });
  writeFileSync(join(home.home, '.macsim', 'Volumes', volume, `${owner}-${uid}.zanto`), key.text, { mode: 0o600 });
}

try {
  await plugKey('KEYS', 'SanDisk Cruzer', 'Alice-Martin', 'ZANTO-K-515101');
  await plugKey('SPARE', 'Kingston DT', 'Bruno-Petit', 'ZANTO-K-515102');
  // A key whose file name the scan refuses (an accented owner), and a stick
  // with photos only: both shown with the reason.
  await plugKey('ELODIE', 'Lexar JumpDrive', 'Élodie-Durand', 'ZANTO-K-515103');
  home.macsim('plug', '--volume', 'VACANCES', '--name', 'Verbatim Store');
  writeFileSync(join(home.home, '.macsim', 'Volumes', 'VACANCES', 'vacances.jpg'), 'jpeg');
  await server.writeBootstrapFile(join(home.home, 'Downloads'));
  agent = await new Agent(home, ['-background']).start();
  const token = readFileSync(join(home.stateDir, 'gui_token'), 'utf8').trim();
  await agent.waitForLog(/^AUTO PAIRING OK /, 20000);
  // One key trusted on this Mac, the other still asking for its PIN.
  home.macsim('answer', '--text', 'pin of Alice-Martin');
  const trusted = await request('POST', `/v1/gui-trust-key?t=${token}`, { body: { key_uid: 'ZANTO-K-515101' } });
  if (trusted.status !== 200) throw new Error(`trust: ${trusted.text}`);

  browser = await launchBrowser({ viewport: { width: 1600, height: 1000 } });
  const page = await browser.newPage();
  await page.goto(`${BASE}/gui?t=${token}`);
  const label = () => page.locator('#connection-label').innerText();
  const sizes = [[1600, 1000, ''], [1440, 900, '-1440x900']];
  const shot = async (name) => {
    // No toast over the page.
    await page.evaluate(() => {
      const toast = document.getElementById('toast');
      if (toast.matches(':popover-open')) toast.hidePopover();
    });
    for (const [width, height, suffix] of sizes) {
      await page.setViewportSize({ width, height });
      const file = join(out, name.replace(/\.png$/, `${suffix}.png`));
      await page.screenshot({ path: file });
      console.log(`saved ${file}`);
    }
    await page.setViewportSize({ width: 1600, height: 1000 });
  };
  await until('the connection', async () => (await label()) === 'ZANTO · EN LIGNE');
  await until('the end of the start-up refresh', async () => (await page.locator('#refresh-button').innerText()) === 'Actualiser');
  await shot('connected.png');
  // A smaller picture of the same state, drawn by the page at 70 %.
  await page.setViewportSize({ width: 1120, height: 700 });
  await page.evaluate(() => (document.body.style.zoom = '0.7'));
  await page.screenshot({ path: join(out, 'connected-small.png') });
  console.log(`saved ${join(out, 'connected-small.png')}`);
  await page.evaluate(() => (document.body.style.zoom = ''));
  await page.setViewportSize({ width: 1600, height: 1000 });

  await page.fill('#offline-minutes', '30');
  await page.click('#network-switch');
  await until('the offline mode', async () => (await label()) === 'ZANTO · HORS LIGNE (MANUEL)');
  await shot('offline.png');
  await page.click('#network-switch');
  await until('the network mode on', async () => (await page.locator('#network-switch').innerText()) === 'En ligne');

  await server.fault('status', { action: 'poll', status: 503, error: 'Centre ZANTO en maintenance', count: 1000 });
  await until('the degraded channel', async () => {
    const s = (await request('GET', `/v1/gui-state?t=${token}`)).json;
    return s.command_state === 'degraded' && !s.connected;
  });
  await page.click('#connection-test');
  await until('the degraded page', async () => (await label()) === 'ZANTO · HORS LIGNE');
  await shot('degraded.png');
  await server.clearFaults();
  await until('the recovery', async () => (await request('GET', `/v1/gui-state?t=${token}`)).json.connected);
  await until('the page online again', async () => (await label()) === 'ZANTO · EN LIGNE');

  // A sign command for the key that asks for its PIN: the PIN dialog stays
  // open at the desk, and the page says that the server channel waits.
  home.macsim('answer', '--hang');
  const sign = await server.queueCommand('sign', { accepted_keys: ['ZANTO-K-515102'], message: 'login challenge', allow_prompt: true });
  await until('the desk strip', () => page.locator('#desk-strip').isVisible());
  await shot('desk.png');
  endDialogs();
  await server.waitForResult(sign);
  await until('the desk strip gone', async () => !(await page.locator('#desk-strip').isVisible()));

  // The code dialog stays open (the desk user has not typed yet) while the
  // page shows the waiting approval.
  home.macsim('answer', '--hang');
  const now = Math.floor(Date.now() / 1000);
  await server.queueCommand(
    'mobile_sign',
    {
      request_platform: 'iOS',
      accepted_keys: ['ZANTO-K-515101'],
      message: 'login challenge',
      request_device: 'iPhone de Alice',
      request_browser: 'Safari',
      request_ip: '203.0.113.24',
      code_expires_unix: now + 90,
      request_expires_unix: now + 120,
    },
    { mobile: { code: '482913' } },
  );
  await until('the approval strip', () => page.locator('#approval-strip').isVisible());
  await shot('approval.png');
  endDialogs();
  await until('the approval ended', async () => !(await page.locator('#approval-strip').isVisible()) && !(await page.locator('#desk-strip').isVisible()));

  // Long work at the desk. A server erase of a stick that holds a photo
  // waits for the desk user's consent (the dialog stays open, then is
  // closed: refused); a key creation with its PIN window open; the strip
  // with the tasks that ended.
  const photos = join(home.home, 'photos');
  mkdirSync(photos, { recursive: true });
  writeFileSync(join(photos, 'vacances.jpg'), 'jpeg');
  const photoDisk = home.macsim('plug', '--volume', 'PHOTOS', '--name', 'Kingston Photos', '--files', photos).trim();
  home.macsim('answer', '--hang');
  const erase = await server.queueCommand('format', { disk_id: photoDisk });
  await until('the erase consent', async () => (await page.locator('#task-list .task-running').count()) === 1 && (await page.locator('#desk-strip').isVisible()));
  await shot('erase-consent.png');
  endDialogs();
  await server.waitForResult(erase);
  await until('the refused erase', async () => (await page.locator('#task-list .task-failed').count()) === 1);

  const newDisk = home.macsim('plug', '--volume', 'NEWKEY', '--name', 'SanDisk Ultra').trim();
  home.macsim('answer', '--hold', '8000', 'pin of Chloé');
  home.macsim('answer', 'pin of Chloé');
  const prepare = await server.queueCommand('portable_prepare', { disk_id: newDisk, mount_hint: '', owner: 'Chloé Durand' });
  await until('the PIN window task', async () => /^Fenêtre PIN/.test(await page.locator('#task-list .task-running .task-step').innerText().catch(() => '')));
  await shot('create-pin-window.png');
  const prepared = await server.waitForResult(prepare, 20000);
  const finalize = await server.queueCommand('portable_finalize', {
    generation_id: prepared.result.generation_id, key_uid: 'ZANTO-K-515103', filename: 'Chloe-Durand-ZANTO-K-515103.zanto',
  });
  await server.waitForResult(finalize, 20000);
  await until('the key written', async () => (await page.locator('#task-list .task-done').count()) === 1);
  await until('its card', async () => (await page.locator('.key-card[aria-label$="· ZANTO-K-515103"]').count()) === 1);
  await shot('tasks.png');

  // The keys as a list, with the sticks that hold no accepted key; then the
  // same page in a dark desktop.
  await page.click('#view-list');
  await until('the list', async () => (await page.locator('.key-row').count()) === 3);
  await shot('list.png');
  await page.emulateMedia({ colorScheme: 'dark' });
  await shot('list-dark.png');
  await page.click('#view-cards');
  await shot('dark.png');
  await page.emulateMedia({ colorScheme: 'light' });

  // The agent stopped by a signal, then killed.
  agent.proc.kill('SIGSTOP');
  await until('the hung agent', async () => (await label()) === 'ZANTO Sorvane ne répond pas');
  await shot('hung.png');
  agent.proc.kill('SIGCONT');
  await until('the agent back', async () => (await label()) === 'ZANTO · EN LIGNE');
  agent.proc.kill('SIGKILL');
  await agent.exited;
  await until('the stopped agent', async () => (await label()) === 'ZANTO Sorvane est arrêté');
  await shot('stopped.png');
  await page.close();

  // A first start with nothing to pair with: the server answers, then an
  // address that does not resolve.
  for (const [name, origin] of [['first-run.png', server.origin], ['address-unknown.png', 'https://centre.invalid']]) {
    const first = new MacHome();
    try {
      agent = await new Agent(first, ['-background', '-server', origin]).start();
      await agent.waitForLog(/^SERVER PAIRING REQUIRED /, 20000);
      const firstToken = readFileSync(join(first.stateDir, 'gui_token'), 'utf8').trim();
      const firstPage = await browser.newPage();
      await firstPage.goto(`${BASE}/gui?t=${firstToken}`);
      await until('the guide', () => firstPage.locator('#pairing-guide').isVisible());
      await until('the end of the start-up refresh', async () => (await firstPage.locator('#refresh-button').innerText()) === 'Actualiser');
      for (const [width, height, suffix] of sizes) {
        await firstPage.setViewportSize({ width, height });
        const file = join(out, name.replace(/\.png$/, `${suffix}.png`));
        await firstPage.screenshot({ path: file });
        console.log(`saved ${file}`);
      }
      await firstPage.close();
    } finally {
      await agent.stop();
      first.cleanup();
    }
  }
} finally {
  await browser?.close();
  if (agent?.proc?.exitCode === null && agent.proc.signalCode === null) await agent.stop();
  await server.stop();
  home.cleanup();
}
