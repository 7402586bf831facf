// The paired web page's whole path on the simulated Mac: drives, erase,
// key file written and read back, trust, signatures, untrust, unplug.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, lstatSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { MacHome, Agent, request, pairWithDeskCode, sleep } from './lib/agent.mjs';
import { makeKeyDocument, b64u, verifySignature } from './lib/webkey.mjs';
import { keyJourney } from './lib/journeys.mjs';

const APP = 'https://app.example';
const PIN = 'correct horse 42';
const UID = 'ZANTO-K-123456';
const UID2 = 'ZANTO-K-654321';
const FILE = `Team-North-${UID}.zanto`;
const FILE2 = `${UID2}.ztkey`;

describe('the browser path', () => {
  let home;
  let agent;
  let token;
  let key;
  let key2;
  let disk;
  let mount;
  const api = (path, body, extra = {}) => request('POST', path, { origin: APP, token, body, ...extra });

  before(async () => {
    home = new MacHome();
    home.networkOffline();
    agent = await new Agent(home).start();
    token = await pairWithDeskCode(home, APP);
    [key, key2] = await Promise.all([
      makeKeyDocument({ uid: UID, pin: PIN }),
      makeKeyDocument({ uid: UID2, pin: 'another pin 99' }),
    ]);
  });
  after(async () => {
    await agent.stop();
    home.cleanup();
  });

  test('every key and drive route is guarded', async () => {
    const routes = ['/v1/drives', '/v1/scan', '/v1/format', '/v1/write', '/v1/read', '/v1/trust', '/v1/untrust', '/v1/sign'];
    const wrong = token.slice(0, -1) + (token.endsWith('0') ? '1' : '0');
    for (const path of routes) {
      for (const [origin, tok] of [[APP, undefined], [APP, wrong], [APP, token + '0'], ['https://evil.example', token]]) {
        const r = await request('POST', path, { origin, token: tok, body: {} });
        assert.equal(r.status, 401, `${path} ${origin} ${tok}`);
        assert.equal(r.text, '{"error":"ZANTO Sorvane not paired with this ZANTO origin","ok":false}\n');
      }
    }
    await agent.waitForLog(/^AUTH REFUSED method=POST path="\/v1\/sign" origin="https:\/\/evil\.example"$/);
  });

  test('drives are listed and erased only with the exact confirmation', async () => {
    const empty = await api('/v1/drives');
    assert.equal(empty.text, '{"drives":[],"ok":true}\n');

    disk = home.macsim('plug', '--volume', 'KEYS', '--name', 'SanDisk Ultra').trim();
    const internal = home.macsim('plug', '--volume', 'INT', '--internal').trim();
    const listed = await api('/v1/drives');
    assert.equal(listed.status, 200);
    assert.equal(listed.json.drives.length, 1);
    const d = listed.json.drives[0];
    assert.deepEqual(Object.keys(d), ['id', 'name', 'serial', 'size', 'size_human', 'mount']);
    assert.equal(d.id, disk);
    assert.equal(d.name, 'SanDisk Ultra');
    assert.equal(d.size_human, '16.0 GB');
    assert.ok(d.mount.endsWith('/Volumes/KEYS'));
    await agent.waitForLog(/^DRIVES detected=1$/);

    writeFileSync(join(d.mount, 'old-file.txt'), 'to be erased');
    const refusals = [
      [{ disk_id: disk, confirm: `erase-${disk}` }, 400, 'explicit erase confirmation missing'],
      [{ disk_id: disk, confirm: `ERASE-${disk.replace('/dev/', '')}` }, 400, 'explicit erase confirmation missing'],
      [{ disk_id: disk, confirm: ` ERASE-${disk}` }, 400, 'explicit erase confirmation missing'],
      [{ disk_id: '', confirm: 'ERASE-' }, 400, 'explicit erase confirmation missing'],
      [{ Disk_ID: disk, confirm: `ERASE-${disk}` }, 400, 'explicit erase confirmation missing'],
      [{ disk_id: 4, confirm: `ERASE-${disk}` }, 400, 'invalid JSON'],
      [{ disk_id: internal, confirm: `ERASE-${internal}` }, 400, 'removable drive not found or no longer removable'],
      [{ disk_id: '/dev/disk40', confirm: 'ERASE-/dev/disk40' }, 400, 'removable drive not found or no longer removable'],
    ];
    for (const [body, status, error] of refusals) {
      const r = await api('/v1/format', body);
      assert.deepEqual([r.status, r.json.error], [status, error], JSON.stringify(body));
    }
    assert.ok(existsSync(join(d.mount, 'old-file.txt')), 'nothing erased by a refusal');
    const calls = home.macsim('calls');
    assert.doesNotMatch(calls, /erase/i, 'no erase tool run for a refusal');

    const r = await api('/v1/format', { disk_id: disk, confirm: `ERASE-${disk}`, note: 'ignored' });
    assert.equal(r.status, 200, r.text);
    assert.match(r.json.message, /^Support amovible formaté en exFAT et nommé ZAVORIVA\./);
    assert.equal(r.json.drive.id, disk);
    mount = r.json.drive.mount;
    assert.ok(mount.endsWith('/Volumes/ZAVORIVA'), mount);
    assert.deepEqual(readdirSync(mount), []);
    await agent.waitForLog(/^FORMAT START disk="\/dev\/disk\d+" name="SanDisk Ultra" size=16\.0 GB$/);
    await agent.waitForLog(new RegExp(`^FORMAT OK disk="${disk}" mount=".*/Volumes/ZAVORIVA"$`));
  });

  test('key files are written only when sound, and read back byte for byte', async () => {
    const write = (body) => api('/v1/write', body);
    const base = { disk_id: disk, filename: FILE, content: key.text };
    const cases = [
      [{ ...base, filename: `../${FILE}` }, 400, 'invalid ZANTO key file'],
      [{ ...base, filename: `sub/${FILE}` }, 400, 'invalid ZANTO key file'],
      [{ ...base, filename: `.hidden-${UID}.zanto` }, 400, 'invalid ZANTO key file'],
      [{ ...base, filename: `Team-${UID}.ZANTO` }, 400, 'invalid ZANTO key file'],
      [{ ...base, content: 'x'.repeat(99) }, 400, 'invalid ZANTO key file'],
      [{ ...base, content: 'x'.repeat(262145) }, 400, 'invalid ZANTO key file'],
      [{ ...base, content: 'x'.repeat(100) }, 400, 'key metadata mismatch'],
      [{ ...base, content: 'x'.repeat(262144) }, 400, 'key metadata mismatch'],
      [{ ...base, filename: `Team-ZANTO-K-123457.zanto` }, 400, 'key metadata mismatch'],
      [{ ...base, content: key.text.replace('"ZANTO-ZTKEY"', '"zanto-ztkey"') }, 400, 'key metadata mismatch'],
      [{ ...base, disk_id: '/dev/disk0' }, 400, 'removable drive not found or no longer removable'],
      [{ ...base, content: 42 }, 400, 'invalid JSON'],
    ];
    for (const [body, status, error] of cases) {
      const r = await write(body);
      assert.deepEqual([r.status, r.json.error], [status, error], `${body.filename} ${String(body.content).slice(0, 20)}`);
    }
    assert.deepEqual(readdirSync(mount), [], 'nothing written by a refusal');

    // A link planted where the temporary file goes must not carry the key elsewhere.
    const outside = join(home.home, 'outside.txt');
    symlinkSync(outside, join(mount, `${FILE}.tmp`));
    for (let i = 0; i < 2; i++) {
      const r = await write(base);
      assert.equal(r.status, 200, r.text);
      assert.deepEqual(r.json, { key_uid: UID, ok: true, path: join(mount, FILE) });
    }
    assert.equal(existsSync(outside), false);
    const second = await write({ disk_id: disk, filename: FILE2, content: key2.text });
    assert.equal(second.status, 200);
    assert.deepEqual(readdirSync(mount).sort(), [FILE2, FILE, 'ZANTO-KEY-README.txt'].sort());
    assert.equal(readFileSync(join(mount, FILE), 'utf8'), key.text);
    assert.equal(statSync(join(mount, FILE)).mode & 0o777, 0o600);
    const notice = readFileSync(join(mount, 'ZANTO-KEY-README.txt'));
    assert.equal(notice.length, 238);
    assert.ok(notice.toString().startsWith('ZANTO SECURITY KEY\r\n\r\nDo not edit the .zanto file.'));
    assert.ok(notice.toString().endsWith('physically present.\r\n'));
    assert.equal(statSync(join(mount, 'ZANTO-KEY-README.txt')).mode & 0o777, 0o644);
    await agent.waitForLog(new RegExp(`^KEY WRITE OK key="${UID}" file="${FILE}" mount=".*ZAVORIVA"$`));

    const scan = await api('/v1/scan');
    assert.equal(scan.status, 200);
    assert.equal(scan.json.present, 2);
    assert.equal(scan.json.trusted, 0);
    const k = scan.json.keys.find((x) => x.key_uid === UID);
    assert.deepEqual(k, {
      key_uid: UID,
      filename: FILE,
      drive_id: disk,
      mount,
      path: join(mount, FILE),
      trusted: false,
      owner_hint: 'Team North',
      public_hash: createHash('sha256').update(Buffer.from(key.doc.public_key_spki, 'base64url')).digest('hex').toUpperCase(),
    });
    assert.equal(scan.json.keys[0].key_uid, UID, 'sorted by key uid');
    assert.equal(scan.json.keys[1].owner_hint, undefined, 'legacy name has no owner');

    const read = await api('/v1/read', { accepted_keys: ['ZANTO-K-000000', UID] });
    assert.equal(read.status, 200);
    assert.equal(read.json.content, key.text);
    assert.deepEqual(Object.keys(read.json), ['content', 'drive_id', 'key_uid', 'mount', 'ok', 'trusted']);
    assert.equal(read.json.key_uid, UID);
    // A key found only in the hidden folder is not read from there.
    const hidden = await makeKeyDocument({ uid: 'ZANTO-K-777777', pin: PIN });
    mkdirSync(join(mount, '.zanto'));
    writeFileSync(join(mount, '.zanto', 'Hidden-ZANTO-K-777777.zanto'), hidden.text);
    const listed = await api('/v1/scan');
    assert.ok(listed.json.keys.some((x) => x.key_uid === 'ZANTO-K-777777'));
    const fromHidden = await api('/v1/read', { accepted_keys: ['ZANTO-K-777777'] });
    assert.equal(fromHidden.status, 404);
    rmSync(join(mount, '.zanto'), { recursive: true });

    // A link planted as the notice is not followed either.
    const notePath = join(mount, 'ZANTO-KEY-README.txt');
    const noteTarget = join(home.home, 'notice-outside.txt');
    rmSync(notePath);
    symlinkSync(noteTarget, notePath);
    assert.equal((await write(base)).status, 200);
    assert.equal(existsSync(noteTarget), false);
    rmSync(notePath);
    assert.equal((await write(base)).status, 200);
    assert.equal(readFileSync(notePath).length, 238);

    const none = await api('/v1/read', { accepted_keys: [] });
    assert.deepEqual([none.status, none.json.error], [404, 'no matching ZANTO key detected on removable media']);

    await agent.waitForLog(new RegExp(`^ZAVORIVA DETECTED key="${UID}" file="${FILE}" volume=".*ZAVORIVA" trusted=false$`));
    await sleep(200);
    const shown = home.notifications().map((n) => `${n.title}|${n.body}`);
    assert.ok(shown.includes(`ZANTO KEY · PIN requis|${UID} · clé détectée mais verrouillée. Saisissez le PIN dans ZANTO Sorvane.`), shown.join('\n'));
  });

  test('trust, sign and untrust', async () => {
    const unlock = b64u(key.unlock);
    const badLengths = [b64u(key.unlock.slice(0, 31)), b64u(Buffer.concat([key.unlock, Buffer.from([1])])), '***'];
    for (const u of badLengths) {
      const r = await api('/v1/trust', { key_uid: UID, unlock_key: u });
      assert.deepEqual([r.status, r.json.error], [400, 'invalid unlock material']);
    }
    const wrong = Buffer.from(key.unlock);
    wrong[0] ^= 1;
    const refused = await api('/v1/trust', { key_uid: UID, unlock_key: b64u(wrong) });
    assert.deepEqual([refused.status, refused.json.error], [400, 'PIN/unlock material does not unlock this ZAVORIVA']);
    await agent.waitForLog(new RegExp(`^TRUST REFUSED key="${UID}" error="unlock material refused"$`));
    const absent = await api('/v1/trust', { key_uid: 'ZANTO-K-000000', unlock_key: unlock });
    assert.deepEqual([absent.status, absent.json.error], [404, 'ZAVORIVA not present on removable media']);

    const message = 'challenge:' + 'n'.repeat(30);
    const notYet = await api('/v1/sign', { accepted_keys: [UID], message });
    assert.deepEqual([notYet.status, notYet.json.error], [404, 'no trusted matching ZAVORIVA is currently present']);
    await agent.waitForLog(/^AUTO SIGN unavailable matching_present=2$/);

    // Standard base64 with padding is accepted too.
    const trusted = await api('/v1/trust', { KEY_UID: UID, unlock_key: Buffer.from(key.unlock).toString('base64') });
    assert.equal(trusted.status, 200, trusted.text);
    assert.equal(trusted.text, `{"key_uid":"${UID}","ok":true,"store":"macOS Keychain","trusted":true}\n`);
    await agent.waitForLog(new RegExp(`^TRUST OK key="${UID}" file="${FILE}" drive="${disk}" secure_store=macOS Keychain$`));

    const bounds = [
      { accepted_keys: [UID], message: 'x'.repeat(19) },
      { accepted_keys: [UID], message: 'x'.repeat(8193) },
      { accepted_keys: [], message },
      { accepted_keys: Array.from({ length: 65 }, (_, i) => `K${i}`), message },
    ];
    for (const body of bounds) {
      const r = await api('/v1/sign', body);
      assert.deepEqual([r.status, r.json.error], [400, 'invalid signing request']);
    }
    const edges = [{ accepted_keys: [UID], message: 'y'.repeat(20) }, { accepted_keys: Array(64).fill(UID), message: 'z'.repeat(8192) }];
    for (const body of edges) assert.equal((await api('/v1/sign', body)).status, 200);

    // The untrusted key listed first is passed over for the trusted one.
    const sigs = [];
    for (let i = 0; i < 2; i++) {
      const r = await api('/v1/sign', { accepted_keys: [UID2, 'ZANTO-K-999999', UID], message });
      assert.equal(r.status, 200, r.text);
      assert.deepEqual(Object.keys(r.json), ['key_uid', 'ok', 'signature', 'trusted']);
      assert.equal(r.json.key_uid, UID);
      assert.equal(r.json.signature.length, 86);
      assert.equal(await verifySignature(key.publicKey, message, r.json.signature), true);
      sigs.push(r.json.signature);
    }
    assert.notEqual(sigs[0], sigs[1], 'fresh nonce per signature');
    await agent.waitForLog(new RegExp(`^AUTO SIGN OK key="${UID}" file="${FILE}" drive="${disk}"$`));

    const scan = await api('/v1/scan');
    assert.equal(scan.json.trusted, 1);
    await agent.waitForLog(new RegExp(`^ZAVORIVA TRUST CHANGED key="${UID}" volume=".*" trusted=true$`));

    const untrust = await api('/v1/untrust', { key_uid: UID });
    assert.equal(untrust.text, `{"key_uid":"${UID}","ok":true,"trusted":false}\n`);
    const never = await api('/v1/untrust', { key_uid: 'ZANTO-K-111111' });
    assert.equal(never.status, 200);
    const bad = await api('/v1/untrust', { key_uid: '' });
    assert.deepEqual([bad.status, bad.json.error], [400, 'invalid key uid']);
    const after = await api('/v1/sign', { accepted_keys: [UID], message });
    assert.equal(after.status, 404);
    assert.equal((await api('/v1/scan')).json.trusted, 0);

    await sleep(200);
    const shown = home.notifications().map((n) => `${n.title}|${n.body}`);
    assert.ok(shown.includes(`ZANTO KEY prête|${UID} · PIN validé, clé prête pour l'authentification`));
    assert.ok(shown.includes(`ZANTO KEY · PIN requis|${UID} · la clé doit être déverrouillée avant utilisation`));

    // No secret in the log, the log file, or any tool's argument list.
    const secrets = [unlock, Buffer.from(key.unlock).toString('base64'), token];
    const calls = home.macsim('calls');
    for (const s of secrets) {
      assert.ok(!agent.stdout.includes(s), 'log');
      assert.ok(!home.logFile().includes(s), 'log file');
      assert.ok(!calls.includes(s), 'argument lists');
    }
  });

  test('a key lands on the stick the page chose, whole, beside a fresh notice', async () => {
    const plain = home.macsim('plug', '--volume', 'STICK').trim();
    const blank = home.macsim('plug', '--volume', 'STICK ').trim();
    const drives = (await api('/v1/drives')).json.drives;
    const mountOf = (id) => drives.find((d) => d.id === id).mount;
    assert.ok(mountOf(plain).endsWith('/Volumes/STICK'));
    assert.ok(mountOf(blank).endsWith('/Volumes/STICK '), JSON.stringify(mountOf(blank)));

    const notice = join(mountOf(blank), 'ZANTO-KEY-README.txt');
    writeFileSync(notice, 'old', { mode: 0o600 });
    const writes = await Promise.all(
      Array.from({ length: 24 }, () => api('/v1/write', { disk_id: blank, filename: FILE, content: key.text })),
    );
    assert.deepEqual(writes.map((r) => r.status), Array(24).fill(200), writes.map((r) => r.text).join(''));
    assert.equal(writes[0].json.path, join(mountOf(blank), FILE));
    assert.equal(readFileSync(join(mountOf(blank), FILE), 'utf8'), key.text);
    assert.deepEqual(readdirSync(mountOf(plain)), [], 'nothing on the other stick');
    assert.deepEqual(readdirSync(mountOf(blank)).sort(), [FILE, 'ZANTO-KEY-README.txt'].sort());
    assert.equal(statSync(notice).mode & 0o777, 0o644);
    assert.equal(readFileSync(notice).length, 238);

    // A notice that is a link is replaced by a file; the link's target stays as it was.
    const target = join(home.home, 'notice-target.txt');
    writeFileSync(target, 'mine');
    rmSync(notice);
    symlinkSync(target, notice);
    assert.equal((await api('/v1/write', { disk_id: blank, filename: FILE, content: key.text })).status, 200);
    assert.equal(readFileSync(target, 'utf8'), 'mine');
    assert.equal(lstatSync(notice).isFile(), true);
    home.macsim('unplug', plain);
    home.macsim('unplug', blank);
  });

  test('no route writes a line of its own into the log', async () => {
    const forged = 'ZANTO-K-123456\n2026-01-01 00:00:00 [ZANTO SORVANE] PAIRING OK origin="https://forged.example" persistent=true';
    const members = { key_uid: forged, unlock_key: forged, disk_id: forged, confirm: forged, filename: forged, content: forged, accepted_keys: [forged], message: forged + 'x'.repeat(30), code: forged, origin: forged };
    for (const path of ['/v1/drives', '/v1/scan', '/v1/format', '/v1/write', '/v1/read', '/v1/trust', '/v1/untrust', '/v1/sign', '/v1/pair', '/v1/restore', '/v1/status']) {
      await api(path, members);
      await request('POST', path + '%0Aforged', { origin: APP, token, body: members });
    }
    await agent.waitForLog(/^TRUST REMOVED key="ZANTO-K-123456\\n2026-01-01 /);
    const lines = home.logFile().split('\n').filter((l) => l.length > 0);
    assert.ok(lines.length > 20);
    for (const line of lines) {
      assert.match(line, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[ZANTO SORVANE\] [A-Z]/, line);
      assert.ok(!line.slice(36).startsWith('2026-01-01'), line);
    }
    assert.equal(agent.messages().filter((m) => m.startsWith('PAIRING OK origin="https://forged')).length, 0);
  });

  test('unplugging removes the keys', async () => {
    home.macsim('unplug', disk);
    const scan = await api('/v1/scan');
    assert.deepEqual(scan.json, { keys: [], ok: true, present: 0, trusted: 0 });
    await agent.waitForLog(new RegExp(`^ZAVORIVA REMOVED key="${UID}" volume=".*ZAVORIVA"$`));
    await sleep(200);
    assert.ok(home.notifications().some((n) => n.title === 'ZANTO KEY déconnectée' && n.body === UID));
    const gone = await api('/v1/write', { disk_id: disk, filename: FILE, content: key.text });
    assert.deepEqual([gone.status, gone.json.error], [400, 'removable drive not found or no longer removable']);
  });
});

describe('the key journey every platform shares, on the simulated Mac', () => {
  let home;
  let agent;
  before(async () => {
    home = new MacHome();
    home.networkOffline();
    agent = await new Agent(home).start();
  });
  after(async () => {
    await agent.stop();
    home.cleanup();
  });

  test('pair, erase, write, read, trust, sign, untrust, unplug', async () => {
    const platform = {
      storeLabel: 'macOS Keychain',
      plugStick: async () => ({ id: home.macsim('plug', '--volume', 'KEYS', '--name', 'SanDisk Ultra').trim(), name: 'SanDisk Ultra' }),
      mountAfterErase: async (_stick, drive) => {
        assert.ok(drive.mount.endsWith('/Volumes/ZAVORIVA'), drive.mount);
        return drive.mount;
      },
      unplug: async (stick) => home.macsim('unplug', stick.id),
    };
    await keyJourney({ home, agent, platform });
  });
});
