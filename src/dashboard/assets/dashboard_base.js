// What every other file of the dashboard's script takes: the token, the
// page's state, helpers and the values read from a dashboard state. The
// files follow in the page's order: requests, rendering, tasks, key cards,
// timers, the watch on the agent, advice, dialogs, and the toolbar that
// starts it all. Everything the agent sends is put into the page as text
// (textContent, attribute values), never parsed as markup.
define('Base', () => {

const T = '__TOKEN__';

// Everything the page keeps between one event and the next, in one place.
const dash = {
  lastLines: [],                   // the log lines last fetched, for the export
  currentState: null,              // the last dashboard state received
  eventSeq: 0,                     // highest inventory sequence number seen
  refreshBusy: false,              // a state request is under way
  stateRequest: null,              // that request, shared by overlapping refreshes
  startupRefreshRunning: false,
  eventWatchActive: false,
  eventsAbort: null,               // cancels the waiting events request on quit
  stopped: false,                  // the agent was asked to quit
  degradedTimer: null,
  networkCountdownTimer: null,
  approvalCountdownTimer: null,
  taskTimer: null,                 // an ended task leaving the strip
  toastTimer: null,
  renderedBindingModes: new Map(), // binding mode per key uid as last rendered
  renderedCardKeys: [],            // card signatures as last rendered
  cardCache: new Map(),            // signature -> cards that show it
  renderedLines: null,             // log lines as last rendered
  canonicalAddress: '',            // the published address the dialog offers
};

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

// An icon drawn from the page's own sprite.
function icon(id, cls = 'icon') {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('class', cls);
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('focusable', 'false');
  const use = document.createElementNS(ns, 'use');
  use.setAttribute('href', '#' + id);
  svg.append(use);
  return svg;
}

// The toast is a popover: in the top layer, above a dialog's backdrop, and
// shown again it goes above a dialog opened since. While a modal dialog is
// open everything outside it is inert (neither read out nor clickable), so
// the toast then lives inside that dialog.
function raiseToast(box) {
  const host = document.querySelector('dialog[open]') || document.body;
  if (box.parentElement !== host) host.append(box);  // moving it closes it
  if (box.matches(':popover-open')) box.hidePopover();
  box.showPopover();
}

function toast(text) {
  const box = $('toast');
  if (!box) return;
  box.textContent = text;
  raiseToast(box);
  clearTimeout(dash.toastTimer);
  dash.toastTimer = setTimeout(() => {
    if (box.matches(':popover-open')) box.hidePopover();
  }, 3200);
}

const errorText = (err) => str(err && err.message) || 'Erreur';

// A button out of reach while its work runs, with text in place of its own if given.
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

// The desk user's machine in texts, as the agent's platform names it.
function thisMachine(s) {
  return s && str(s.os) === 'darwin' ? 'ce Mac' : 'ce poste';
}

// Where the quick actions live beside the dashboard, by platform.
function trayNote(s) {
  if (s && str(s.os) === 'linux')
    return 'Sous Linux, l’icône ZANTO Sorvane de la zone de notification montre son état ; son menu ouvre ce tableau de bord, passe Hors ligne pour un temps ou quitte ZANTO Sorvane.';
  return 'Accès rapide aux actions ZANTO Sorvane depuis l’icône de la zone de notification Windows ou la barre de menus macOS.';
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

return { T, dash, $, sleep, str, plural, pad2, isObject, h, setText, setTitle, icon, raiseToast,
  toast, errorText, busy, net, reachable, unpaired, channel, keysOf, meta, hardwareOf,
  serverStatus, keyUsable, keyOwner, ownerSummary, connectionLabel, ticketOf, ticketRemaining,
  ticketLong, ticketShort, bindingMode, retrySeconds, startupSeconds, hardwareModel, thisMachine,
  trayNote, osLabel, minutesSeconds };
});
