// What the agent must send: the transport's envelope and headers, and each
// action's members. Pure functions over a received request; they return the
// departures found, as { rule, path, detail }.
import { parseOrdered, JsonSyntaxError } from './ordered_json.mjs';
import { str, bool, int, nul, either, arr, obj, check, typeName } from './schema.mjs';

export const API_PATH = '/sorvane_agent_api.php';
export const PROBE_PATH = '/login.php';
export const USER_AGENT = 'ZANTO-Sorvane/1.6.42 (darwin/amd64)';
const action = (name) => str({ eq: name });
const SIGNATURE = str({ re: /^[A-Za-z0-9_-]{86}$/, what: 'a 64-byte signature in base64url without padding' });

// The agent's platforms: each names itself in the User-Agent, and its state
// reports describe a machine and drives of that platform.
export const PLATFORMS = {
  darwin: {
    userAgent: USER_AGENT,
    driveID: str({ re: /^\/dev\/disk[0-9]+$/, what: '/dev/diskN' }),
    label: 'macOS',
    manufacturer: str({ eq: 'Apple' }),
  },
  linux: {
    userAgent: 'ZANTO-Sorvane/1.6.42 (linux/amd64)',
    driveID: str({ re: /^\/dev\/[a-z][a-z0-9]*$/, what: '/dev/ and a whole disk name' }),
    label: 'Linux',
    manufacturer: str(),
  },
};
// The platform a request speaks for, by its User-Agent (the Mac's when unknown).
export function platformOf(headers) {
  const ua = headers.get('user-agent')?.[0];
  return Object.keys(PLATFORMS).find((os) => PLATFORMS[os].userAgent === ua) ?? 'darwin';
}
export const TOKEN_HEADERS = ['authorization', 'x-zanto-sorvane-token', 'x-zanto-vostrel-token'];
export const PURGE_CONFIRMATION = 'PURGER APPROBATIONS';

const VERSION = str({ eq: '1.6.42' });

const ARCH = str({ eq: 'amd64' });
const B64U = (what) => str({ re: /^[A-Za-z0-9_-]+$/, what });
// randomToken: 32 random bytes as 64 lower-case hexadecimal digits.
const SECRET = str({ re: /^[0-9a-f]{64}$/, what: 'a device secret (64 lower-case hexadecimal digits)' });

// Records, written in declaration order with their "left out when empty" fields.
export const foundKey = obj(
  {
    key_uid: str({ nonEmpty: true }),
    filename: str({ nonEmpty: true }),
    drive_id: str({ nonEmpty: true }),
    mount: str(),
    path: str(),
    trusted: bool(),
    owner_hint: str(),
    public_hash: str({ re: /^[0-9A-F]{64}$/, what: '64 upper-case hexadecimal digits' }),
    manual: bool({ eq: true }),
  },
  { order: 'declared', omitEmpty: ['mount', 'path', 'owner_hint', 'public_hash', 'manual'] },
);

function schemasFor(os) {
const OS = str({ eq: os });
const drive = obj(
  {
    id: PLATFORMS[os].driveID,
    name: str({ nonEmpty: true }),
    serial: str(),
    size: int({ min: 1 }),
    size_human: str({ nonEmpty: true }),
    mount: str(),
  },
  { order: 'declared', omitEmpty: ['serial', 'mount'] },
);

const hardware = obj(
  {
    platform: str({ eq: os }),
    platform_label: str({ eq: PLATFORMS[os].label }),
    os_version: str(),
    device_class: str({ eq: 'Ordinateur' }),
    manufacturer: PLATFORMS[os].manufacturer,
    model: str(),
    cpu: str(),
    arch: ARCH,
    hostname: str(),
    hardware_fingerprint: str({ re: /^[0-9a-f]{64}$/, what: '64 lower-case hexadecimal digits' }),
  },
  { order: 'declared', omitEmpty: ['os_version', 'manufacturer', 'model', 'cpu', 'hostname', 'hardware_fingerprint'] },
);

const statePayload = obj({
  arch: ARCH,
  autostart: obj({ enabled: bool(), method: str() }),
  capabilities: obj({
    hardware_binding: bool({ eq: true }),
    mobile_code_entry: bool({ eq: true }),
    mobile_sign: bool({ eq: true }),
    portable_sign: bool({ eq: true }),
  }),
  drives: either(arr(drive), nul()),
  hardware,
  hostname: str(),
  keys: arr(foundKey),
  os: OS,
  status: str({ oneOf: ['online', 'offline_manual'] }),
  version: VERSION,
});

// Every action: whether it carries the device token, and its members.
const ACTIONS = {
  pair: {
    token: false,
    schema: obj({
      action: action('pair'),
      arch: ARCH,
      bootstrap_token: str(),
      code: str(),
      device_secret: str({ re: /^(|[0-9a-f]{64})$/, what: 'empty or a device secret (64 lower-case hexadecimal digits)' }),
      device_uid: str({ re: /^ZTVL-[0-9a-f]{32}$/, what: '"ZTVL-" and 32 lower-case hexadecimal digits' }),
      hostname: str(),
      os: OS,
      version: VERSION,
    }),
  },
  recover: {
    token: false,
    schema: obj({
      action: action('recover'),
      arch: ARCH,
      device_secret: SECRET,
      device_uid: str({ re: /^ZTVL-[0-9a-f]{32}$/, what: '"ZTVL-" and 32 lower-case hexadecimal digits' }),
      hostname: str(),
      os: OS,
      version: VERSION,
    }),
  },
  register_secret: { token: true, schema: obj({ action: action('register_secret'), device_secret: SECRET }) },
  poll: {
    token: true,
    schema: obj(
      { action: action('poll'), state: statePayload, state_refresh: bool({ eq: true }) },
      { optional: ['state', 'state_refresh'] },
    ),
  },
  result: {
    token: true,
    schema: obj(
      {
        action: action('result'),
        command_id: int(),
        error: str(),
        result: either(obj({}, { extra: true }), nul()),
        success: bool(),
      },
      { optional: ['error'] },
    ),
  },
  mobile_code_verify: {
    token: true,
    schema: obj({
      action: action('mobile_code_verify'),
      code: str({ re: /^[0-9]{6}$/, what: 'six digits' }),
      command_id: int({ min: 1 }),
    }),
  },
  presence: { token: true, schema: obj({ action: action('presence'), state: statePayload }) },
  preferred_key_set: {
    token: true,
    // Sent trimmed; an empty uid is not refused by the agent, the server answers it.
    schema: obj({ action: action('preferred_key_set'), key_uid: str({ trimmed: true }) }),
  },
  key_binding_update_batch: {
    token: true,
    schema: obj({
      action: action('key_binding_update_batch'),
      bindings: arr(
        obj(
          { key_uid: str({ nonEmpty: true, trimmed: true }), binding_mode: str({ oneOf: ['universal', 'device'] }) },
          { order: 'free' },
        ),
        { nonEmpty: true },
      ),
      master_code: str({ trimmed: true }),
    }),
  },
  ticket_request: {
    token: true,
    schema: obj({ action: action('ticket_request'), key_uid: str({ re: /\S/, what: 'a non-blank key uid' }) }),
  },
  approval_history: { token: true, schema: obj({ action: action('approval_history') }) },
  approval_history_purge: {
    token: true,
    schema: obj({
      action: action('approval_history_purge'),
      confirmation_text: str({ eq: PURGE_CONFIRMATION }),
      master_code: str({ trimmed: true }),
    }),
  },
};

// The result object of each command type the server may queue.
const RESULTS = {
  scan: obj({ keys: arr(foundKey) }),
  drives: obj({ drives: either(arr(drive), nul()) }),
  format: obj({ disk_id: str({ nonEmpty: true }), message: str() }),
  autostart_set: obj({ enabled: bool(), method: str() }),
  autostart_status: obj({ enabled: bool(), method: str() }),
  sign: obj({ key_uid: str({ nonEmpty: true }), pin_prompted: bool(), signature: SIGNATURE, trusted: bool({ eq: true }) }),
  mobile_sign: obj({
    code_match_verified: bool({ eq: true }),
    key_uid: str({ nonEmpty: true }),
    mobile_approved: bool({ eq: true }),
    pin_prompted: bool(),
    signature: SIGNATURE,
    trusted: bool({ eq: true }),
  }),
  portable_prepare: obj({
    disk_id: str({ nonEmpty: true }),
    generation_id: str({ re: /^ZTGEN-[0-9a-f]{32}$/, what: '"ZTGEN-" and 32 lower-case hexadecimal digits' }),
    public_key_spki: B64U('base64url without padding'),
  }),
  portable_finalize: obj({
    filename: str({ nonEmpty: true }),
    key_uid: str({ nonEmpty: true }),
    path: str({ nonEmpty: true }),
    trusted: bool({ eq: true }),
  }),
};
return { ACTIONS, RESULTS, drive, hardware, statePayload };
}
const BY_OS = { darwin: schemasFor('darwin'), linux: schemasFor('linux') };
export const { ACTIONS, drive, hardware, statePayload } = BY_OS.darwin;

const IDENTITY = ['device_uid', 'device_secret', 'hostname', 'version', 'os', 'arch', 'token', 'bootstrap_token'];

export const COMMAND_TYPES = Object.keys(BY_OS.darwin.RESULTS);

// Lower-cased header name -> list of values, from Node's rawHeaders.
export function headerLists(rawHeaders) {
  const out = new Map();
  for (let n = 0; n + 1 < rawHeaders.length; n += 2) {
    const k = rawHeaders[n].toLowerCase();
    if (!out.has(k)) out.set(k, []);
    out.get(k).push(rawHeaders[n + 1]);
  }
  return out;
}

function headerRule(headers, name, expected, found) {
  const list = headers.get(name.toLowerCase()) || [];
  if (list.length === 0) return found.push({ rule: 'header', path: name, detail: `header ${name} missing` });
  if (list.length > 1)
    return found.push({ rule: 'header', path: name, detail: `header ${name} sent ${list.length} times` });
  if (list[0] !== expected)
    found.push({
      rule: 'header',
      path: name,
      detail: `header ${name} is ${JSON.stringify(list[0])}, expected ${JSON.stringify(expected)}`,
    });
}

// Checks the probe: HEAD /login.php with the agent's User-Agent and no token.
export function checkProbe(method, url, headers) {
  const found = [];
  if (url !== PROBE_PATH)
    found.push({ rule: 'path', path: 'url', detail: `probe target is ${JSON.stringify(url)}, expected ${PROBE_PATH}` });
  if (method !== 'HEAD')
    found.push({ rule: 'method', path: 'method', detail: `probe sent with ${method}, expected HEAD` });
  headerRule(headers, 'User-Agent', PLATFORMS[platformOf(headers)].userAgent, found);
  for (const h of TOKEN_HEADERS)
    if (headers.has(h)) found.push({ rule: 'token', path: h, detail: `probe carries the token header ${h}` });
  return found;
}

// Checks one agent API request. Returns { found, action, body, token }:
// action is the known action name or null; token the device token the
// headers carry ('' when none or when they disagree).
export function checkApiRequest({ method, url, rawHeaders, body: raw }) {
  const found = [];
  const headers = headerLists(rawHeaders);
  if (url !== API_PATH)
    found.push({ rule: 'path', path: 'url', detail: `request target is ${JSON.stringify(url)}, expected ${API_PATH}` });
  if (method !== 'POST')
    found.push({ rule: 'method', path: 'method', detail: `method is ${method}, expected POST` });
  headerRule(headers, 'Content-Type', 'application/json', found);
  headerRule(headers, 'Accept', 'application/json', found);
  headerRule(headers, 'Connection', 'close', found);
  const os = platformOf(headers);
  const { ACTIONS } = BY_OS[os];
  headerRule(headers, 'User-Agent', PLATFORMS[os].userAgent, found);

  let body;
  let parsed;
  let text;
  try {
    text = new TextDecoder('utf-8', { fatal: true }).decode(raw);
    parsed = parseOrdered(text);
    body = parsed.value;
  } catch (e) {
    const why = e instanceof JsonSyntaxError ? `not JSON: ${e.message}` : 'not UTF-8';
    found.push({ rule: 'json', path: '(body)', detail: `body is ${why}` });
  }
  let name = null;
  if (parsed) {
    if (!parsed.compact)
      found.push({ rule: 'compact', path: '(body)', detail: `body is not compact JSON (blank at offset ${parsed.firstBlank})` });
    if (typeName(body) !== 'object') {
      found.push({ rule: 'envelope', path: '(body)', detail: `body is a JSON ${typeName(body)}, expected an object` });
    } else if (typeof body.action !== 'string') {
      found.push({ rule: 'envelope', path: 'action', detail: `member action is ${typeName(body.action)}, expected string` });
    } else if (!(body.action in ACTIONS)) {
      found.push({ rule: 'envelope', path: 'action', detail: `unknown action ${JSON.stringify(body.action)}` });
    } else name = body.action;
  }

  const token = checkTokenHeaders(headers, name ? ACTIONS[name].token : null, found);
  if (name) {
    const out = [];
    check(body, ACTIONS[name].schema, '', { keyOrder: parsed.keyOrder, numberText: parsed.numberText, out });
    for (const v of out) {
      const m = /^\(body\) has unexpected member "(.*)"$/.exec(v.detail);
      if (ACTIONS[name].token && m && IDENTITY.includes(m[1]))
        found.push({ rule: 'identity', path: m[1], detail: `device identity ${m[1]} in the body of a request made with the device token` });
      else found.push(v);
    }
    found.push(...actionRules(name, body));
  }
  return { found, action: name, body, parsed, token, text, os };
}

// tokenExpected: true, false, or null (unknown action: only consistency).
function checkTokenHeaders(headers, tokenExpected, found) {
  const present = TOKEN_HEADERS.filter((h) => headers.has(h));
  if (tokenExpected === false) {
    for (const h of present) found.push({ rule: 'token', path: h, detail: `header ${h} sent with an action that carries no token` });
    return '';
  }
  if (present.length === 0) {
    if (tokenExpected) found.push({ rule: 'token', path: 'authorization', detail: 'no device token headers' });
    return '';
  }
  let ok = true;
  for (const h of TOKEN_HEADERS) {
    const list = headers.get(h) || [];
    if (list.length !== 1) {
      ok = false;
      found.push({ rule: 'token', path: h, detail: list.length ? `header ${h} sent ${list.length} times` : `header ${h} missing` });
    }
  }
  if (!ok) return '';
  const auth = headers.get('authorization')[0];
  const a = headers.get('x-zanto-sorvane-token')[0];
  const b = headers.get('x-zanto-vostrel-token')[0];
  if (!auth.startsWith('Bearer ') || auth.length === 7) {
    found.push({ rule: 'token', path: 'authorization', detail: `Authorization ${JSON.stringify(auth.slice(0, 12))}... is not "Bearer " and the token` });
    return '';
  }
  const bearer = auth.slice(7);
  if (bearer !== a || bearer !== b) {
    found.push({ rule: 'token', path: 'x-zanto-sorvane-token', detail: 'the three token headers do not carry the same token' });
    return '';
  }
  return bearer;
}

// Rules across members that a schema cannot say.
function actionRules(name, body) {
  const found = [];
  const add = (path, detail) => found.push({ rule: 'value', path, detail });
  if (name === 'pair' && typeof body.code === 'string' && typeof body.bootstrap_token === 'string') {
    const code = body.code !== '';
    const boot = body.bootstrap_token !== '';
    if (code === boot) add('code', `pair carries ${code ? 'both a code and' : 'neither a code nor'} a bootstrap token`);
    if (code && Buffer.byteLength(body.code) !== 6) add('code', `console code ${JSON.stringify(body.code)} is not 6 bytes`);
    if (boot && body.bootstrap_token.trim().length < 40) add('bootstrap_token', 'bootstrap token shorter than 40 characters');
  }
  // The presence message is built after network mode went off.
  if (name === 'presence' && typeName(body.state) === 'object' && body.state.status === 'online')
    add('state.status', 'presence reports the status online; it is sent when going offline');
  if (name === 'poll' && ('state' in body) !== ('state_refresh' in body))
    add('state_refresh', 'state and state_refresh must come together');
  if (name === 'result' && typeof body.success === 'boolean') {
    if (body.success && 'error' in body) add('error', 'error sent with success true');
    if (!body.success && !('error' in body)) add('error', 'success false without error');
  }
  return found;
}

// Checks the result object posted for a command of a known type.
export function checkCommandResult(type, body, parsed, os = 'darwin') {
  const schema = BY_OS[os].RESULTS[type];
  if (!schema || typeName(body) !== 'object' || typeof body.success !== 'boolean') return [];
  const out = [];
  const ctx = { keyOrder: parsed.keyOrder, numberText: parsed.numberText, out };
  if (body.success) check(body.result, schema, '/result', ctx);
  else check(body.result, either(nul(), schema), '/result', ctx);
  return out;
}
