// A guided run of the agent on the simulated Mac.
import { rmSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { MacHome, Agent, request, pairWithDeskCode, buildDir } from '../tests/e2e/lib/agent.mjs';

const ORIGIN = 'https://app.zanto.example';

function step(text) {
  console.log(`\n== ${text}`);
}

const home = new MacHome();
const agent = new Agent(home, ['-background']);
try {
  step(`simulated Mac in ${home.home}`);
  await agent.start();
  console.log('agent started; local API on http://127.0.0.1:47960');

  step('the web page asks for the status');
  const status = await request('GET', '/v1/status', { origin: ORIGIN });
  console.log(status.text.trim());

  step('the desk shows the pairing code; the page pairs with it');
  const token = await pairWithDeskCode(home, ORIGIN);
  for (const n of home.notifications()) console.log(`notification: ${n.title} — ${n.body}`);
  console.log(`paired; browser token ${token.slice(0, 8)}… (kept by the page)`);

  step('after a reload the page gets its token back');
  const restored = await request('POST', '/v1/restore', { origin: ORIGIN, body: { origin: ORIGIN } });
  console.log(`restore: HTTP ${restored.status}, same token: ${restored.json.token === token}`);

  step('the agent log');
  for (const line of agent.lines()) console.log(line);
} finally {
  await agent.stop();
  home.cleanup();
}
console.log(`\nDone. Binaries in ${buildDir}; run one yourself with:`);
console.log(`  HOME=$(mktemp -d) ${join(buildDir, 'macsim')} init && ${join(buildDir, 'zanto_sorvane')} -background`);
