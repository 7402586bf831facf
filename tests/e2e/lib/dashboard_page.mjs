// The real agent serving the dashboard page and Chromium showing it, shared
// by the page's test files: one agent and one browser per file.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { MacHome, Agent, until, BASE } from './agent.mjs';
import { launchBrowser } from './browser.mjs';
import { readGUIToken } from './dashboard.mjs';

export const text = (page, selector) => page.locator(selector).innerText();

// Registers the file's before/after hooks. The returned object holds home,
// agent (a test may replace it; the last one is stopped), browser and token;
// ready(served) is called once they are set (root hooks of one file may not
// run one after the other).
export function servedDashboard(ready = () => {}) {
  const served = {
    // Opens the dashboard as the user does and waits for the end of its
    // start-up refresh, which starts the events loop.
    async open(api, { hash = '', viewport, on = served.browser } = {}) {
      const page = await on.newPage();
      if (viewport) await page.setViewportSize(viewport);
      await api.attach(page);
      const response = await page.goto(`${BASE}/gui?t=${served.token}${hash}`);
      assert.equal(response.status(), 200);
      await until('the events loop', () => api.requestsTo('/v1/gui-events').length > 0);
      return page;
    },
  };
  before(async () => {
    served.home = new MacHome();
    served.agent = await new Agent(served.home).start();
    served.token = readGUIToken(served.home);
    served.browser = await launchBrowser();
    ready(served);
  });
  after(async () => {
    await served.browser?.close();
    await served.agent?.stop();
    served.home?.cleanup();
  });
  return served;
}
