// The three dialogs: configuration (address, timings, canonical address,
// preferred key, bindings), approvals history with its purge, and About.
define('Dialogs', ({ Base, Requests }) => {
const { dash, $, str, isObject, h, setText, icon, raiseToast, toast, errorText, busy, keysOf, meta,
  keyUsable, keyOwner, ticketOf, ticketShort, bindingMode, retrySeconds, startupSeconds } = Base;

function openDialog(dialog) {
  if (dialog.open) return;
  dialog.showModal();
  const box = $('toast');
  if (box.matches(':popover-open')) raiseToast(box);
}

function closeDialog(dialog) {
  if (dialog.open) dialog.close();
}

function wireDialog(dialog) {
  dialog.addEventListener('close', () => {
    const box = $('toast');
    if (box.parentElement !== dialog) return;
    const shown = box.matches(':popover-open');
    document.body.append(box);
    if (shown) box.showPopover();
  });
  dialog.querySelectorAll('[data-close]').forEach((b) => b.addEventListener('click', () => closeDialog(dialog)));
  // The dialog element is the backdrop area around its box.
  dialog.addEventListener('click', (event) => {
    if (event.target === dialog) closeDialog(dialog);
  });
}

const trimSlash = (v) => str(v).replace(/\/+$/, '');

function fillConfig() {
  const s = dash.currentState || {};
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

function renderCanonical(s) {
  const canonical = trimSlash(s.canonical_server_url);
  const same = canonical.toLowerCase() === trimSlash(s.server).toLowerCase();
  const block = $('canonical-block');
  if (!canonical || same) {
    block.hidden = true;
    dash.canonicalAddress = '';
    return;
  }
  dash.canonicalAddress = canonical;
  setText($('canonical-text'), canonical + ' · publiée par le Centre ZANTO actuellement authentifié.');
  block.hidden = false;
}

async function adoptCanonical() {
  const button = $('canonical-adopt');
  const address = dash.canonicalAddress;
  await busy(button, null, async () => {
    try {
      const r = await Requests.post('/v1/gui-adopt-canonical', { server_url: address });
      toast(str(r.message) || 'Nouvelle adresse ZANTO adoptée');
      await Requests.refreshAll();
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
        h('span', { class: 'check', 'aria-hidden': 'true' }, selected ? icon('i-check') : null),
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
    await Requests.post('/v1/gui-preferred-key', { key_uid: uid });
  } catch (err) {
    toast(errorText(err));
    return;
  }
  toast('Clé préférée enregistrée : ' + uid);
  await Requests.refreshAll();
  const s = dash.currentState || {};
  renderPreferred(s);
  renderBindingConfig(s);
}

function renderBindingConfig(s) {
  dash.renderedBindingModes.clear();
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
    dash.renderedBindingModes.set(uid, mode);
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
    if (select.value !== dash.renderedBindingModes.get(uid)) out.push({ key_uid: uid, binding_mode: select.value });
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
    await Requests.post('/v1/gui-binding', { bindings: pending, master_code: code });
    field.value = '';
    toast(pending.length === 1 ? 'Liaison matérielle mise à jour' : pending.length + ' liaisons matérielles mises à jour');
    await Requests.refreshAll();
    renderBindingConfig(dash.currentState || {});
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
      const r = await Requests.post('/v1/gui-config', {
        server_url: address,
        degraded_retry_seconds: retry,
        startup_refresh_seconds: startup,
      });
      toast(str(r.message) || 'Configuration enregistrée');
      closeDialog($('config-dialog'));
      await Requests.refreshAll();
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
    const r = await Requests.call('/v1/gui-approval-history');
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
      const r = await Requests.post('/v1/gui-approval-purge', { confirmation_text: confirmation, master_code: code });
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
  setText($('about-version'), 'v' + (dash.currentState ? str(dash.currentState.version) : '1.6.42'));
  openDialog($('about-dialog'));
}

function openFragment() {
  const routes = { '#configuration': openConfig, '#approvals': openApprovals, '#credits': openAbout };
  const open = routes[location.hash];
  if (open) open();
}

return { wireDialog, openConfig, adoptCanonical, applyBindings, saveConfig, loadApprovals,
  openApprovals, purgeApprovals, openAbout, openFragment };
});
