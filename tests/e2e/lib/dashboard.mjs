// The dashboard's calls as its page makes them, for the black-box tests that
// drive the agent through it.
import assert from 'node:assert/strict';
import { readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { request, sleep } from './agent.mjs';

// The dashboard token file as stored, line feed included.
export const readToken = (home) => readFileSync(join(home.stateDir, 'gui_token'), 'utf8');

// The token the agent wrote for its dashboard.
export const readGUIToken = (home) => readToken(home).trim();

// What a browser or the opener was given to open the dashboard: the address
// of a launcher file in the state root, which names nothing redeemable
// itself. Returns the file's path.
export function launcherOf(home, address) {
  const m = String(address).match(/^file:\/\/(\/.*\/open-dashboard-[0-9a-f]{16}\.html)$/);
  assert.ok(m, `not a launcher address: ${address}`);
  const path = fileURLToPath(address);
  assert.equal(path, join(home.stateDir, path.slice(home.stateDir.length + 1)), 'in the state root');
  assert.equal(statSync(path).mode & 0o777, 0o600, 'only its owner reads a launcher');
  return path;
}

// The ticket a launcher sends the browser on with, as a browser reads it.
export function launcherTicket(path) {
  const page = readFileSync(path, 'utf8');
  const m = page.match(/<meta http-equiv="refresh" content="0;url=http:\/\/127\.0\.0\.1:47960\/gui\?t=([0-9a-f]{64})">/);
  assert.ok(m, page);
  return m[1];
}

// tokenOf: the current token (an agent started again writes a new one).
// stateTimeoutMs: how long stateWhen waits unless told.
export function dashboardClient(tokenOf, { stateTimeoutMs = 30000 } = {}) {
  // A dashboard request: the token in the address and in the header.
  function gui(path, body, method = body === undefined ? 'GET' : 'POST') {
    const token = tokenOf();
    const sep = path.includes('?') ? '&' : '?';
    return request(method, `${path}${sep}t=${token}`, { body, headers: { 'X-ZANTO-GUI-Token': token } });
  }

  async function ok(path, body) {
    const r = await gui(path, body);
    assert.equal(r.status, 200, `${path}: ${r.text}`);
    assert.equal(r.json.ok, true);
    return r.json;
  }

  // The dashboard state, once it satisfies pred.
  async function stateWhen(pred, what, timeoutMs = stateTimeoutMs) {
    const deadline = Date.now() + timeoutMs;
    let s;
    for (;;) {
      s = (await gui('/v1/gui-state')).json;
      if (pred(s)) return s;
      if (Date.now() > deadline) throw new Error(`dashboard state never showed ${what}: ${JSON.stringify(s)}`);
      await sleep(200);
    }
  }

  return { gui, ok, stateWhen };
}
