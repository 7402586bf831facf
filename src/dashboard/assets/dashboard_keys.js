// Key cards and their two actions. Cards are kept by what they show: a state
// that changes nothing for a key reuses its card, and an unchanged list is not
// touched at all.
define('Keys', ({ Base, Requests, Watch }) => {
const { dash, $, str, plural, isObject, h, setText, icon, toast, errorText, keysOf, meta,
  hardwareOf, serverStatus, keyUsable, keyOwner, ownerSummary, ticketOf, ticketRemaining,
  ticketLong, bindingMode, hardwareModel, osLabel } = Base;

function cardSignature(s, k) {
  const hw = hardwareOf(s);
  return JSON.stringify([k, hw, str(s.hostname), str(s.public_ip), str(s.os), str(s.arch)]);
}

// The panel shows the keys as cards or as a list of one line each, as the
// desk user chose last on this computer.
const KEYS_VIEW_ITEM = 'zanto-sorvane.keys-view';
const keysPanel = { view: storedKeysView(), rendered: null };

function storedKeysView() {
  try {
    return localStorage.getItem(KEYS_VIEW_ITEM) === 'list' ? 'list' : 'cards';
  } catch {
    return 'cards';
  }
}

function showKeysView() {
  $('view-cards').setAttribute('aria-pressed', keysPanel.view === 'cards' ? 'true' : 'false');
  $('view-list').setAttribute('aria-pressed', keysPanel.view === 'list' ? 'true' : 'false');
}

function chooseKeysView(view) {
  keysPanel.view = view;
  try {
    localStorage.setItem(KEYS_VIEW_ITEM, view);
  } catch {
    // A profile that keeps nothing still shows the choice until a reload.
  }
  showKeysView();
  const s = dash.currentState;
  if (s && !Watch.agentLost()) {
    const keys = keysOf(s);
    renderKeys(s, keys, keys.filter(keyUsable).length);
  }
}

const mediaOf = (s) => (s && Array.isArray(s.media_without_keys) ? s.media_without_keys.filter(isObject) : []);

function renderKeys(s, keys, usable) {
  const list = $('key-list');
  const hint = $('keys-hint');
  const media = mediaOf(s);
  if (keys.length === 0) {
    setText(hint, 'Aucune clé détectée');
    setText($('preview-keys'), 'Aucune clé détectée');
  } else {
    const locked = keys.filter((k) => k.trusted !== true).length;
    let text = keys.length + ' clé' + plural(keys.length) + ' détectée' + plural(keys.length) + ' · ' + usable + ' prête' + plural(usable);
    text += locked > 0 ? ' · ' + locked + ' PIN requis' : ' · PRÊT';
    setText(hint, text);
    setText($('preview-keys'), keys.length > 1
      ? keys.length + ' ZANTO KEY · ' + ownerSummary(keys) + ' · ' + usable + ' valide' + plural(usable)
      : 'Clé ZANTO — ' + keyOwner(keys[0]) + ' — ' + str(keys[0].key_uid));
  }

  const view = keysPanel.view;
  const signatures = keys.map((k) => view + cardSignature(s, k));
  const whole = JSON.stringify([view, media, signatures]);
  if (whole === keysPanel.rendered) return;
  const nextCache = new Map();
  const fragment = document.createDocumentFragment();
  if (keys.length === 0) {
    fragment.append(h('div', { class: 'empty-keys' },
      h('strong', { text: 'Aucune ZANTO KEY détectée.' }),
      h('span', null, 'Branchez un support puis cliquez sur ', h('b', { text: 'Actualiser' }),
        ', ou attendez la prochaine vérification automatique.')));
  }
  keys.forEach((k, i) => {
    const sig = signatures[i];
    let reusable = dash.cardCache.get(sig);
    let card = reusable && reusable.pop();
    if (!card) card = view === 'list' ? keyRow(s, k) : keyCard(s, k);
    if (!nextCache.has(sig)) nextCache.set(sig, []);
    nextCache.get(sig).push(card);
    fragment.append(card);
  });
  if (media.length > 0) fragment.append(mediaBlock(media));
  list.classList.toggle('single', keys.length === 1 && view === 'cards' && media.length === 0);
  list.classList.toggle('rows', view === 'list');
  list.replaceChildren(fragment);
  dash.cardCache = nextCache;
  dash.renderedCardKeys = signatures;
  keysPanel.rendered = whole;
}

// ---------------------------------------------------------------- sticks without a key

const NO_KEY_REASONS = {
  no_key_file: 'aucun fichier de clé ZANTO (.zanto) à la racine ni dans le dossier .zanto',
  name_not_accepted: 'nom de fichier refusé : lettres sans accent, chiffres, « . », « _ » ou « - », ' +
    'puis « -ZANTO-K- », six chiffres et « .zanto »',
  unreadable: 'fichier de clé illisible ou abîmé',
};

function mediumName(m) {
  const mount = str(m.mount).replace(/\/+$/, '');
  return mount.slice(mount.lastIndexOf('/') + 1) || mount || '—';
}

function mediumRow(m) {
  const reason = str(m.reason);
  const files = Array.isArray(m.files) ? m.files.map(str) : [];
  let text = NO_KEY_REASONS[reason] || reason;
  if (reason === 'unreadable' && files.length === 0) text = 'contenu du support illisible';
  const shown = files.slice(0, 3).map((f) => (f === '.' ? 'racine du support' : f));
  if (files.length > 3) shown.push('+' + (files.length - 3));
  return h('div', { class: 'medium-row', 'data-reason': reason, title: str(m.mount) || null },
    icon('usb-stick', 'medium-icon'),
    h('span', { class: 'medium-name', text: mediumName(m) }),
    h('span', { class: 'medium-reason', text: text }),
    shown.length ? h('span', { class: 'medium-files', text: shown.join(' · ') }) : null);
}

function mediaBlock(media) {
  return h('section', { class: 'media-block', 'aria-label': 'Supports sans clé acceptée' },
    h('h3', { text: 'Supports sans clé acceptée' }),
    ...media.map(mediumRow));
}

function cell(caption, value, sub, title, extraClass) {
  return h('div', { class: 'cell' + (extraClass ? ' ' + extraClass : '') },
    h('span', { class: 'cap', text: caption }),
    h('span', { class: 'val', text: value, title: title || null }),
    sub === undefined ? null : h('span', { class: 'sub', text: sub, title: sub || null }));
}

function keyCard(s, k) {
  const m = meta(k);
  const trusted = k.trusted === true;
  const uid = str(k.key_uid);
  const owner = keyOwner(k);
  const bound = bindingMode(m) === 'device';
  const badge = keyBadge(k);

  const head = h('div', { class: 'key-head' },
    icon('usb-stick', 'key-icon'),
    h('div', { class: 'key-id' },
      h('span', { class: 'key-label', text: str(m.label) || 'ZANTO KEY' }),
      h('h3', { text: owner, title: owner }),
      h('span', { class: 'key-uid', text: uid || '—' }),
      h('div', { class: 'chips' },
        h('span', { class: 'chip', text: bound ? 'LIÉE MATÉRIEL' : 'UNIVERSELLE' }),
        trusted ? null : h('span', { class: 'chip warn' }, icon('i-warning'), 'PIN requis'))),
    badge);

  const filename = str(k.filename);
  const path = str(k.path);
  const grid = h('div', { class: 'key-grid' },
    cell('Propriétaire', owner, str(m.email) || '—', owner, 'owner'),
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

  const actions = h('div', { class: 'key-actions' }, ...keyActions(k));

  let frame = 'key-card';
  if (m.preferred === true) frame += ' preferred';
  if (!trusted) frame += ' locked';
  return h('article', { class: frame, 'aria-label': owner + ' · ' + (uid || 'ZANTO KEY') }, head, grid, context, ticket, actions);
}

function keyBadge(k) {
  if (k.trusted !== true) return h('span', { class: 'badge warn', text: 'VERROUILLÉE' });
  const status = serverStatus(k);
  const tone = status === 'active' ? 'good' : status === 'revoked' || status === 'lost' ? 'bad' : 'warn';
  return h('span', { class: 'badge ' + tone, text: status.toUpperCase() });
}

function keyActions(k) {
  const uid = str(k.key_uid);
  const t = ticketOf(meta(k));
  const recharge = !!t && t.recharge_requested === true;
  return [
    k.trusted === true ? null : h('button', { type: 'button', class: 'btn primary small', text: 'Saisir le PIN', onclick: () => trustKey(uid) }),
    !!t && t.mode === 'limited' && !recharge
      ? h('button', { type: 'button', class: 'btn small', text: 'Demander une recharge', onclick: () => requestRecharge(uid) })
      : null,
  ];
}

// One line of the list view: the owner in full with the key uid after it,
// the key's state and its actions.
function keyRow(s, k) {
  const m = meta(k);
  const uid = str(k.key_uid);
  const owner = keyOwner(k);
  let frame = 'key-row';
  if (m.preferred === true) frame += ' preferred';
  if (k.trusted !== true) frame += ' locked';
  return h('article', { class: frame, 'aria-label': owner + ' · ' + (uid || 'ZANTO KEY') },
    h('span', { class: 'row-who' }, h('b', { class: 'row-owner', text: owner }), ' ',
      h('span', { class: 'row-uid', text: uid || '—', title: str(k.path) || null })),
    h('span', { class: 'row-state', title: ticketLong(m) }, keyBadge(k)),
    h('span', { class: 'row-actions' }, ...keyActions(k)));
}

async function trustKey(uid) {
  toast('Saisie du PIN requise pour ' + uid);
  try {
    await Requests.post('/v1/gui-trust-key', { key_uid: uid });
    toast(uid + ' approuvée sur ce poste');
    await Requests.refreshAll();
  } catch (err) {
    toast(errorText(err));
  }
}

async function requestRecharge(uid) {
  try {
    await Requests.post('/v1/gui-ticket-request', { key_uid: uid });
    toast('Demande de recharge envoyée à ZANTO');
    await Requests.refreshAll();
  } catch (err) {
    toast(errorText(err));
  }
}

return { showKeysView, chooseKeysView, renderKeys };
});
