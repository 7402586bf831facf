// The actions of the agent API, as a ZANTO server answers them. Each
// handler gets a request that has already been checked (departures are in
// `found`; handlers add the ones only the server's records can see) and
// returns { status, reply }.
import { checkCommandResult, PURGE_CONFIRMATION } from './protocol.mjs';
import { canonicalOrigin, commandId, sameSecret } from './store.mjs';
import { checkSignature, learnKey } from './signatures.mjs';

const fail = (status, error) => ({ status, reply: { ok: false, error } });
const ok = (members = {}) => ({ status: 200, reply: { ok: true, ...members } });

// Rules on the token a request carries, found at its arrival: a token the
// agent was refused a poll with is dropped by it, and so is one replaced by a
// newer token of the same device once that one is in use.
export function tokenRules(store, token) {
  if (!token || !store.cadence.enabled) return [];
  const found = [];
  if (store.refusedTokens.has(token))
    found.push({ rule: 'token', path: 'authorization', detail: 'device token sent again after a poll was refused with it' });
  const t = store.tokens.get(token);
  if (t) {
    const newer = [...store.tokens.values()].find((o) => o.device_uid === t.device_uid && o.serial > t.serial && o.used);
    if (newer && t.serial > 0)
      found.push({ rule: 'token', path: 'authorization', detail: 'device token sent after a newer one issued to the device was in use' });
    t.used = true;
  }
  return found;
}

// Token-bearing actions: resolves the device or answers 401.
export function authenticate(store, token, requestOrigin, found) {
  if (!token) return { refusal: fail(401, 'jeton appareil manquant') };
  const t = store.tokens.get(token);
  if (!t) return { refusal: fail(401, 'jeton appareil invalide') };
  if (t.revoked) return { refusal: fail(401, 'jeton appareil révoqué') };
  const device = store.devices.get(t.device_uid);
  if (!device) return { refusal: fail(401, 'jeton appareil invalide') };
  // Exactly: the agent keeps one spelling of the origin.
  if (!t.origins.has(requestOrigin))
    found.push({
      rule: 'token-origin',
      path: 'authorization',
      detail: `device token issued for ${[...t.origins].join(', ')} sent to ${requestOrigin}`,
    });
  return { device, tokenRecord: t };
}

export function runAction(store, name, ctx) {
  return HANDLERS[name](store, ctx);
}

const HANDLERS = {
  pair(store, { body, requestOrigin, found }) {
    let via;
    if (body.bootstrap_token) {
      const rec = store.bootstraps.get(body.bootstrap_token);
      if (!rec || rec.revoked) return fail(403, "jeton d'installation inconnu ou révoqué");
      if (canonicalOrigin(rec.record.server_url) !== requestOrigin) {
        found.push({
          rule: 'bootstrap-origin',
          path: 'bootstrap_token',
          detail: `bootstrap token issued for ${rec.record.server_url} sent to ${requestOrigin}`,
        });
        return fail(403, "jeton d'installation émis pour une autre adresse");
      }
      if (rec.max_uses > 0 && rec.uses >= rec.max_uses) return fail(403, "jeton d'installation déjà utilisé");
      rec.uses++;
      via = 'bootstrap';
    } else {
      const c = store.consoleCodes.get(body.code);
      if (!c || c.used || Date.now() > c.expires) return fail(403, "code d'appairage invalide ou expiré");
      c.used = true;
      via = 'code';
    }
    store.upsertDevice(body, via);
    const token = store.issueToken(body.device_uid, requestOrigin, via);
    return ok({ token, device_uid: body.device_uid });
  },

  recover(store, { body, requestOrigin }) {
    const d = store.devices.get(body.device_uid);
    if (!d || !d.secret || !sameSecret(d.secret, body.device_secret))
      return fail(403, 'appareil inconnu ou secret appareil refusé');
    store.upsertDevice(body, 'recover');
    return ok({ token: store.issueToken(d.device_uid, requestOrigin, 'recover'), device_uid: d.device_uid });
  },

  register_secret(store, { body, device, found }) {
    // Registered once; each later run sends the same secret again.
    if (device.registered_secret !== undefined && !sameSecret(device.registered_secret, body.device_secret))
      found.push({ rule: 'secret', path: 'device_secret', detail: 'register_secret changes the device secret registered before' });
    device.registered_secret = body.device_secret;
    device.secret = body.device_secret;
    return ok();
  },

  poll(store, { body, device, tokenRecord }) {
    device.last_poll_at = new Date().toISOString();
    if (body.state !== undefined) (device.state = body.state), (device.state_at = device.last_poll_at);
    const reply = { ok: true };
    for (const k of ['key_metadata', 'public_ip', 'canonical_server_url'])
      if (k in store.pollReply) reply[k] = store.pollReply[k];
    // A published canonical origin may then receive this token.
    if (typeof reply.canonical_server_url === 'string' && reply.canonical_server_url.trim() !== '')
      tokenRecord.origins.add(canonicalOrigin(reply.canonical_server_url));
    const c = store.nextCommandFor(device.device_uid);
    if (c) reply.command = c.raw !== undefined ? c.raw : { id: c.id, type: c.type, payload: c.payload };
    return { status: 200, reply };
  },

  result(store, { body, parsed, device, found, os }) {
    const c = store.sentCommand(idAsWritten(parsed, body.command_id), device.device_uid);
    if (!c) {
      found.push({ rule: 'command', path: 'command_id', detail: `result for command ${body.command_id}, which was not sent to this device` });
      return ok();
    }
    found.push(...checkCommandResult(c.type, body, parsed, os));
    const succeeded = body.success === true && isObject(body.result);
    const signed = succeeded && (c.type === 'sign' || c.type === 'mobile_sign') ? checkSignature(store, c, body.result) : null;
    if (signed) found.push(...signed.found);
    c.results_received++;
    if (!c.result) {
      c.result = { success: body.success, result: body.result, at: new Date().toISOString() };
      if ('error' in body) c.result.error = body.error;
      if (signed?.verified !== undefined) c.result.signature_verified = signed.verified;
      if (succeeded) learnKey(store, c, body.result);
      c.state = 'done';
      if (c.type === 'sign' || c.type === 'mobile_sign') store.approvals.unshift(approvalRow(c, body, device));
    }
    return ok();
  },

  mobile_code_verify(store, { body, parsed, device, found }) {
    const c = store.sentCommand(idAsWritten(parsed, body.command_id), device.device_uid);
    if (!c || c.type !== 'mobile_sign' || !c.mobile) {
      found.push({ rule: 'command', path: 'command_id', detail: `code check for command ${body.command_id}, which is not a mobile_sign sent to this device` });
      return fail(400, 'demande mobile inconnue');
    }
    const m = c.mobile;
    m.checks = (m.checks || 0) + 1;
    const remaining = () => Math.max(0, m.max_attempts - m.attempts);
    const answer = (verified) => ok({ verified, remaining_attempts: remaining(), locked: m.locked, expired: m.expired });
    if (m.verified) return answer(true);
    if (m.expired || m.locked) return answer(false);
    if (sameSecret(m.code, body.code)) {
      m.verified = true;
      return answer(true);
    }
    m.attempts++;
    if (remaining() === 0) m.locked = true;
    return answer(false);
  },

  presence(store, { body, device }) {
    device.presence = body.state;
    device.presence_at = new Date().toISOString();
    return ok();
  },

  preferred_key_set(store, { body }) {
    const meta = metadata(store);
    const entry = meta[body.key_uid];
    if (!isObject(entry)) return fail(404, 'ZANTO KEY inconnue du Centre ZANTO');
    const user = typeof entry.user_id === 'number' ? Math.trunc(entry.user_id) : 0;
    if (user > 0)
      for (const [uid, e] of Object.entries(meta))
        if (isObject(e) && e.user_id === user) e.preferred = uid === body.key_uid;
    return ok({ key_uid: body.key_uid, user_id: user, preferred: true });
  },

  key_binding_update_batch(store, { body, device }) {
    if (!sameSecret(body.master_code, store.masterCode)) return fail(403, 'code maître refusé');
    const meta = metadata(store);
    for (const b of body.bindings)
      if (!isObject(meta[b.key_uid])) return fail(404, `ZANTO KEY inconnue du Centre ZANTO : ${b.key_uid}`);
    const now = new Date().toISOString();
    const results = body.bindings.map((b) => {
      const r = {
        key_uid: b.key_uid,
        binding_mode: b.binding_mode,
        bound_device_label: b.binding_mode === 'device' ? device.hostname || device.device_uid : '',
        updated_at: now,
      };
      Object.assign(meta[b.key_uid], r);
      return r;
    });
    return ok({ bindings: results });
  },

  ticket_request(store, { body }) {
    const entry = metadata(store)[body.key_uid];
    if (!isObject(entry)) return fail(404, 'ZANTO KEY inconnue du Centre ZANTO');
    entry.ticket = { ...(isObject(entry.ticket) ? entry.ticket : { mode: 'limited', remaining: 0 }), recharge_requested: true };
    return ok({ key_uid: body.key_uid, recharge_requested: true, message: 'Demande de recharge transmise au Centre ZANTO' });
  },

  approval_history(store, { device }) {
    return ok({ device_uid: device.device_uid, rows: store.approvals });
  },

  approval_history_purge(store, { body }) {
    if (body.confirmation_text !== PURGE_CONFIRMATION) return fail(400, 'tapez exactement PURGER APPROBATIONS');
    if (!sameSecret(body.master_code, store.masterCode)) return fail(403, 'code maître refusé');
    const purged = store.approvals.length;
    store.approvals = [];
    return ok({ purged, message: `${purged} approbation(s) purgée(s)` });
  },
};

// The approvals history entry of a signature command, newest first, in the
// form the dashboard reads.
function approvalRow(c, body, device) {
  const p = isObject(c.payload) ? c.payload : {};
  const hw = isObject(device.state?.hardware) ? device.state.hardware : {};
  const mobile = c.type === 'mobile_sign';
  const keys = Array.isArray(p.accepted_keys) ? p.accepted_keys.filter((k) => typeof k === 'string') : [];
  const row = {
    event_uid: `EV-${c.id}-${Date.now().toString(36)}`,
    created_at: new Date().toISOString().slice(0, 19).replace('T', ' '),
    key_uid: (isObject(body.result) && typeof body.result.key_uid === 'string' ? body.result.key_uid : keys[0]) || '',
    mode: mobile ? 'mobile_relay' : 'local_sorvane',
    status: body.success ? 'approved' : mobile ? 'refused' : 'error',
    requester: mobile
      ? { platform: p.request_platform ?? '', device: p.request_device ?? '', browser: p.request_browser ?? '', ip: p.request_ip ?? '' }
      : {},
    approver: {
      hostname: device.hostname ?? '',
      os: device.os ?? '',
      arch: device.arch ?? '',
      hardware_fingerprint: hw.hardware_fingerprint ?? '',
    },
  };
  if (mobile)
    row.security = {
      code_match_required: true,
      code_match_verified: c.mobile?.verified === true,
      code_attempts: (c.mobile?.attempts ?? 0) + (c.mobile?.verified ? 1 : 0),
      code_max_attempts: c.mobile?.max_attempts ?? 3,
    };
  return row;
}

// A command id exactly as the request wrote it, beyond 2^53 too.
function idAsWritten(parsed, value) {
  return commandId(parsed.numberText.get('/command_id') ?? value);
}

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function metadata(store) {
  if (!isObject(store.pollReply.key_metadata)) store.pollReply.key_metadata = {};
  return store.pollReply.key_metadata;
}
