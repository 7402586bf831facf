// The keys panel in Debian's Chromium against the real agent on a simulated
// Mac: the list view with twelve keys at 1440×900 and the choice kept across
// reloads, owner names whole at 1920×1080, sticks that hold no key the scan
// accepts named with the reason, and the page in a dark desktop.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { MacHome, Agent, until as waitUntil, BASE } from './lib/agent.mjs';
import { launchBrowser } from './lib/browser.mjs';
import { dashboardClient, readGUIToken } from './lib/dashboard.mjs';
import { makeKeyDocument } from './lib/webkey.mjs';

const OWNERS = [
  'Alice-Martin', 'Bruno-Petit', 'Anne-Sophie-de-Montmorency-Laval-Beauharnais', 'Chen-Wei', 'Dana', 'Eva-Lindqvist',
  'Farid-Benali', 'Gaia', 'Hugo-Bernard', 'Ines-Carvalho', 'Jules', 'Karin-Oberholzer-Schmid',
];
const uidOf = (i) => `ZANTO-K-7070${String(10 + i)}`;
const ownerOf = (i) => OWNERS[i].replaceAll('-', ' ');

let home;
let agent;
let browser;
const until = (what, check, timeoutMs = 20000) => waitUntil(what, check, timeoutMs);
const text = async (page, selector) => (await page.locator(selector).innerText()).trim();
const { gui } = dashboardClient(() => readGUIToken(home));
const volume = (name) => join(home.home, '.macsim', 'Volumes', name);

before(async () => {
  home = new MacHome();
  home.networkOffline();
  home.macsim('plug', '--volume', 'KEYS', '--name', 'SanDisk Cruzer');
  for (let i = 0; i < OWNERS.length; i++) {
    const key = await makeKeyDocument({ uid: uidOf(i), pin: 'pin', iterations: 200000 });
    writeFileSync(join(volume('KEYS'), `${OWNERS[i]}-${uidOf(i)}.zanto`), key.text, { mode: 0o600 });
  }
  agent = await new Agent(home, ['-background']).start();
  browser = await launchBrowser({ viewport: { width: 1440, height: 900 } });
});

after(async () => {
  await browser?.close();
  await agent?.stop();
  home?.cleanup();
});

async function openPage(t, viewport) {
  const page = await browser.newPage();
  t.after(() => page.close());
  if (viewport) await page.setViewportSize(viewport);
  await page.goto(`${BASE}/gui?t=${readGUIToken(home)}`);
  await until('the keys', async () => (await text(page, '#keys-hint')).startsWith('12 clés détectées'));
  return page;
}

// The keys whose rows lie wholly in the list's visible box, unscrolled.
const rowsInView = (page) => page.evaluate(() => {
  const list = document.getElementById('key-list');
  const box = list.getBoundingClientRect();
  return [...list.querySelectorAll('.key-row')].filter((row) => {
    const r = row.getBoundingClientRect();
    return list.scrollTop === 0 && r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5;
  }).length;
});

test('the list view: twelve keys in view at 1440×900, one line each with state and action; the choice kept', async (t) => {
  const page = await openPage(t);
  assert.equal(await page.getAttribute('#view-cards', 'aria-pressed'), 'true');
  assert.equal(await page.locator('.key-card').count(), 12);
  await page.click('#view-list');
  await until('the rows', async () => (await page.locator('.key-row').count()) === 12);
  assert.equal(await page.locator('.key-card').count(), 0);
  assert.equal(await rowsInView(page), 12);
  const row = page.locator(`.key-row[aria-label="${ownerOf(0)} · ${uidOf(0)}"]`);
  assert.equal(await text(row, '.row-owner'), ownerOf(0));
  assert.equal(await text(row, '.row-uid'), uidOf(0));
  assert.equal(await text(row, '.badge'), 'VERROUILLÉE');
  assert.equal(await row.getByRole('button', { name: 'Saisir le PIN' }).count(), 1);
  // A short name takes one line: the row is no taller than its button.
  const heights = await row.evaluate((el) => [el.getBoundingClientRect().height,
    el.querySelector('button').getBoundingClientRect().height]);
  assert.ok(heights[0] <= heights[1] + 12, `row ${heights[0]} px, button ${heights[1]} px`);

  await page.reload();
  await until('the rows again', async () => (await page.locator('.key-row').count()) === 12);
  assert.equal(await page.getAttribute('#view-list', 'aria-pressed'), 'true');
  await page.click('#view-cards');
  await page.reload();
  await until('the cards again', async () => (await page.locator('.key-card').count()) === 12);
  assert.equal(await page.getAttribute('#view-cards', 'aria-pressed'), 'true');
  assert.deepEqual(page.problems, []);
});

test('owner names whole at 1920×1080, in the list and on the cards', async (t) => {
  const page = await openPage(t, { width: 1920, height: 1080 });
  // Text cut by its box, or by a box around it up to the key's own. Cards
  // out of view are laid out once scrolled to: each is measured in view.
  const cutIn = (key, selector) => key.evaluate((k, sel) => [...k.querySelectorAll(sel)].filter((el) => {
    for (let e = el; e && e !== k; e = e.parentElement) {
      const style = getComputedStyle(e);
      const clips = style.overflowX !== 'visible' || style.textOverflow === 'ellipsis';
      if (clips && (e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1)) return true;
    }
    return el.getBoundingClientRect().width === 0;
  }).map((el) => el.textContent), selector);
  const cutNames = async (keySelector, selector) => {
    const cut = [];
    for (const key of await page.locator(keySelector).all()) {
      await key.scrollIntoViewIfNeeded();
      cut.push(...(await cutIn(key, selector)));
    }
    return cut;
  };
  const names = (selector) => page.locator(selector).allTextContents();
  const expected = OWNERS.map((_, i) => ownerOf(i)).sort();
  await page.click('#view-cards');
  await until('the cards', async () => (await page.locator('.key-card').count()) === 12);

  assert.deepEqual((await names('.key-card h3')).sort(), expected);
  assert.deepEqual(await cutNames('.key-card', 'h3, .cell.owner .val'), []);
  await page.click('#view-list');
  await until('the rows', async () => (await page.locator('.key-row').count()) === 12);
  assert.deepEqual((await names('.row-owner')).sort(), expected);
  assert.deepEqual(await cutNames('.key-row', '.row-owner'), []);
  await page.click('#view-cards');
  assert.deepEqual(page.problems, []);
});

test('sticks without an accepted key file: listed with the reason, in both views', async (t) => {
  const disks = ['ACCENTS', 'BROKEN', 'VACANCES'].map((name) => home.macsim('plug', '--volume', name).trim());
  t.after(() => {
    for (const disk of disks) home.macsim('unplug', disk);
  });
  const key = await makeKeyDocument({ uid: 'ZANTO-K-707099', pin: 'pin', iterations: 200000 });
  writeFileSync(join(volume('ACCENTS'), 'Élodie-Durand-ZANTO-K-707099.zanto'), key.text);
  writeFileSync(join(volume('BROKEN'), 'Anna-ZANTO-K-707098.zanto'), '{"format":"ZANTO-ZTKEY"' + ' '.repeat(200));
  writeFileSync(join(volume('VACANCES'), 'vacances.jpg'), 'jpeg');

  const page = await openPage(t);
  const rows = async () => page.locator('.medium-row').evaluateAll((els) => els.map((el) => ({
    name: el.querySelector('.medium-name').textContent,
    reason: el.dataset.reason,
    text: el.querySelector('.medium-reason').textContent,
    files: el.querySelector('.medium-files')?.textContent ?? '',
  })).sort((a, b) => a.name.localeCompare(b.name)));
  const expected = [
    { name: 'ACCENTS', reason: 'name_not_accepted', files: 'Élodie-Durand-ZANTO-K-707099.zanto',
      text: 'nom de fichier refusé : lettres sans accent, chiffres, « . », « _ » ou « - », puis « -ZANTO-K- », six chiffres et « .zanto »' },
    { name: 'BROKEN', reason: 'unreadable', files: 'Anna-ZANTO-K-707098.zanto', text: 'fichier de clé illisible ou abîmé' },
    { name: 'VACANCES', reason: 'no_key_file', files: '',
      text: 'aucun fichier de clé ZANTO (.zanto) à la racine ni dans le dossier .zanto' },
  ];
  await until('the sticks', async () => (await page.locator('.medium-row').count()) === 3);
  assert.deepEqual(await rows(), expected);
  await page.click('#view-list');
  await until('the rows', async () => (await page.locator('.key-row').count()) === 12);
  assert.deepEqual(await rows(), expected);
  assert.equal(await rowsInView(page), 12, 'the sticks come after the keys');
  await page.click('#view-cards');

  const state = (await gui('/v1/gui-state')).json;
  const accents = state.media_without_keys.find((m) => m.mount.endsWith('/ACCENTS'));
  assert.deepEqual(Object.keys(accents).sort(), ['drive', 'files', 'mount', 'reason']);
  assert.match(accents.drive, /^\/dev\/disk\d+$/);
  assert.equal(state.keys.length, 12, 'the refused key is not offered');
  assert.deepEqual(page.problems, []);
});

test('a dark desktop gets a dark page, every text readable; a light one the light page', async (t) => {
  const page = await openPage(t);
  await page.click('#view-list');
  const look = () => page.evaluate(() => {
    const rgb = (c) => (c.match(/[\d.]+/g) || []).slice(0, 4).map(Number);
    const lum = ([r, g, b]) => {
      const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    // The colour behind an element: the first ancestor with an opaque background.
    const behind = (el) => {
      for (let e = el; e; e = e.parentElement) {
        const c = rgb(getComputedStyle(e).backgroundColor);
        if (c.length === 3 || c[3] === 1) return c.slice(0, 3);
      }
      return [255, 255, 255];
    };
    const contrast = (el) => {
      const a = lum(rgb(getComputedStyle(el).color));
      const b = lum(behind(el));
      return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
    };
    const pick = ['.row-owner', '.row-uid', '#keys-hint', '#keys-title', '.pairs dt', '.pairs dd', '#footer-service',
      '#manual-add-button', '#view-cards', '.log-panel h2', '.card p'];
    return {
      page: lum(behind(document.body)),
      panels: ['.toolbar', '.keys-panel', '.key-row', '.card'].map((s) => lum(behind(document.querySelector(s)))),
      weak: pick.map((s) => [s, Math.round(contrast(document.querySelector(s)) * 10) / 10]).filter(([, c]) => c < 4.5),
    };
  });
  const light = await look();
  assert.ok(light.page > 0.7, `light page ${light.page}`);
  await page.emulateMedia({ colorScheme: 'dark' });
  const dark = await look();
  assert.ok(dark.page < 0.05, `dark page ${dark.page}`);
  for (const l of dark.panels) assert.ok(l < 0.05, `a light panel in the dark page: ${dark.panels}`);
  assert.deepEqual(dark.weak, []);
  assert.deepEqual(light.weak, []);
  await page.click('#view-cards');
  assert.deepEqual(page.problems, []);
});
