// Key cards and their two actions. Cards are kept by what they show: a state
// that changes nothing for a key reuses its card, and an unchanged list is not
// touched at all.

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
    if (dash.renderedCardKeys.length !== 0 || !list.querySelector('.empty-keys')) {
      list.classList.remove('single');
      list.replaceChildren(h('div', { class: 'empty-keys' },
        h('strong', { text: 'Aucune ZANTO KEY détectée.' }),
        h('span', null, 'Branchez un support puis cliquez sur ', h('b', { text: 'Actualiser' }),
          ', ou attendez la prochaine vérification automatique.')));
      dash.renderedCardKeys = [];
      dash.cardCache = new Map();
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
  if (signatures.length === dash.renderedCardKeys.length && signatures.every((sig, i) => sig === dash.renderedCardKeys[i])) return;
  const nextCache = new Map();
  const fragment = document.createDocumentFragment();
  keys.forEach((k, i) => {
    const sig = signatures[i];
    let reusable = dash.cardCache.get(sig);
    let card = reusable && reusable.pop();
    if (!card) card = keyCard(s, k);
    if (!nextCache.has(sig)) nextCache.set(sig, []);
    nextCache.get(sig).push(card);
    fragment.append(card);
  });
  list.classList.toggle('single', keys.length === 1);
  list.replaceChildren(fragment);
  dash.cardCache = nextCache;
  dash.renderedCardKeys = signatures;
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
  const status = serverStatus(k);

  let badge;
  if (trusted) {
    const tone = status === 'active' ? 'good' : status === 'revoked' || status === 'lost' ? 'bad' : 'warn';
    badge = h('span', { class: 'badge ' + tone, text: status.toUpperCase() });
  } else {
    badge = h('span', { class: 'badge warn', text: 'VERROUILLÉE' });
  }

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
