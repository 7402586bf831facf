// Request bodies written exactly as the agent writes them (members of maps
// in sorted order, records in their declared order), for tests that play
// the agent against the development server.

export const DEVICE_UID = `ZTVL-${'0123456789abcdef'.repeat(2)}`;
export const DEVICE_SECRET = 'a1'.repeat(32);

export function foundKey(uid = 'ZK-ALICE-01') {
  return {
    key_uid: uid,
    filename: `Alice-ZANTO-K-123456.zanto`,
    drive_id: '/dev/disk4',
    mount: '/Volumes/ZAVORIVA',
    path: '/Volumes/ZAVORIVA/Alice-ZANTO-K-123456.zanto',
    trusted: true,
    owner_hint: 'Alice',
    public_hash: 'AB'.repeat(32),
  };
}

export function drive() {
  return {
    id: '/dev/disk4',
    name: 'SanDisk Ultra',
    serial: '5C1E0A52-7B1D-4C7E-9F00-3D2B8E6A1C11',
    size: 32017047552,
    size_human: '32.0 GB',
    mount: '/Volumes/ZAVORIVA',
  };
}

export function hardware() {
  return {
    platform: 'darwin',
    platform_label: 'macOS',
    os_version: 'macOS 14.5 (23F79)',
    device_class: 'Ordinateur',
    manufacturer: 'Apple',
    model: 'MacBookPro16,1',
    cpu: 'Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz',
    arch: 'amd64',
    hostname: 'desk-mac',
    hardware_fingerprint: 'c0'.repeat(32),
  };
}

export function stateReport({ keys = [foundKey()], drives = [drive()], status = 'online' } = {}) {
  return {
    arch: 'amd64',
    autostart: { enabled: true, method: 'launchagent' },
    capabilities: { hardware_binding: true, mobile_code_entry: true, mobile_sign: true, portable_sign: true },
    drives,
    hardware: hardware(),
    hostname: 'desk-mac',
    keys,
    os: 'darwin',
    status,
    version: '1.6.42',
  };
}

export function pairBody({ code = '', bootstrapToken = '', uid = DEVICE_UID, secret = DEVICE_SECRET } = {}) {
  return {
    action: 'pair',
    arch: 'amd64',
    bootstrap_token: bootstrapToken,
    code,
    device_secret: secret,
    device_uid: uid,
    hostname: 'desk-mac',
    os: 'darwin',
    version: '1.6.42',
  };
}

export function recoverBody({ uid = DEVICE_UID, secret = DEVICE_SECRET } = {}) {
  return { action: 'recover', arch: 'amd64', device_secret: secret, device_uid: uid, hostname: 'desk-mac', os: 'darwin', version: '1.6.42' };
}

export function pollBody(state) {
  return state ? { action: 'poll', state, state_refresh: true } : { action: 'poll' };
}

export function resultBody(commandId, result, error) {
  const body = { action: 'result', command_id: commandId };
  if (error !== undefined) body.error = error;
  body.result = result;
  body.success = error === undefined;
  return body;
}

export const SIGNATURE = 'S'.repeat(86);
