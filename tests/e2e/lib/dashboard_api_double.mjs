// Answers the page's /v1/gui-* requests inside the browser, for tests of the
// page alone: states that the agent only reaches with a server (key metadata,
// tickets, approvals), or many keys and lines. The page itself and its icon
// still come from the real agent. Replies have the shapes the agent sends.

// A dashboard state object with all its members; overrides replace members.
export function dashboardState(overrides = {}) {
  return {
    app_root: '/Applications/ZANTO Sorvane.app',
    arch: 'amd64',
    autostart: { enabled: false, method: 'launchagent' },
    canonical_server_url: '',
    command_failures: 0,
    command_state: 'ok',
    connected: true,
    connection_state: 'online',
    dashboard_on_startup: true,
    degraded_retry_seconds: 30,
    desk_wait: { active: false },
    hardware: {
      platform_label: 'macOS',
      os_version: 'macOS 14.5',
      arch: 'x86_64',
      manufacturer: 'Apple',
      model: 'MacBookPro16,1',
      device_class: 'laptop',
      cpu: 'Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz',
    },
    hostname: 'mac-bureau',
    inventory_seq: 1,
    keys: [],
    last_error: '',
    last_error_kind: '',
    last_success_at: '2026-01-01T10:00:00Z',
    manual_paths: null,
    media_without_keys: [],
    network_enabled: true,
    network_offline_until: 0,
    network_remaining_seconds: 0,
    ok: true,
    os: 'darwin',
    paired: true,
    pairing_required: false,
    pairing_step: '',
    pending_approval: { active: false },
    public_ip: '203.0.113.7',
    server: 'https://zanto.example',
    server_config_path: '/Users/test/Library/Application Support/ZANTO/Sorvane/zanto_sorvane.ini',
    server_reachable: true,
    startup_refresh_seconds: 3,
    version: '1.6.42',
    ...overrides,
  };
}

// A key object as the state lists it; zanto is left out when not given.
export function keyObject(n, { trusted = true, zanto, owner = `Owner ${n}` } = {}) {
  const uid = `ZK-${String(n).padStart(6, '0')}`;
  const key = {
    key_uid: uid,
    filename: `${owner.replace(/[^A-Za-z0-9]/g, '')}-ZANTO-K-${String(n).padStart(6, '0')}.zanto`,
    path: `/Volumes/ZAVORIVA/.zanto/${uid}.zanto`,
    mount: '/Volumes/ZAVORIVA',
    drive_id: '/dev/disk4',
    trusted,
    owner_hint: owner,
    fingerprint: 'ab'.repeat(32),
    manual: false,
  };
  if (zanto !== undefined) key.zanto = zanto;
  return key;
}

export class DashboardAPIDouble {
  constructor({ state = dashboardState(), lines = [] } = {}) {
    this.state = state;
    this.lines = lines;
    this.requests = [];        // { method, path, query, headerToken, body }
    this.replies = new Map();  // path -> function(request) returning [status, object]
    this.waiters = [];
  }

  // Sets a new state and raises the sequence number, as a change does.
  change(state) {
    this.state = { ...state, inventory_seq: (this.state.inventory_seq || 0) + 1 };
    const waiting = this.waiters;
    this.waiters = [];
    for (const wake of waiting) wake();
  }

  // Answers one action path with the given function.
  on(path, reply) {
    this.replies.set(path, reply);
  }

  requestsTo(path) {
    return this.requests.filter((r) => r.path === path);
  }

  async attach(page) {
    await page.route(/\/v1\/gui-[a-z-]+/, (route) => this.#serve(route));
  }

  async #serve(route) {
    const req = route.request();
    const url = new URL(req.url());
    const entry = {
      method: req.method(),
      path: url.pathname,
      query: Object.fromEntries(url.searchParams),
      headerToken: await req.headerValue('x-zanto-gui-token'),
      body: req.postData(),
    };
    this.requests.push(entry);
    let status = 200;
    let body;
    if (entry.path === '/v1/gui-state') {
      body = this.state;
    } else if (entry.path === '/v1/gui-health') {
      body = { ok: true, version: '1.6.42' };
    } else if (entry.path === '/v1/gui-logs') {
      body = { ok: true, lines: this.lines.length ? this.lines : null };
    } else if (entry.path === '/v1/gui-events') {
      const since = Number(entry.query.since || 0);
      if (since >= this.state.inventory_seq) {
        // Held like the agent's long poll, until a change or 110 s.
        await new Promise((resolve) => {
          const timer = setTimeout(resolve, 110000);
          timer.unref();  // a page closed while waiting must not hold the test run
          this.waiters.push(() => {
            clearTimeout(timer);
            resolve();
          });
        });
      }
      body = { ok: true, seq: this.state.inventory_seq };
    } else if (this.replies.has(entry.path)) {
      [status, body] = this.replies.get(entry.path)(entry);
    } else {
      [status, body] = [404, null];
    }
    try {
      if (body === null) {
        await route.fulfill({ status, contentType: 'text/plain; charset=utf-8', body: '404 page not found\n' });
      } else {
        await route.fulfill({ status, contentType: 'application/json; charset=utf-8', body: JSON.stringify(body) });
      }
    } catch {
      // The page went away or cancelled the request meanwhile.
    }
  }
}
