// Debian's Chromium driven by playwright-core: the page is tested in the
// browser family that shows it to the user. No browser is ever downloaded.
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const chromiumPath = '/usr/bin/chromium';

const flags = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// A browser with a fresh profile; close() ends it and removes the profile.
// Each page records its console errors, uncaught exceptions and failed
// requests, which a test expects to be none.
export async function launchBrowser({ viewport = { width: 1440, height: 900 } } = {}) {
  if (!existsSync(chromiumPath)) throw new Error(`${chromiumPath} missing: run scripts/setup.sh`);
  const profile = mkdtempSync(join(tmpdir(), 'zanto-chromium-'));
  // The profile directory goes in as --user-data-dir through the persistent context.
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    // No desktop bus: tests of the Linux flavour start and stop the machine's
    // system bus, and Chromium aborts when a bus it joined goes away.
    env: { ...process.env, DBUS_SYSTEM_BUS_ADDRESS: 'disabled:', DBUS_SESSION_BUS_ADDRESS: 'disabled:' },
    headless: true,
    args: flags,
    ignoreDefaultArgs: ['--headless=new', '--headless=old'],
    viewport,
    acceptDownloads: true,
    locale: 'fr-FR',
    timezoneId: 'UTC',
  });
  for (const p of context.pages()) await p.close();
  return {
    context,
    async newPage() {
      const page = await context.newPage();
      page.problems = [];
      page.on('console', (m) => {
        if (m.type() === 'error') page.problems.push(`console: ${m.text()}`);
      });
      page.on('pageerror', (e) => page.problems.push(`exception: ${e.message}`));
      page.on('requestfailed', (r) => {
        const why = r.failure()?.errorText || '';
        // A request the page cancels itself (the waiting events request on quit) is no failure.
        if (why !== 'net::ERR_ABORTED') page.problems.push(`request failed: ${r.url()} ${why}`);
      });
      return page;
    },
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
