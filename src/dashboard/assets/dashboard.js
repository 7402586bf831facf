'use strict';
// The dashboard's script. Everything the agent sends is put into the page as
// text (textContent, attribute values), never parsed as markup.

const T = '__TOKEN__';
let lastLines = [];
let currentState = null;
let degradedTimer = null;
let networkCountdownTimer = null;
let approvalCountdownTimer = null;
let refreshBusy = false;
let startupRefreshRunning = false;
let eventSeq = 0;
let eventWatchActive = false;
const renderedBindingModes = new Map();

let stateRequest = null;    // the state request under way, shared by overlapping refreshes
let eventsAbort = null;     // cancels the waiting events request on quit
let stopped = false;        // the agent was asked to quit
let toastTimer = null;

const RETRY_CHOICES = [0, 15, 30, 60, 120, 300];
const BLOCKED_STATUSES = ['revoked', 'lost', 'disabled', 'archived'];

const $ = (id) => document.getElementById(id);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const str = (v) => (v === undefined || v === null ? '' : String(v));
const plural = (n) => (n > 1 ? 's' : '');
const pad2 = (n) => String(n).padStart(2, '0');
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// Element builder: attrs sets properties or attributes, children are nodes or text.
function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  if (attrs) {
    for (const [k, v] of Object.entries(attrs)) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'class') el.className = v;
      else if (k === 'text') el.textContent = v;
      else if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
      else el.setAttribute(k, v === true ? '' : v);
    }
  }
  for (const c of children) {
    if (c === undefined || c === null || c === false) continue;
    el.append(c);
  }
  return el;
}

function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

function setTitle(el, text) {
  if (text) el.title = text;
  else el.removeAttribute('title');
}

// ---------------------------------------------------------------- requests

async function call(path, options = {}) {
  const url = path + (path.includes('?') ? '&' : '?') + 't=' + encodeURIComponent(T);
  const init = {
    method: options.method || 'GET',
    headers: { 'X-ZANTO-GUI-Token': T, 'Content-Type': 'application/json' },
    cache: 'no-store',
  };
  if (options.body !== undefined) {
    init.body = typeof options.body === 'string' ? options.body : JSON.stringify(options.body);
  }
  if (options.signal) init.signal = options.signal;
  let response;
  try {
    response = await fetch(url, init);
  } catch (err) {
    if (err && err.name === 'AbortError') throw err;
    throw new Error('Agent ZANTO Sorvane injoignable');
  }
  let data;
  try {
    data = JSON.parse(await response.text());
  } catch {
    data = null;
  }
  if (!isObject(data)) data = { ok: false, error: 'Réponse invalide' };
  if (!response.ok || data.ok === false) throw new Error(str(data.error) || 'Erreur');
  return data;
}

const post = (path, body) => call(path, { method: 'POST', body });

function toast(text) {
  const box = $('toast');
  if (!box) return;
  box.hidden = false;
  box.textContent = text;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    box.hidden = true;
  }, 3200);
}

const errorText = (err) => str(err && err.message) || 'Erreur';

// ---------------------------------------------------------------- derived values

const net = (s) => !!s && s.network_enabled !== false;
const reachable = (s) => !!s && s.server_reachable === true;
const unpaired = (s) => net(s) && !s.paired;
const channel = (s) => str(s && s.command_state) || 'ok';
const keysOf = (s) => (s && Array.isArray(s.keys) ? s.keys.filter(isObject) : []);
const meta = (k) => (isObject(k.zanto) ? k.zanto : {});
const hardwareOf = (s) => (s && isObject(s.hardware) ? s.hardware : {});

function serverStatus(k) {
  return str(meta(k).status).toLowerCase() || 'local';
}

function keyUsable(k) {
  return k.trusted === true && !BLOCKED_STATUSES.includes(serverStatus(k));
}

function keyOwner(k) {
  return str(meta(k).owner) || str(k.owner_hint) || 'Propriétaire non résolu';
}

function ownerSummary(keys) {
  const owners = [];
  for (const k of keys) {
    const o = keyOwner(k);
    if (!owners.includes(o)) owners.push(o);
  }
  return owners.length === 1 ? owners[0] : owners.length + ' utilisateurs';
}

function connectionLabel(s) {
  if (!net(s)) return 'ZANTO · HORS LIGNE (MANUEL)';
  if (s.connected) return 'ZANTO · EN LIGNE';
  if (unpaired(s) && reachable(s)) return 'ZANTO · JOIGNABLE · NON ASSOCIÉ';
  if (unpaired(s)) return 'ZANTO · NON ASSOCIÉ';
  return 'ZANTO · HORS LIGNE';
}

function ticketOf(m) {
  return isObject(m.ticket) ? m.ticket : null;
}

function ticketRemaining(t) {
  const n = Number(t.remaining);
  return Number.isFinite(n) ? n : 0;
}

function ticketLong(m) {
  const t = ticketOf(m);
  if (!t) return 'Ticket de connexion sécurisé : information ZANTO indisponible';
  if (t.mode === 'unlimited') return 'Ticket de connexion sécurisé : Illimité';
  const n = ticketRemaining(t);
  return 'Ticket de connexion sécurisé : ' + n + ' restante' + (n === 1 ? '' : 's');
}

function ticketShort(m) {
  const t = ticketOf(m);
  if (!t) return 'Tickets indisponibles';
  if (t.mode === 'unlimited') return 'Illimité';
  const n = ticketRemaining(t);
  return n + ' restant' + (n === 1 ? '' : 's');
}

function bindingMode(m) {
  return str(m.binding_mode).toLowerCase() || 'universal';
}

function retrySeconds(s) {
  const v = s ? s.degraded_retry_seconds : undefined;
  return typeof v === 'number' && RETRY_CHOICES.includes(v) ? v : 30;
}

function startupSeconds(s) {
  const v = Math.round(Number(s ? s.startup_refresh_seconds : NaN));
  if (!Number.isFinite(v)) return 3;
  return Math.min(60, Math.max(3, v));
}

function hardwareModel(s) {
  const hw = hardwareOf(s);
  return [str(hw.manufacturer), str(hw.model)].filter(Boolean).join(' ') || str(hw.device_class) || 'Ordinateur';
}

function platformLabel(s) {
  return str(hardwareOf(s).platform_label) || str(s.os);
}

function osLabel(s) {
  const label = platformLabel(s);
  const version = str(hardwareOf(s).os_version);
  if (version && label && version.toLowerCase().includes(label.toLowerCase())) return version;
  return [label, version].filter(Boolean).join(' · ') || '—';
}

function minutesSeconds(total) {
  const n = Math.max(0, Math.floor(total));
  return Math.floor(n / 60) + ':' + pad2(n % 60);
}

// ---------------------------------------------------------------- rendering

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
  renderDot(s);
  renderConnectionTest(s);
  renderSwitches(s);
  renderKeys(s, keys, usable);
  renderApproval(s);

  setText($('preview-label'), label);
  let service = 'HORS LIGNE';
  if (!net(s)) service = 'HORS LIGNE MANUEL';
  else if (s.connected) service = 'EN LIGNE';
  else if (unpaired(s) && reachable(s)) service = 'JOIGNABLE · NON ASSOCIÉ';
  setText($('footer-service'), 'API ZANTO : ' + service);
  const ch = channel(s);
  setText($('footer-channel'), 'Canal commandes : ' + (ch === 'manual_offline' ? 'SUSPENDU' : ch === 'degraded' ? 'PERTURBÉ' : 'OK'));
  setText($('footer-keys'), 'ZANTO KEY : ' + keys.length + ' détectée' + plural(keys.length) + ' · ' + usable + ' valide' + plural(usable));
  setText($('footer-updated'), 'Dernière actualisation : ' + new Date().toLocaleTimeString('fr-FR'));

  const seq = Number(s.inventory_seq);
  if (Number.isFinite(seq) && seq > eventSeq) eventSeq = seq;
}

function renderHost(s) {
  const hw = hardwareOf(s);
  setText($('host-name'), str(s.hostname) || '—');
  setText($('host-system'), (str(hw.platform_label) || str(s.os) || '—') + ' · ' + (str(hw.os_version) || '—'));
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
  startNetworkCountdown(s);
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
  const dash = !!s.dashboard_on_startup;
  renderSwitch($('dashboard-switch'), dash,
    dash ? 'Dashboard affiché au démarrage' : 'Dashboard masqué au démarrage',
    dash ? 'Cliquer pour garder Sorvane en arrière-plan au démarrage'
      : 'Cliquer pour afficher automatiquement le Dashboard au démarrage');
}

// Key cards are kept by what they show: a state that changes nothing for a
// key reuses its card, and an unchanged list is not touched at all.
let renderedCardKeys = [];
let cardCache = new Map();

function cardSignature(s, k) {
  const hw = hardwareOf(s);
  return JSON.stringify([k, hw, str(s.hostname), str(s.public_ip), str(s.os), str(s.arch)]);
}

function renderKeys(s, keys, usable) {
  const list = $('key-list');
  const hint = $('keys-hint');
  if (keys.length === 0) {
    setText(hint, 'Aucune clé détectée');
    setText($('preview-keys'), 'Aucune clé détectée');
    if (renderedCardKeys.length !== 0 || !list.querySelector('.empty-keys')) {
      list.classList.remove('single');
      list.replaceChildren(h('div', { class: 'empty-keys' },
        h('strong', { text: 'Aucune ZANTO KEY détectée.' }),
        h('span', null, 'Branchez un support puis cliquez sur ', h('b', { text: 'Actualiser' }),
          ', ou attendez la prochaine vérification automatique.')));
      renderedCardKeys = [];
      cardCache = new Map();
    }
    return;
  }
  const locked = keys.filter((k) => k.trusted !== true).length;
  let text = keys.length + ' clé' + plural(keys.length) + ' détectée' + plural(keys.length) + ' · ' + usable + ' prête' + plural(usable);
  text += locked > 0 ? ' · ' + locked + ' PIN requis' : ' · PRÊT';
  setText(hint, text);
  setText($('preview-keys'), keys.length > 1
    ? keys.length + ' ZANTO KEY · ' + ownerSummary(keys) + ' · ' + usable + ' valide' + plural(usable)
    : 'Clé ZANTO — ' + keyOwner(keys[0]) + ' — ' + str(keys[0].key_uid));

  const signatures = keys.map((k) => cardSignature(s, k));
  if (signatures.length === renderedCardKeys.length && signatures.every((sig, i) => sig === renderedCardKeys[i])) return;
  const nextCache = new Map();
  const fragment = document.createDocumentFragment();
  keys.forEach((k, i) => {
    const sig = signatures[i];
    let reusable = cardCache.get(sig);
    let card = reusable && reusable.pop();
    if (!card) card = keyCard(s, k);
    if (!nextCache.has(sig)) nextCache.set(sig, []);
    nextCache.get(sig).push(card);
    fragment.append(card);
  });
  list.classList.toggle('single', keys.length === 1);
  list.replaceChildren(fragment);
  cardCache = nextCache;
  renderedCardKeys = signatures;
}

function cell(caption, value, sub, title, extraClass) {
  return h('div', { class: 'cell' + (extraClass ? ' ' + extraClass : '') },
    h('span', { class: 'cap', text: caption }),
    h('span', { class: 'val', text: value, title: title || null }),
    sub === undefined ? null : h('span', { class: 'sub', text: sub, title: sub || null }));
}

function usbIcon() {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('class', 'key-icon');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('focusable', 'false');
  const use = document.createElementNS(ns, 'use');
  use.setAttribute('href', '#usb-stick');
  svg.append(use);
  return svg;
}

function keyCard(s, k) {
  const m = meta(k);
  const trusted = k.trusted === true;
  const uid = str(k.key_uid);
  const owner = keyOwner(k);
  const bound = bindingMode(m) === 'device';
  const status = serverStatus(k);

  let badge;
  if (trusted) {
    const tone = status === 'active' ? 'good' : status === 'revoked' || status === 'lost' ? 'bad' : 'warn';
    badge = h('span', { class: 'badge ' + tone, text: status.toUpperCase() });
  } else {
    badge = h('span', { class: 'badge warn', text: 'VERROUILLÉE' });
  }

  const head = h('div', { class: 'key-head' },
    usbIcon(),
    h('div', { class: 'key-id' },
      h('span', { class: 'key-label', text: str(m.label) || 'ZANTO KEY' }),
      h('h3', { text: owner, title: owner }),
      h('span', { class: 'key-uid', text: uid || '—' }),
      h('div', { class: 'chips' },
        h('span', { class: 'chip', text: bound ? 'LIÉE MATÉRIEL' : 'UNIVERSELLE' }),
        trusted ? null : h('span', { class: 'chip warn', text: '⚠ PIN requis' }))),
    badge);

  const filename = str(k.filename);
  const path = str(k.path);
  const grid = h('div', { class: 'key-grid' },
    cell('Propriétaire', owner, str(m.email) || '—', owner),
    cell('Fichier .zanto', filename || '—', undefined, filename),
    cell('Empreinte SHA-256', str(m.fingerprint) || str(k.fingerprint) || '—', undefined,
      str(m.fingerprint) || str(k.fingerprint), 'mono'),
    cell('Confiance poste', trusted ? 'Approuvée' : 'PIN requis'),
    h('div', { class: 'key-path', text: path || 'Chemin indisponible', title: path || null }));

  const hw = hardwareOf(s);
  const hostLine = (str(s.hostname) || '—') + ' · IP ' + (str(s.public_ip) || '—') + ' · ' + hardwareModel(s) + ' · ' +
    (str(hw.arch) || str(s.arch) || '—');
  const lastClient = [str(m.last_client_device) || str(m.last_client_platform), str(m.last_client_browser)]
    .filter(Boolean).join(' · ') || 'Aucune connexion enregistrée';
  const lastUse = [str(m.last_ip_address) ? 'IP ' + str(m.last_ip_address) : '', str(m.last_used_at)]
    .filter(Boolean).join(' · ') || '—';
  const context = h('div', { class: 'context' },
    cell('Poste Sorvane actuel', osLabel(s), hostLine),
    cell('Dernière utilisation ZANTO', lastClient, lastUse));

  const t = ticketOf(m);
  const limited = !!t && t.mode === 'limited';
  const recharge = !!t && t.recharge_requested === true;
  let ticketClass = 'ticket';
  if (recharge) ticketClass += ' warn';
  else if (limited && ticketRemaining(t) <= 0) ticketClass += ' bad';
  const ticket = h('div', { class: ticketClass }, ticketLong(m),
    recharge ? h('span', { class: 'chip warn tag', text: 'Recharge demandée' }) : null);

  const actions = h('div', { class: 'key-actions' },
    trusted ? null : h('button', { type: 'button', class: 'btn primary small', text: 'Saisir le PIN', onclick: () => trustKey(uid) }),
    limited && !recharge
      ? h('button', { type: 'button', class: 'btn small', text: 'Demander une recharge', onclick: () => requestRecharge(uid) })
      : null);

  let frame = 'key-card';
  if (m.preferred === true) frame += ' preferred';
  if (!trusted) frame += ' locked';
  return h('article', { class: frame, 'aria-label': owner + ' · ' + (uid || 'ZANTO KEY') }, head, grid, context, ticket, actions);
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
  startApprovalCountdown(p);
}

function startNetworkCountdown(s) {
  clearInterval(networkCountdownTimer);
  networkCountdownTimer = null;
  const until = Number(s.network_offline_until);
  const box = $('network-remaining');
  if (net(s) || !(until > 0)) {
    setText(box, '');
    return;
  }
  const tick = () => {
    const left = Math.max(0, until - Math.floor(Date.now() / 1000));
    setText(box, minutesSeconds(left) + ' restantes');
    if (left <= 0) {
      clearInterval(networkCountdownTimer);
      networkCountdownTimer = null;
      setTimeout(() => {
        if (!stopped) refreshAll();
      }, 300);
      return false;
    }
    return true;
  };
  if (tick()) networkCountdownTimer = setInterval(tick, 1000);
}

function startApprovalCountdown(p) {
  clearInterval(approvalCountdownTimer);
  approvalCountdownTimer = null;
  const pill = $('approval-countdown');
  if (p.active !== true) {
    setText(pill, '');
    return;
  }
  let left = Math.max(0, Math.floor(Number(p.remaining_seconds) || 0));
  const show = () => setText(pill, pad2(Math.floor(left / 60)) + ':' + pad2(left % 60));
  show();
  if (left <= 0) return;
  approvalCountdownTimer = setInterval(() => {
    left = Math.max(0, left - 1);
    show();
    if (left === 0) {
      clearInterval(approvalCountdownTimer);
      approvalCountdownTimer = null;
    }
  }, 1000);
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
let renderedLines = null;

function renderLogs(lines) {
  const box = $('log-box');
  const atBottom = box.scrollHeight - box.scrollTop - box.clientHeight <= 50;
  if (lines.length === 0) {
    if (renderedLines === null || renderedLines.length !== 0) {
      box.replaceChildren(h('div', { class: 'log-empty', text: 'Aucun événement.' }));
      renderedLines = [];
    }
    return;
  }
  const old = renderedLines || [];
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
  renderedLines = lines.slice();
  if (atBottom) box.scrollTop = box.scrollHeight;
}

async function logs() {
  if (stopped) return;
  try {
    const r = await call('/v1/gui-logs');
    if (stopped) return;
    lastLines = Array.isArray(r.lines) ? r.lines.map(str) : [];
    renderLogs(lastLines);
  } catch (err) {
    toast(errorText(err));
  }
}

// ---------------------------------------------------------------- refreshing

function renderLocalError(err) {
  setText($('connection-label'), 'Erreur locale');
  setDot('error');
  setConnectionTest('offline', 'Erreur locale — Réessayer', 'Réessayer la connexion au Centre ZANTO');
  setText($('footer-watch'), 'Mode dégradé : erreur locale');
  toast(errorText(err));
  clearTimeout(degradedTimer);
  degradedTimer = null;
  const retry = retrySeconds(currentState);
  if (retry > 0 && !stopped) {
    degradedTimer = setTimeout(() => {
      degradedTimer = null;
      if (!document.hidden && !stopped) refreshAll();
    }, retry * 1000);
  }
}

async function refresh() {
  if (refreshBusy) {
    await stateRequest;
    return currentState;
  }
  refreshBusy = true;
  stateRequest = (async () => {
    try {
      const s = await call('/v1/gui-state');
      if (stopped) return null;
      currentState = s;
      render(s);
      scheduleDegraded();
      return s;
    } catch (err) {
      if (!stopped) renderLocalError(err);
      return null;
    } finally {
      refreshBusy = false;
    }
  })();
  return stateRequest;
}

async function refreshAll(options = {}) {
  if (stopped) return null;
  const s = await refresh();
  await logs();
  if (options.toast && s) {
    let text = 'ZANTO hors ligne';
    if (s.connected) text = 'ZANTO en ligne';
    else if (s.server_reachable === true && !s.paired) text = 'ZANTO joignable · poste non associé';
    toast(text + ' · ' + keysOf(s).length + ' ZANTO KEY détectée(s)');
  }
  return s;
}

function scheduleDegraded() {
  clearTimeout(degradedTimer);
  degradedTimer = null;
  const s = currentState;
  if (!s || stopped) return;
  const watch = $('footer-watch');
  if (s.connected && keysOf(s).some(keyUsable)) {
    setText(watch, 'Surveillance : conditions OK');
    return;
  }
  const retry = retrySeconds(s);
  if (retry === 0) {
    setText(watch, 'Mode dégradé : actualisation manuelle');
    return;
  }
  setText(watch, 'Mode dégradé : vérification ' + retry + ' s');
  degradedTimer = setTimeout(() => {
    degradedTimer = null;
    if (stopped) return;
    if (document.hidden) scheduleDegraded();
    else refreshAll();
  }, retry * 1000);
}

async function runStartupRefresh() {
  if (startupRefreshRunning) return;
  startupRefreshRunning = true;
  const button = $('refresh-button');
  const original = button.textContent;
  try {
    const started = Date.now();
    await refreshAll();
    const limit = startupSeconds(currentState) * 1000;
    button.disabled = true;
    while (!stopped && Date.now() - started < limit) {
      const left = Math.max(1, Math.floor((limit - (Date.now() - started)) / 1000));
      button.textContent = 'Initialisation… ' + left + ' s';
      await sleep(700);
      await refreshAll();
    }
    await refreshAll();
  } finally {
    button.textContent = original;
    button.disabled = false;
    startupRefreshRunning = false;
  }
  if (stopped) return;
  watchInventoryEvents();
  openFragment();
}

async function watchInventoryEvents() {
  if (eventWatchActive) return;
  eventWatchActive = true;
  while (eventWatchActive && !stopped) {
    try {
      eventsAbort = new AbortController();
      const r = await call('/v1/gui-events?since=' + eventSeq, { signal: eventsAbort.signal });
      if (!eventWatchActive) break;
      const seq = Number(r.seq);
      if (Number.isFinite(seq) && seq > eventSeq) {
        eventSeq = seq;
        await refreshAll();
      }
    } catch {
      if (!eventWatchActive) break;
      await sleep(1500);
    }
  }
  eventsAbort = null;
}

function stopEventsLoop() {
  eventWatchActive = false;
  if (eventsAbort) eventsAbort.abort();
}

// ---------------------------------------------------------------- toolbar, cards, log, quit

async function busy(button, text, work) {
  const before = Array.from(button.childNodes);
  button.disabled = true;
  if (text !== null) button.textContent = text;
  try {
    await work();
  } finally {
    if (text !== null && button.isConnected) button.replaceChildren(...before);
    button.disabled = false;
  }
}

function onRefresh() {
  return busy($('refresh-button'), 'Actualisation…', () => refreshAll({ toast: true }));
}

function onManualAdd() {
  return busy($('manual-add-button'), 'Sélection…', async () => {
    try {
      const r = await post('/v1/gui-manual-add', '{}');
      toast('ZANTO KEY ajoutée : ' + str(r.path));
      await refreshAll();
    } catch (err) {
      if (!/annul/i.test(errorText(err))) toast(errorText(err));
    }
  });
}

function onAutostart() {
  return busy($('autostart-switch'), null, async () => {
    try {
      const s = await call('/v1/gui-state');
      const enabled = !(isObject(s.autostart) && s.autostart.enabled === true);
      const r = await post('/v1/gui-autostart', { enabled });
      toast('Démarrage automatique ' + (r.enabled ? 'activé' : 'désactivé'));
      await refreshAll();
    } catch (err) {
      toast(errorText(err));
    }
  });
}

function onDashboardStartup() {
  return busy($('dashboard-switch'), null, async () => {
    try {
      const s = await call('/v1/gui-state');
      const r = await post('/v1/gui-dashboard-startup', { enabled: !s.dashboard_on_startup });
      toast(str(r.message) || 'Dashboard au démarrage ' + (r.enabled ? 'activé' : 'désactivé'));
      await refreshAll();
    } catch (err) {
      toast(errorText(err));
    }
  });
}

function onNetworkSwitch() {
  const wanted = !net(currentState || {});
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
      const r = await post('/v1/gui-network-mode', {
        enabled: wanted,
        duration_minutes: Number.isFinite(minutes) ? Math.round(minutes) : 15,
      });
      toast(str(r.message) || 'Mode réseau mis à jour');
      await refreshAll();
    } catch (err) {
      toast(errorText(err));
    }
  });
}

function onConnectionTest() {
  const s = currentState;
  const server = str(s && s.server).trim().replace(/\/+$/, '');
  if (s && net(s) && !s.paired && reachable(s) && server) {
    toast('Poste non associé : ouvrez ZANTO puis téléchargez le package personnalisé Sorvane pour ce Mac.');
    // Only a web origin is opened; the agent's configured server is one.
    if (/^https?:\/\//i.test(server)) window.open(server + '/login.php', '_blank', 'noopener');
    return Promise.resolve();
  }
  const button = $('connection-test');
  const text = button.querySelector('.conn-text');
  const before = text.textContent;
  return busy(button, null, async () => {
    setText(text, 'Test de connexion…');
    await refreshAll({ toast: true });
    if (text.textContent === 'Test de connexion…') text.textContent = before;
  });
}

async function trustKey(uid) {
  toast('Saisie du PIN requise pour ' + uid);
  try {
    await post('/v1/gui-trust-key', { key_uid: uid });
    toast(uid + ' approuvée sur ce poste');
    await refreshAll();
  } catch (err) {
    toast(errorText(err));
  }
}

async function requestRecharge(uid) {
  try {
    await post('/v1/gui-ticket-request', { key_uid: uid });
    toast('Demande de recharge envoyée à ZANTO');
    await refreshAll();
  } catch (err) {
    toast(errorText(err));
  }
}

function exportLogs() {
  const text = lastLines.join('\r\n') + '\r\n';
  const url = URL.createObjectURL(new Blob([text], { type: 'text/plain;charset=utf-8' }));
  const a = h('a', { href: url, download: 'ZANTO-Sorvane.log' });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

async function onQuit() {
  const button = $('quit-button');
  button.textContent = 'Fermeture…';
  button.disabled = true;
  clearTimeout(degradedTimer);
  degradedTimer = null;
  stopEventsLoop();
  try {
    await post('/v1/gui-quit', '{}');
  } catch (err) {
    button.textContent = '⏻ Quitter';
    button.disabled = false;
    toast(errorText(err));
    return;
  }
  stopped = true;
  clearInterval(networkCountdownTimer);
  clearInterval(approvalCountdownTimer);
  clearTimeout(toastTimer);
  document.body.replaceChildren(h('div', { class: 'stopped', role: 'status', text: 'ZANTO Sorvane est arrêté.' }));
  setTimeout(() => window.close(), 120);
}

// ---------------------------------------------------------------- dialogs

function openDialog(dialog) {
  if (!dialog.open) dialog.showModal();
}

function closeDialog(dialog) {
  if (dialog.open) dialog.close();
}

function wireDialog(dialog) {
  dialog.querySelectorAll('[data-close]').forEach((b) => b.addEventListener('click', () => closeDialog(dialog)));
  // The dialog element is the backdrop area around its box.
  dialog.addEventListener('click', (event) => {
    if (event.target === dialog) closeDialog(dialog);
  });
}

const trimSlash = (v) => str(v).replace(/\/+$/, '');

function fillConfig() {
  const s = currentState || {};
  $('config-server').value = str(s.server);
  $('config-retry').value = String(retrySeconds(s));
  $('config-startup').value = String(startupSeconds(s));
  setText($('config-path'), str(s.server_config_path) || '—');
  renderCanonical(s);
  renderPreferred(s);
  renderBindingConfig(s);
}

function openConfig() {
  fillConfig();
  openDialog($('config-dialog'));
  setTimeout(() => $('config-server').focus(), 50);
}

let canonicalAddress = '';

function renderCanonical(s) {
  const canonical = trimSlash(s.canonical_server_url);
  const same = canonical.toLowerCase() === trimSlash(s.server).toLowerCase();
  const block = $('canonical-block');
  if (!canonical || same) {
    block.hidden = true;
    canonicalAddress = '';
    return;
  }
  canonicalAddress = canonical;
  setText($('canonical-text'), canonical + ' · publiée par le Centre ZANTO actuellement authentifié.');
  block.hidden = false;
}

async function adoptCanonical() {
  const button = $('canonical-adopt');
  const address = canonicalAddress;
  await busy(button, null, async () => {
    try {
      const r = await post('/v1/gui-adopt-canonical', { server_url: address });
      toast(str(r.message) || 'Nouvelle adresse ZANTO adoptée');
      await refreshAll();
      fillConfig();
    } catch (err) {
      toast(errorText(err));
    }
  });
}

function renderPreferred(s) {
  const block = $('preferred-block');
  const groups = new Map();
  for (const k of keysOf(s)) {
    const id = meta(k).user_id;
    if (!keyUsable(k) || typeof id !== 'number' || !(id > 0)) continue;
    if (!groups.has(id)) groups.set(id, []);
    groups.get(id).push(k);
  }
  const kept = [...groups.entries()].filter(([, ks]) => ks.length > 1).sort((a, b) => a[0] - b[0]);
  const box = $('preferred-groups');
  if (kept.length === 0) {
    block.hidden = true;
    box.replaceChildren();
    return;
  }
  const choices = [];
  const fragment = document.createDocumentFragment();
  for (const [, ks] of kept) {
    const row = h('div', { class: 'pref-choices' });
    for (const k of ks) {
      const m = meta(k);
      const uid = str(k.key_uid);
      const selected = m.preferred === true;
      const choice = h('button', { type: 'button', class: 'pref-choice', 'aria-pressed': selected ? 'true' : 'false' },
        h('span', { class: 'check', 'aria-hidden': 'true', text: selected ? '✓' : '' }),
        h('span', { class: 'txt' },
          h('b', { text: uid || 'ZANTO KEY' }),
          h('small', { text: ticketShort(m) + ' · ' + (bindingMode(m) === 'device' ? 'Liée matériel' : 'Universelle') })),
        h('span', { class: 'act', text: selected ? 'Préférée' : 'Choisir' }));
      choice.addEventListener('click', () => choosePreferred(uid, selected, choices));
      choices.push(choice);
      row.append(choice);
    }
    fragment.append(h('div', { class: 'pref-group' },
      h('div', { class: 'pref-head' },
        h('div', null, h('b', { text: keyOwner(ks[0]) }), h('small', { text: 'Clé utilisée automatiquement sur ce poste' })),
        h('span', { class: 'pill grey', text: ks.length + ' clés disponibles' })),
      row));
  }
  box.replaceChildren(fragment);
  block.hidden = false;
}

async function choosePreferred(uid, selected, choices) {
  if (selected) return;
  for (const c of choices) c.disabled = true;
  try {
    await post('/v1/gui-preferred-key', { key_uid: uid });
  } catch (err) {
    toast(errorText(err));
    return;
  }
  toast('Clé préférée enregistrée : ' + uid);
  await refreshAll();
  const s = currentState || {};
  renderPreferred(s);
  renderBindingConfig(s);
}

function renderBindingConfig(s) {
  renderedBindingModes.clear();
  const list = $('binding-list');
  const keys = keysOf(s);
  if (keys.length === 0) {
    list.replaceChildren(h('p', { class: 'help', text: 'Branchez une ZANTO KEY pour modifier sa politique de liaison.' }));
    updatePendingBindings();
    return;
  }
  const fragment = document.createDocumentFragment();
  for (const k of keys) {
    const m = meta(k);
    const uid = str(k.key_uid);
    const mode = bindingMode(m);
    renderedBindingModes.set(uid, mode);
    const where = mode === 'device'
      ? 'Verrouillée à ' + (str(m.bound_device_label) || str(s.hostname) || 'ce poste')
      : 'Portable sur les postes approuvés Windows / macOS / Linux';
    const t = ticketOf(m);
    const select = h('select', { 'data-key-uid': uid, 'aria-label': 'Liaison de ' + (uid || 'ZANTO KEY') },
      h('option', { value: 'universal', text: 'Universelle' }),
      h('option', { value: 'device', text: 'Liée à ce matériel' }));
    select.value = mode === 'device' ? 'device' : 'universal';
    select.addEventListener('change', updatePendingBindings);
    fragment.append(h('div', { class: 'binding-row' },
      h('div', { class: 'txt' },
        h('b', { text: (uid || 'ZANTO KEY') + ' · ' + keyOwner(k) }),
        h('small', { text: where }),
        h('div', { class: 'chips' },
          h('span', { class: 'chip' + (t && t.mode === 'unlimited' ? ' good' : ''), text: 'Tickets : ' + ticketShort(m) }),
          m.preferred === true ? h('span', { class: 'chip good', text: 'Préférée sur ce poste' }) : null)),
      select));
  }
  list.replaceChildren(fragment);
  updatePendingBindings();
}

function pendingBindings() {
  const out = [];
  for (const select of $('binding-list').querySelectorAll('select[data-key-uid]')) {
    const uid = select.getAttribute('data-key-uid');
    if (select.value !== renderedBindingModes.get(uid)) out.push({ key_uid: uid, binding_mode: select.value });
  }
  return out;
}

function updatePendingBindings() {
  const pending = pendingBindings();
  $('binding-confirm').hidden = pending.length === 0;
  $('binding-apply').disabled = pending.length === 0;
  if (pending.length > 0) {
    setText($('binding-status'), pending.length === 1 ? '1 liaison à valider' : pending.length + ' liaisons à valider');
  }
}

async function applyBindings() {
  const pending = pendingBindings();
  if (pending.length === 0) {
    toast('Aucune modification de liaison à appliquer');
    return;
  }
  const field = $('binding-master');
  const code = field.value.trim();
  if (!code) {
    toast('Saisissez un code maître actif du Centre ZANTO');
    field.focus();
    return;
  }
  $('binding-apply').disabled = true;
  try {
    await post('/v1/gui-binding', { bindings: pending, master_code: code });
    field.value = '';
    toast(pending.length === 1 ? 'Liaison matérielle mise à jour' : pending.length + ' liaisons matérielles mises à jour');
    await refreshAll();
    renderBindingConfig(currentState || {});
  } catch (err) {
    toast(errorText(err));
  } finally {
    updatePendingBindings();
  }
}

async function saveConfig() {
  const address = $('config-server').value.trim();
  const retry = Number($('config-retry').value);
  const startupField = $('config-startup');
  const startup = Math.round(Number(startupField.value));
  if (!address) {
    toast('Adresse ZANTO obligatoire');
    return;
  }
  if (!Number.isFinite(startup) || startup < 3 || startup > 60) {
    toast('Actualisation au démarrage : choisissez entre 3 et 60 secondes');
    startupField.focus();
    return;
  }
  await busy($('config-save'), null, async () => {
    try {
      const r = await post('/v1/gui-config', {
        server_url: address,
        degraded_retry_seconds: retry,
        startup_refresh_seconds: startup,
      });
      toast(str(r.message) || 'Configuration enregistrée');
      closeDialog($('config-dialog'));
      await refreshAll();
    } catch (err) {
      toast(errorText(err));
    }
  });
}

// ---------------------------------------------------------------- approvals

function approvalDate(value) {
  const v = str(value);
  if (!v) return '—';
  const d = new Date(v.replace(' ', 'T') + 'Z');
  return Number.isNaN(d.getTime()) ? v : d.toLocaleString('fr-FR');
}

const APPROVAL_MODES = {
  local_sorvane: 'Sorvane local',
  mobile_relay: 'Approbation mobile',
  manual_fallback: 'Secours navigateur',
};

const APPROVAL_STATUSES = {
  approved: ['Approuvée', 'good'],
  refused: ['Refusée', 'bad'],
  error: ['Erreur', 'bad'],
  pending: ['En attente', 'warn'],
  expired: ['Expirée', 'grey'],
  cancelled: ['Annulée', 'grey'],
};

function shortFingerprint(value) {
  const v = str(value);
  if (!v) return '—';
  return v.length > 22 ? v.slice(0, 12) + '…' + v.slice(-8) : v;
}

function approvalCell(caption, value, ...below) {
  return h('div', { class: 'appr-cell' },
    h('span', { class: 'cap', text: caption }),
    typeof value === 'string' ? h('b', { text: value }) : value,
    ...below.map((b) => (typeof b === 'string' ? h('small', { text: b }) : b)));
}

function approvalRow(row) {
  const requester = isObject(row.requester) ? row.requester : {};
  const approver = isObject(row.approver) ? row.approver : {};
  const security = isObject(row.security) ? row.security : {};
  const modeRaw = str(row.mode);
  const mode = modeRaw ? APPROVAL_MODES[modeRaw] || modeRaw : '—';
  const requesterText = [str(requester.platform), str(requester.device)].filter(Boolean).join(' · ') || 'ZANTO local';
  let browser = str(requester.browser);
  if (str(requester.ip)) browser += ' · IP ' + str(requester.ip);
  const system = [str(approver.os), str(approver.arch)].filter(Boolean).join(' ') || '—';
  const statusRaw = str(row.status);
  const known = APPROVAL_STATUSES[statusRaw];
  const pill = h('span', { class: 'pill ' + (known ? known[1] : 'grey'), text: known ? known[0] : statusRaw || '—' });
  let codeLine = null;
  if (security.code_match_required === true) {
    let text = 'Code croisé : ' + (security.code_match_verified === true ? 'validé ✓' : 'non validé');
    const attempts = Number(security.code_attempts);
    if (attempts > 0) {
      const max = security.code_max_attempts === undefined || security.code_max_attempts === null ? 3 : security.code_max_attempts;
      text += ' · ' + attempts + '/' + str(max);
    }
    codeLine = text;
  }
  return h('div', { class: 'appr-row' },
    approvalCell('Date', approvalDate(row.created_at), str(row.event_uid)),
    approvalCell('ZANTO KEY', str(row.key_uid) || '—', mode),
    approvalCell('Demandeur', requesterText, browser),
    approvalCell('Matériel approbateur', str(approver.hostname) || 'Ce poste',
      system + ' · SHA-256 ' + shortFingerprint(approver.hardware_fingerprint)),
    approvalCell('Résultat', h('b', null, pill), ...(codeLine ? [codeLine] : [])));
}

async function loadApprovals() {
  const list = $('approvals-list');
  list.replaceChildren('Chargement…');
  try {
    const r = await call('/v1/gui-approval-history');
    const rows = Array.isArray(r.rows) ? r.rows.filter(isObject) : [];
    if (rows.length === 0) {
      list.replaceChildren('Aucune approbation enregistrée pour ce poste.');
      return;
    }
    const fragment = document.createDocumentFragment();
    for (const row of rows) fragment.append(approvalRow(row));
    list.replaceChildren(fragment);
  } catch (err) {
    list.replaceChildren(errorText(err));
  }
}

function openApprovals() {
  openDialog($('approvals-dialog'));
  loadApprovals();
}

async function purgeApprovals() {
  const confirmField = $('purge-confirm');
  const masterField = $('purge-master');
  const confirmation = confirmField.value.trim();
  if (confirmation !== 'PURGER APPROBATIONS') {
    toast('Tapez exactement PURGER APPROBATIONS');
    confirmField.focus();
    return;
  }
  const code = masterField.value.trim();
  if (!code) {
    toast('Code maître obligatoire');
    masterField.focus();
    return;
  }
  if (!window.confirm('Purger définitivement tout l’historique central des approbations ZANTO KEY ?')) return;
  await busy($('purge-button'), null, async () => {
    try {
      const r = await post('/v1/gui-approval-purge', { confirmation_text: confirmation, master_code: code });
      confirmField.value = '';
      masterField.value = '';
      toast(str(r.message) || 'Historique purgé');
      await loadApprovals();
    } catch (err) {
      masterField.value = '';
      toast(errorText(err));
    }
  });
}

function openAbout() {
  setText($('about-version'), 'v' + (currentState ? str(currentState.version) : '1.6.42'));
  openDialog($('about-dialog'));
}

function openFragment() {
  const routes = { '#configuration': openConfig, '#approvals': openApprovals, '#credits': openAbout };
  const open = routes[location.hash];
  if (open) open();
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
  $('config-button').addEventListener('click', openConfig);
  $('gear-button').addEventListener('click', openConfig);
  $('approvals-button').addEventListener('click', openApprovals);
  $('credits-button').addEventListener('click', openAbout);
  $('log-refresh').addEventListener('click', logs);
  $('log-export').addEventListener('click', exportLogs);
  $('config-save').addEventListener('click', saveConfig);
  $('canonical-adopt').addEventListener('click', adoptCanonical);
  $('binding-apply').addEventListener('click', applyBindings);
  $('approvals-refresh').addEventListener('click', loadApprovals);
  $('purge-button').addEventListener('click', purgeApprovals);
  for (const id of ['config-dialog', 'approvals-dialog', 'about-dialog']) wireDialog($(id));
  $('approvals-dialog').addEventListener('close', () => {
    $('purge-confirm').value = '';
    $('purge-master').value = '';
  });
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden && !stopped) refreshAll();
  });
  runStartupRefresh();
}

start();
