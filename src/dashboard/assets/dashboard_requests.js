// Requests to the agent: every one through call(), which carries the token.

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

async function logs() {
  if (dash.stopped) return;
  try {
    const r = await call('/v1/gui-logs');
    if (dash.stopped) return;
    dash.lastLines = Array.isArray(r.lines) ? r.lines.map(str) : [];
    renderLogs(dash.lastLines);
  } catch (err) {
    toast(errorText(err));
  }
}

// quiet: a failure leaves the page as it is (the agent is already known to
// be gone).
async function refresh(options = {}) {
  if (dash.refreshBusy) {
    await dash.stateRequest;
    return dash.currentState;
  }
  dash.refreshBusy = true;
  dash.stateRequest = (async () => {
    try {
      const s = await call('/v1/gui-state');
      if (dash.stopped) return null;
      if (dash.agentLost) {
        // Found again, perhaps as a new process whose change count began at 0.
        dash.agentLost = false;
        dash.eventSeq = 0;
      }
      dash.currentState = s;
      render(s);
      scheduleDegraded();
      return s;
    } catch (err) {
      if (!dash.stopped && !options.quiet) renderLocalError(err);
      return null;
    } finally {
      dash.refreshBusy = false;
    }
  })();
  return dash.stateRequest;
}

async function refreshAll(options = {}) {
  if (dash.stopped) return null;
  const s = await refresh(options);
  if (options.quiet && dash.agentLost) return null;
  await logs();
  if (options.toast && s) {
    let text = 'ZANTO hors ligne';
    if (s.connected) text = 'ZANTO en ligne';
    else if (s.server_reachable === true && !s.paired) text = 'ZANTO joignable · poste non associé';
    toast(text + ' · ' + keysOf(s).length + ' ZANTO KEY détectée(s)');
  }
  return s;
}
