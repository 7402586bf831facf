// Wrong pairing codes sent by other web pages, as any page can send them (a
// text/plain POST needs no preflight): a page locks only itself, and many
// origins together make the agent replace its code and wait before the fresh
// one opens, rather than lock pairing for everyone until a restart.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { MacHome, Agent, request, sleep, until } from './lib/agent.mjs';

const APP = 'https://zanto.example';

// A page's blind POST: no preflight, so no JSON content type.
const blindPair = (origin, code) =>
  request('POST', '/v1/pair', { origin, body: JSON.stringify({ code, origin }), headers: { 'Content-Type': 'text/plain' } });

// The code the desk shows a page that asks, once a new notice is there.
async function deskCode(home, origin) {
  const prefix = `Code d'appairage pour ${origin} : `;
  const before = home.notifications().filter((n) => n.body.startsWith(prefix)).length;
  await request('GET', '/v1/status', { origin });
  await until('the code at the desk', () => home.notifications().filter((n) => n.body.startsWith(prefix)).length > before);
  return home.notifications().filter((n) => n.body.startsWith(prefix)).pop().body.slice(prefix.length);
}

const otherThan = (code) => (code === '000000' ? '111111' : '000000');

test('one page locks only itself; the real page pairs', async () => {
  const home = new MacHome();
  home.networkOffline();
  const agent = await new Agent(home).start();
  try {
    const code = await deskCode(home, APP);
    const evil = 'https://evil.example';
    for (let i = 0; i < 6; i++) await blindPair(evil, otherThan(code));
    assert.equal((await blindPair(evil, code)).status, 429);
    const r = await blindPair(APP, code);
    assert.equal(r.status, 200, r.text);
    await agent.waitForLog(/^PAIRING LOCKED origin="https:\/\/evil\.example" attempts=5$/);
  } finally {
    await agent.stop();
    home.cleanup();
  }
});

test('many origins: the code is replaced and a fresh one shown after a back-off', async () => {
  const home = new MacHome();
  home.networkOffline();
  const agent = await new Agent(home).start();
  try {
    const old = await deskCode(home, APP);
    const replies = [];
    for (let site = 0; site < 4; site++) {
      for (let i = 0; i < 5; i++) replies.push(await blindPair(`https://s${site}.evil.example`, otherThan(old)));
    }
    assert.deepEqual(replies.slice(0, 19).map((r) => r.status), Array(19).fill(403));
    assert.deepEqual([replies[19].status, replies[19].json.error], [403, "code d'appairage incorrect ; trop de tentatives : un nouveau code sera affiché dans 1 min"]);
    await agent.waitForLog(/^PAIRING CODE REPLACED failures=20 backoff_seconds=60$/);

    // Until the fresh code opens everyone waits, and the desk shows nothing.
    const waiting = await blindPair(APP, old);
    assert.deepEqual([waiting.status, waiting.json.error], [429, "trop de tentatives d'appairage incorrectes ; un nouveau code sera affiché dans 1 min"]);
    const shown = home.notifications().length;
    await request('GET', '/v1/status', { origin: 'https://other.example' });
    await sleep(61000 - 500);
    assert.equal(home.notifications().length, shown);
    while ((await blindPair(APP, 'x')).status === 429) await sleep(200);

    // Then the page asks again and the desk shows a fresh code; the old one
    // is worth nothing.
    const fresh = await deskCode(home, APP);
    assert.notEqual(fresh, old);
    assert.equal((await blindPair(APP, old)).status, 403);
    assert.equal((await blindPair(APP, fresh)).status, 200);
  } finally {
    await agent.stop();
    home.cleanup();
  }
});
