// Requests to the agent: every one through call(), which carries the token
// and lets the watch on the agent know that an answer is awaited.
define('Requests', ({ Base, Render, Timers, Watch }) => {
const { T, dash, str, isObject, toast, errorText, keysOf } = Base;

// options.read: a read of the state or the log, given up when the agent
// hangs (the watch shows that, and reads again once it answers).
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
  let read = null;
  if (options.read) {
    read = new AbortController();
    Watch.agentWatch.reads.add(read);
    init.signal = read.signal;
  } else if (options.signal) {
    init.signal = options.signal;
  }
  Watch.requestOpened();
  let response;
  let data;
  try {
    try {
      response = await fetch(url, init);
    } catch (err) {
      if (read && read.signal.aborted && Watch.agentLost()) throw Watch.lostError();
      if (err && err.name === 'AbortError') throw err;
      // No connection at all: the agent is gone, unless a probe says otherwise.
      Watch.agentUnreachable();
      throw Watch.lostError();
    }
    try {
      data = JSON.parse(await response.text());
    } catch {
      if (read && read.signal.aborted && Watch.agentLost()) throw Watch.lostError();
      data = null;
    }
  } finally {
    Watch.requestClosed();
    if (read) Watch.agentWatch.reads.delete(read);
  }
  if (!isObject(data)) data = { ok: false, error: 'Réponse invalide' };
  if (!response.ok || data.ok === false) throw new Error(str(data.error) || 'Erreur');
  return data;
}

const post = (path, body) => call(path, { method: 'POST', body });

async function logs() {
  if (dash.stopped || Watch.agentLost()) return;
  try {
    const r = await call('/v1/gui-logs', { read: true });
    if (dash.stopped) return;
    dash.lastLines = Array.isArray(r.lines) ? r.lines.map(str) : [];
    Render.renderLogs(dash.lastLines);
  } catch (err) {
    if (!err.agentLost) toast(errorText(err));
  }
}

// While the agent does not answer, nothing is asked of it: the watch shows
// that, and reads again once it answers.
async function refresh() {
  if (dash.refreshBusy) {
    await dash.stateRequest;
    return dash.currentState;
  }
  if (Watch.agentLost()) return null;
  dash.refreshBusy = true;
  dash.stateRequest = (async () => {
    try {
      const s = await call('/v1/gui-state', { read: true });
      if (dash.stopped) return null;
      Watch.agentAnswering();
      dash.currentState = s;
      Render.render(s);
      Timers.scheduleDegraded();
      return s;
    } catch (err) {
      if (err.agentLost) Watch.agentWatch.missedState = true;
      else if (!dash.stopped) Render.renderLocalError(err);
      return null;
    } finally {
      dash.refreshBusy = false;
    }
  })();
  return dash.stateRequest;
}

async function refreshAll(options = {}) {
  if (dash.stopped) return null;
  if (Watch.agentLost()) {
    if (options.toast) toast(Watch.lostTexts().label);
    Watch.probeAgentNow();
    return null;
  }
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

return { call, post, logs, refreshAll };
});
