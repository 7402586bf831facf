// Outside texts at the desk of the native Linux flavour, on the real zenity
// under Xvfb: what zenity hands GTK for each label and button (recorded by a
// small library preloaded into zenity alone) is the text the desk user must
// see. Zenity reads backslash escapes in an entry's text and takes "_" in a
// label or a button as a keyboard shortcut; a server's request, an owner
// name, a downloaded file's folder name and a host written with an
// underscore or a look-alike letter must come through as they are, with
// line feeds and bidirectional controls as blanks.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Agent, until, buildDir } from './lib/agent.mjs';
import { DevServer } from './lib/devserver.mjs';
import { LinuxDesk, LinuxHome, linuxDeskUnavailable, linuxAgentBinary } from './lib/linux_desk.mjs';
import * as texts from './lib/desk_texts.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const binary = linuxAgentBinary(buildDir);
const unavailable = linuxDeskUnavailable() || (existsSync(binary) ? null : `${binary} not built`);
// As GTK reads a label or a button that takes shortcuts.
const mnemonic = (text) => text.replace(/_/g, '__');

describe('outside texts in the zenity dialogs of the native Linux flavour', { skip: unavailable ?? false }, () => {
  let desk;
  let server;
  let home;
  let agent;
  let stick;
  let labelLog;

  // The texts zenity gave GTK since `from` (a byte offset of the record).
  function gtkTexts(from) {
    const all = existsSync(labelLog) ? readFileSync(labelLog) : Buffer.alloc(0);
    return all.subarray(from).toString('utf8').split('\0').filter(Boolean).map((r) => {
      const tab = r.indexOf('\t');
      return { fn: r.slice(0, tab), text: r.slice(tab + 1) };
    });
  }
  const logSize = () => (existsSync(labelLog) ? readFileSync(labelLog).length : 0);

  before(async () => {
    desk = await LinuxDesk.start({ keyring: true, notifications: true, display: true });
    server = await DevServer.start();
    // zenity itself, with the recorder preloaded; the agent finds it on PATH.
    const bin = join(desk.dir, 'zenity-bin');
    labelLog = join(desk.dir, 'gtk-labels');
    mkdirSync(bin);
    const recorder = join(desk.dir, 'gtk_label_recorder.so');
    const cc = spawnSync('cc', ['-shared', '-fPIC', '-o', recorder, join(here, 'lib', 'gtk_label_recorder.c'), '-ldl'], { encoding: 'utf8' });
    assert.equal(cc.status, 0, cc.stderr);
    writeFileSync(join(bin, 'zenity'), `#!/bin/sh\nGTK_LABEL_LOG='${labelLog}' LD_PRELOAD='${recorder}' exec /usr/bin/zenity "$@"\n`);
    chmodSync(join(bin, 'zenity'), 0o755);
    home = new (class extends LinuxHome {
      get env() {
        return { ...super.env, PATH: `${bin}:${process.env.PATH}` };
      }
    })(desk);
    stick = await desk.makeStick({ label: 'NEWKEY' });
    await server.writeBootstrapFile(join(home.home, 'Downloads'));
    agent = await new Agent(home, ['-background'], { binary }).start();
    await agent.waitForLog(/^AUTO PAIRING OK /, 20000);
  });
  after(async () => {
    await agent?.stop();
    await server?.stop();
    home?.cleanup();
    await desk?.stop();
  });

  test('a folder named with line feeds, a host with an underscore, a look-alike host: the server-change dialog', async (t) => {
    await agent.stop();
    // The next test needs the agent running, whatever happens here.
    t.after(async () => {
      agent = await new Agent(home, ['-background'], { binary }).start();
    });
    const cases = [
      { name: 'folder name and underscore', folder: texts.hostile.folder, shownFolder: texts.shown.folder, serverURL: 'https://zan_to.veltra.example', proposed: 'https://zan_to.veltra.example' },
      { name: 'look-alike host', folder: 'lookalike', shownFolder: 'lookalike', serverURL: texts.lookAlike, proposed: texts.lookAlikeASCII },
    ];
    for (const c of cases) {
      await server.writeBootstrapFile(join(home.home, 'Downloads', c.folder), { server_url: c.serverURL });
      const from = logSize();
      agent = await new Agent(home, ['-background'], { binary }).start();
      let args;
      try {
        // Escape: the cancel button, which keeps the current server.
        args = await desk.answerDialog({ key: 'Escape' });
        await agent.waitForLog(/^AUTO PAIR BOOTSTRAP SET ASIDE /, 15000);
      } finally {
        await agent.stop();
      }
      assert.equal(args[0], '--question', c.name);
      const file = join(home.home, 'Downloads', c.shownFolder, 'zanto-pair.json');
      const gtk = gtkTexts(from);
      assert.deepEqual(gtk.filter((g) => g.fn === 'gtk_label_set_text').map((g) => g.text), [texts.serverSwitchText(server.origin, c.proposed, file)], c.name);
      // Zenity's own "_Yes" and "_No" come first, then the agent's.
      const buttons = gtk.filter((g) => /^(gtk_button_set_label|gtk_dialog_add_button)$/.test(g.fn) && !/^_(Yes|No)$/.test(g.text)).map((g) => g.text).sort();
      assert.deepEqual(buttons, [mnemonic(`Conserver ${server.origin}`), mnemonic(`Conserver ${server.origin}`), mnemonic(`Utiliser ${c.proposed}`)].sort(), c.name);
    }
  });

  test('a server request and an owner name in the code, approval and PIN dialogs, and the notice', async () => {
    const cases = [
      {
        name: 'mobile code, then the approval refused',
        type: 'mobile_sign',
        payload: { ...texts.mobileRequest, message: 'linux challenge' },
        mobile: { code: '135790' },
        answers: [{ text: '135790' }, { key: 'Escape' }],
        labels: [['gtk_label_set_text_with_mnemonic', mnemonic(texts.codeText(1))], ['gtk_label_set_text', texts.confirmText]],
        error: 'connexion mobile refusee sur le poste ZANTO Sorvane',
      },
      {
        name: 'owner of a new key',
        type: 'portable_prepare',
        payload: { disk_id: stick.device, mount_hint: '', owner: texts.hostile.owner },
        answers: [{ key: 'Escape' }],
        labels: [['gtk_label_set_text_with_mnemonic', mnemonic(texts.newPinText('ce poste'))]],
        error: 'creation PIN annulee',
      },
    ];
    for (const c of cases) {
      const from = logSize();
      const noticed = desk.notifications().length;
      const id = await server.queueCommand(c.type, c.payload, c.mobile ? { mobile: c.mobile } : {});
      for (const a of c.answers) await desk.answerDialog(a);
      const r = await server.waitForResult(id, 60000);
      assert.deepEqual([r.success, r.error], [false, c.error], c.name);
      const labels = gtkTexts(from).filter((g) => g.fn.startsWith('gtk_label_set_') && g.text.length > 40).map((g) => [g.fn, g.text]);
      assert.deepEqual(labels, c.labels, c.name);
      if (c.type === 'mobile_sign') {
        const notice = await until('the approval notice', () =>
          desk.notifications().slice(noticed).find((n) => n.title === 'Approbation ZANTO requise'));
        assert.equal(notice.body, texts.approvalNotice, c.name);
      }
    }
  });
});
