// The dashboard's calls as its page makes them, for the black-box tests that
// drive the agent through it.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { request, sleep } from './agent.mjs';

// The dashboard token file as stored, line feed included.
export const readToken = (home) => readFileSync(join(home.stateDir, 'gui_token'), 'utf8');

// The token the agent wrote for its dashboard.
export const readGUIToken = (home) => readToken(home).trim();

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
