// The toolbar, the log buttons and quitting; start() wires every control.
define('Toolbar', ({ Base, Requests, Keys, Timers, Dialogs }) => {
const { dash, $, str, isObject, h, setText, toast, errorText, busy, net, reachable, thisMachine } = Base;

function onRefresh() {
  return busy($('refresh-button'), 'Actualisation…', () => Requests.refreshAll({ toast: true }));
}

function onManualAdd() {
  return busy($('manual-add-button'), 'Sélection…', async () => {
    try {
      const r = await Requests.post('/v1/gui-manual-add', '{}');
      toast('ZANTO KEY ajoutée : ' + str(r.path));
      await Requests.refreshAll();
    } catch (err) {
      if (!/annul/i.test(errorText(err))) toast(errorText(err));
    }
  });
}

function onAutostart() {
  return busy($('autostart-switch'), null, async () => {
    try {
      const s = await Requests.call('/v1/gui-state');
      const enabled = !(isObject(s.autostart) && s.autostart.enabled === true);
      const r = await Requests.post('/v1/gui-autostart', { enabled });
      toast('Démarrage automatique ' + (r.enabled ? 'activé' : 'désactivé'));
      await Requests.refreshAll();
    } catch (err) {
      toast(errorText(err));
    }
  });
}

function onDashboardStartup() {
  return busy($('dashboard-switch'), null, async () => {
    try {
      const s = await Requests.call('/v1/gui-state');
      const r = await Requests.post('/v1/gui-dashboard-startup', { enabled: !s.dashboard_on_startup });
      toast(str(r.message) || 'Dashboard au démarrage ' + (r.enabled ? 'activé' : 'désactivé'));
      await Requests.refreshAll();
    } catch (err) {
      toast(errorText(err));
    }
  });
}

function onNetworkSwitch() {
  const wanted = !net(dash.currentState || {});
  const field = $('offline-minutes');
  const raw = field.value.trim();
  const minutes = raw === '' ? 15 : Number(raw);
  if (!wanted && !(Number.isFinite(minutes) && minutes >= 1 && minutes <= 1440)) {
    toast('Choisissez une durée Hors ligne entre 1 et 1440 minutes');
    field.focus();
    return Promise.resolve();
  }
  return busy($('network-switch'), null, async () => {
    try {
      const r = await Requests.post('/v1/gui-network-mode', {
        enabled: wanted,
        duration_minutes: Number.isFinite(minutes) ? Math.round(minutes) : 15,
      });
      toast(str(r.message) || 'Mode réseau mis à jour');
      await Requests.refreshAll();
    } catch (err) {
      toast(errorText(err));
    }
  });
}

function onConnectionTest() {
  const s = dash.currentState;
  const server = str(s && s.server).trim().replace(/\/+$/, '');
  if (s && net(s) && !s.paired && reachable(s) && server) {
    toast('Poste non associé : ouvrez ZANTO puis téléchargez le package personnalisé Sorvane pour ' + thisMachine(s) + '.');
    // Only a web origin is opened; the agent's configured server is one.
    if (/^https?:\/\//i.test(server)) window.open(server + '/login.php', '_blank', 'noopener');
    return Promise.resolve();
  }
  const button = $('connection-test');
  const text = button.querySelector('.conn-text');
  const before = text.textContent;
  return busy(button, null, async () => {
    setText(text, 'Test de connexion…');
    // Even deep in an outage the agent tries the server again at once; the
    // change events tell the page how it went.
    await Requests.post('/v1/gui-server-retry', {}).catch(() => {});
    await Requests.refreshAll({ toast: true });
    if (text.textContent === 'Test de connexion…') text.textContent = before;
  });
}

function exportLogs() {
  const text = dash.lastLines.join('\r\n') + '\r\n';
  const url = URL.createObjectURL(new Blob([text], { type: 'text/plain;charset=utf-8' }));
  const a = h('a', { href: url, download: 'ZANTO-Sorvane.log' });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

async function onQuit() {
  const button = $('quit-button');
  const before = Array.from(button.childNodes);
  button.textContent = 'Fermeture…';
  button.disabled = true;
  clearTimeout(dash.degradedTimer);
  dash.degradedTimer = null;
  Timers.stopEventsLoop();
  try {
    await Requests.post('/v1/gui-quit', '{}');
  } catch (err) {
    button.replaceChildren(...before);
    button.disabled = false;
    toast(errorText(err));
    return;
  }
  dash.stopped = true;
  clearInterval(dash.networkCountdownTimer);
  clearInterval(dash.approvalCountdownTimer);
  clearTimeout(dash.toastTimer);
  document.body.replaceChildren(h('div', { class: 'stopped', role: 'status', text: 'ZANTO Sorvane est arrêté.' }));
  setTimeout(() => window.close(), 120);
}

// ---------------------------------------------------------------- start

function start() {
  $('refresh-button').addEventListener('click', onRefresh);
  $('manual-add-button').addEventListener('click', onManualAdd);
  $('autostart-switch').addEventListener('click', onAutostart);
  $('dashboard-switch').addEventListener('click', onDashboardStartup);
  $('network-switch').addEventListener('click', onNetworkSwitch);
  $('connection-test').addEventListener('click', onConnectionTest);
  $('quit-button').addEventListener('click', onQuit);
  $('config-button').addEventListener('click', Dialogs.openConfig);
  $('gear-button').addEventListener('click', Dialogs.openConfig);
  $('approvals-button').addEventListener('click', Dialogs.openApprovals);
  $('credits-button').addEventListener('click', Dialogs.openAbout);
  $('log-refresh').addEventListener('click', Requests.logs);
  $('log-export').addEventListener('click', exportLogs);
  $('config-save').addEventListener('click', Dialogs.saveConfig);
  $('canonical-adopt').addEventListener('click', Dialogs.adoptCanonical);
  $('binding-apply').addEventListener('click', Dialogs.applyBindings);
  $('approvals-refresh').addEventListener('click', Dialogs.loadApprovals);
  $('purge-button').addEventListener('click', Dialogs.purgeApprovals);
  $('view-cards').addEventListener('click', () => Keys.chooseKeysView('cards'));
  $('view-list').addEventListener('click', () => Keys.chooseKeysView('list'));
  for (const id of ['config-dialog', 'approvals-dialog', 'about-dialog']) Dialogs.wireDialog($(id));
  $('approvals-dialog').addEventListener('close', () => {
    $('purge-confirm').value = '';
    $('purge-master').value = '';
  });
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden && !dash.stopped) Requests.refreshAll();
  });
  Keys.showKeysView();
  Timers.runStartupRefresh();
}

start();
});
