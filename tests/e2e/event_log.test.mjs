// The event log under load: pages asking at once from many connections,
// the log file moved aside and then removed while they do, and the agent
// ended by a signal at once after the last answer. Standard output and the
// log files must hold the same lines in the same order, none lost.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, linkSync, readFileSync, renameSync, unlinkSync } from 'node:fs';
import { join } from 'node:path';
import { MacHome, Agent, request, until } from './lib/agent.mjs';

test('standard output and the log files get the same lines, through a move, a removal and SIGTERM', async () => {
  const home = new MacHome();
  home.networkOffline();
  const agent = await new Agent(home).start();
  try {
    const file = join(home.stateDir, 'zanto_sorvane.log');
    const aside = join(home.stateDir, 'aside.log');
    const kept = join(home.stateDir, 'kept.log');
    let running = true;
    let answered = 0;
    const worker = async (n) => {
      while (running) {
        const r = await request('GET', n % 2 ? '/v1/status' : '/v1/gui-health', {
          origin: `https://page${n}.example`,
          headers: { 'User-Agent': `worker ${n}\t"quoted"` },
        });
        assert.equal(r.status, 200);
        answered++;
      }
    };
    const workers = Array.from({ length: 8 }, (_, n) => worker(n));
    const moreAnswers = async (n) => {
      const target = answered + n;
      await until(`${n} more answers`, () => answered >= target, 20000);
    };

    await moreAnswers(100);
    renameSync(file, aside);
    // The next lines go to a new file at the usual place.
    await until('a new log file after the move', () => existsSync(file), 10000);
    await moreAnswers(100);
    // Removed (kept here under a second name, to read what it got).
    linkSync(file, kept);
    unlinkSync(file);
    await until('a new log file after the removal', () => existsSync(file), 10000);
    await moreAnswers(100);
    running = false;
    await Promise.all(workers);

    // Lines of the last moments still on their way to the file get there.
    agent.proc.kill('SIGTERM');
    const { signal } = await agent.exited;
    assert.equal(signal, 'SIGTERM');
    const files = [aside, kept, file].map((f) => readFileSync(f, 'utf8'));
    for (const [i, text] of files.entries()) assert.match(text, /HTTP GET "\/v1\/status" origin=/, `file ${i}`);
    assert.equal(files.join(''), agent.stdout);
    assert.match(agent.stdout, /BROWSER CONNECTED origin="https:\/\/page1\.example" paired_here=false user_agent="worker 1\\t\\"quoted\\""/);
  } finally {
    await agent.stop();
    home.cleanup();
  }
});
