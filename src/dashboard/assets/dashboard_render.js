// Rendering a dashboard state, a failed request and the log.
define('Render', ({ Base, Requests, Tasks, Keys, Timers, Advice }) => {
const { dash, $, str, plural, isObject, h, setText, setTitle, toast, errorText, net, reachable,
  unpaired, channel, keysOf, hardwareOf, keyUsable, connectionLabel, retrySeconds, hardwareModel,
  thisMachine, trayNote, osLabel, minutesSeconds } = Base;

function render(s) {
  const version = str(s.version);
  setText($('version-text'), 'v' + version);
  document.title = 'ZANTO Sorvane v' + version;

  renderHost(s);
  const keys = keysOf(s);
  const usable = keys.filter(keyUsable).length;
  setText($('key-count'), String(keys.length));
  const label = connectionLabel(s);
  setText($('connection-label'), label);

  renderNetworkSwitch(s);
  renderServer(s);
  Advice.renderAdvice(s);
  Advice.renderPairingGuide(s);
  renderDot(s);
  renderConnectionTest(s);
  renderSwitches(s);
  Keys.renderKeys(s, keys, usable);
  renderApproval(s);
  renderDeskWait(s);
  Tasks.renderTasks(s);

  setText($('preview-label'), label);
  let service = 'HORS LIGNE';
  if (!net(s)) service = 'HORS LIGNE MANUEL';
  else if (s.connected) service = 'EN LIGNE';
  else if (unpaired(s) && reachable(s)) service = 'JOIGNABLE · NON ASSOCIÉ';
  setText($('footer-service'), 'API ZANTO : ' + service);
  const ch = channel(s);
  setText($('footer-channel'), 'Canal commandes : ' + (CHANNEL_TEXTS[ch] || 'OK'));
  setText($('footer-keys'), 'ZANTO KEY : ' + keys.length + ' détectée' + plural(keys.length) + ' · ' + usable + ' valide' + plural(usable));
  setText($('footer-updated'), 'Dernière actualisation : ' + new Date().toLocaleTimeString('fr-FR'));

  const seq = Number(s.inventory_seq);
  if (Number.isFinite(seq) && seq > dash.eventSeq) dash.eventSeq = seq;
}

function renderHost(s) {
  const hw = hardwareOf(s);
  setText($('host-name'), str(s.hostname) || '—');
  setText($('host-system'), osLabel(s));
  setText($('host-arch'), str(hw.arch) || str(s.arch) || '—');
  const model = hardwareModel(s);
  setText($('host-hardware'), model);
  setTitle($('host-hardware'), model);
  const cpu = str(hw.cpu);
  setText($('host-cpu'), cpu || '—');
  setTitle($('host-cpu'), cpu);
  setText($('host-paired'), s.paired ? 'Associé' : 'Non associé');
  const autostartOn = isObject(s.autostart) && s.autostart.enabled === true;
  setText($('host-autostart'), autostartOn ? 'Activé' : 'Désactivé');
  setText($('host-dashboard'), s.dashboard_on_startup ? 'Affiché au démarrage' : 'Masqué au démarrage');
  setText($('app-root'), str(s.app_root) || '—');
  setText($('tray-text'), trayNote(s));
}

function renderNetworkSwitch(s) {
  const sw = $('network-switch');
  const on = net(s);
  sw.classList.toggle('on', on);
  sw.classList.toggle('off-warn', !on);
  sw.setAttribute('aria-checked', on ? 'true' : 'false');
  setText(sw.querySelector('.switch-text'), on ? 'En ligne' : 'Hors ligne');
  sw.title = on
    ? 'Choisissez la durée puis cliquez pour passer temporairement Hors ligne'
    : 'Cliquer pour repasser En ligne immédiatement';
  $('offline-minutes').disabled = !on;
  const remaining = Number(s.network_remaining_seconds);
  setText($('network-remaining'), !on && remaining > 0 ? minutesSeconds(remaining) + ' restantes' : '');
  Timers.startNetworkCountdown(s);
}

function renderServer(s) {
  const server = str(s.server);
  let line = server;
  if (unpaired(s) && reachable(s)) line += ' · Serveur joignable · association requise';
  else if (!s.connected && str(s.last_error)) line += ' · ' + str(s.last_error);
  setText($('server-line'), line);
  setTitle($('server-line'), line);
  setText($('side-server'), server || 'Serveur non configuré');
  setText($('side-config-path'), str(s.server_config_path) || '—');
}

function setDot(kind) {
  $('status-dot').className = 'dot dot-' + kind;
}

function renderDot(s) {
  if (!net(s)) setDot('warn');
  else if (s.connected) setDot('ok');
  else if (unpaired(s) && reachable(s)) setDot('warn');
  else if (s.paired) setDot('warn');
  else setDot('error');
}

function setConnectionTest(style, text, title) {
  const b = $('connection-test');
  b.classList.remove('online', 'degraded', 'offline');
  b.classList.add(style);
  setText(b.querySelector('.conn-text'), text);
  b.title = title;
}

function renderConnectionTest(s) {
  if (s.connected) {
    if (channel(s) === 'degraded') {
      setConnectionTest('degraded', 'Canal instable — Tester', 'Tester maintenant la connexion au Centre ZANTO');
    } else {
      setConnectionTest('online', 'Connecté à ZANTO', 'Tester maintenant la connexion au Centre ZANTO');
    }
  } else if (unpaired(s) && reachable(s)) {
    setConnectionTest('degraded', 'Associer ce poste',
      'Ouvrir le Centre ZANTO pour télécharger le package personnalisé et associer ce poste');
  } else {
    setConnectionTest('offline', 'Hors ligne — Réessayer', 'Réessayer la connexion au Centre ZANTO');
  }
}

function renderSwitch(sw, on, text, title) {
  sw.classList.toggle('on', on);
  sw.setAttribute('aria-checked', on ? 'true' : 'false');
  setText(sw.querySelector('.switch-text'), text);
  setTitle(sw, title);
}

function renderSwitches(s) {
  const autostartOn = isObject(s.autostart) && s.autostart.enabled === true;
  renderSwitch($('autostart-switch'), autostartOn, (autostartOn ? 'Désactiver' : 'Activer') + ' au démarrage', '');
  const onStartup = !!s.dashboard_on_startup;
  renderSwitch($('dashboard-switch'), onStartup,
    onStartup ? 'Dashboard affiché au démarrage' : 'Dashboard masqué au démarrage',
    onStartup ? 'Cliquer pour garder Sorvane en arrière-plan au démarrage'
      : 'Cliquer pour afficher automatiquement le Dashboard au démarrage');
}

function renderApproval(s) {
  const p = isObject(s.pending_approval) ? s.pending_approval : {};
  const remaining = Number(p.remaining_seconds);
  const shown = p.active === true && (p.stage === 'code' || p.stage === 'confirm') && remaining > 0;
  $('approval-strip').hidden = !shown;
  if (shown) {
    const device = str(p.request_device) || 'Un appareil mobile';
    const text = p.stage === 'confirm'
      ? device + ' · code validé ✓ · confirmez Autoriser ou Refuser.'
      : device + ' · ' + (str(p.request_browser) || 'Navigateur') + ' · ' + (str(p.key_uid) || '—') + ' · saisissez le code à 6 chiffres.';
    setText($('approval-text'), text);
  }
  Timers.startApprovalCountdown(p);
}

const CHANNEL_TEXTS = { manual_offline: 'SUSPENDU', degraded: 'PERTURBÉ', desk_wait: 'EN ATTENTE DU POSTE' };

const DESK_COMMANDS = {
  sign: 'Signature de connexion',
  mobile_sign: 'Approbation mobile',
  portable_prepare: 'Préparation de ZANTO KEY',
  portable_finalize: 'Création de ZANTO KEY',
  format: 'Effacement de support',
};

// What waits at the desk, where the command says it.
const DESK_WINDOWS = {
  portable_prepare: 'une fenêtre PIN est ouverte sur ',
  format: 'une fenêtre de confirmation d’effacement est ouverte sur ',
};

// A server command whose dialog waits at the desk holds the server channel:
// the page says which one and since when, unless the approval strip already
// tells of it.
function renderDeskWait(s) {
  const d = isObject(s.desk_wait) ? s.desk_wait : {};
  const shown = d.active === true && $('approval-strip').hidden;
  $('desk-strip').hidden = !shown;
  if (!shown) return;
  const type = str(d.command_type);
  const since = new Date(str(d.since));
  const at = Number.isNaN(since.getTime()) ? '—' : since.toLocaleTimeString('fr-FR');
  setText($('desk-text'), (DESK_COMMANDS[type] || type || 'Commande') + ' (n° ' + str(d.command_id) + ')' +
    ' · ' + (DESK_WINDOWS[type] || 'réponse attendue sur ') + thisMachine(s) + ' depuis ' + at +
    ' · échanges avec le Centre ZANTO suspendus d’ici là.');
}

// ---------------------------------------------------------------- log view

function logLine(text) {
  const line = document.createElement('div');
  if (/error|erreur|refus/i.test(text)) line.className = 'l-err';
  else if (/warning|warn|attente/i.test(text)) line.className = 'l-warn';
  let rest = text;
  const ts = /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}/.exec(rest);
  if (ts) {
    line.append(h('span', { class: 'l-ts', text: ts[0] }));
    rest = rest.slice(ts[0].length);
  }
  const parts = rest.split('[ZANTO SORVANE]');
  parts.forEach((part, i) => {
    if (i > 0) line.append(h('span', { class: 'l-tag', text: '[ZANTO SORVANE]' }));
    if (part) line.append(part);
  });
  return line;
}

// The ring moves by dropping its oldest lines and adding new ones: only the
// difference is applied to the box.
function renderLogs(lines) {
  const box = $('log-box');
  const atBottom = box.scrollHeight - box.scrollTop - box.clientHeight <= 50;
  if (lines.length === 0) {
    if (dash.renderedLines === null || dash.renderedLines.length !== 0) {
      box.replaceChildren(h('div', { class: 'log-empty', text: 'Aucun événement.' }));
      dash.renderedLines = [];
    }
    return;
  }
  const old = dash.renderedLines || [];
  let dropped = -1;
  if (old.length > 0) {
    for (let d = old.indexOf(lines[0]); d !== -1; d = old.indexOf(lines[0], d + 1)) {
      let same = true;
      for (let i = d; i < old.length && i - d < lines.length; i++) {
        if (old[i] !== lines[i - d]) {
          same = false;
          break;
        }
      }
      if (same && old.length - d <= lines.length) {
        dropped = d;
        break;
      }
    }
  }
  if (dropped === -1) {
    const fragment = document.createDocumentFragment();
    for (const l of lines) fragment.append(logLine(l));
    box.replaceChildren(fragment);
  } else {
    for (let i = 0; i < dropped; i++) box.firstChild.remove();
    const fragment = document.createDocumentFragment();
    for (let i = old.length - dropped; i < lines.length; i++) fragment.append(logLine(lines[i]));
    box.append(fragment);
  }
  dash.renderedLines = lines.slice();
  if (atBottom) box.scrollTop = box.scrollHeight;
}

// The agent answered, with an error.
function renderLocalError(err) {
  setText($('connection-label'), 'Erreur locale');
  setDot('error');
  setConnectionTest('offline', 'Erreur locale — Réessayer', 'Réessayer la connexion au Centre ZANTO');
  setText($('footer-watch'), 'Mode dégradé : erreur locale');
  toast(errorText(err));
  clearTimeout(dash.degradedTimer);
  dash.degradedTimer = null;
  const retry = retrySeconds(dash.currentState);
  if (retry > 0 && !dash.stopped) {
    dash.degradedTimer = setTimeout(() => {
      dash.degradedTimer = null;
      if (!document.hidden && !dash.stopped) Requests.refreshAll();
    }, retry * 1000);
  }
}

return { render, setDot, setConnectionTest, renderLogs, renderLocalError };
});
