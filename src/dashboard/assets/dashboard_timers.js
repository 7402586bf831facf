// What refreshes the page by itself: the start-up refresh, the events loop,
// the degraded retry and the two countdowns.
define('Timers', ({ Base, Requests, Render, Watch, Dialogs }) => {
const { dash, $, sleep, pad2, setText, net, keysOf, keyUsable, retrySeconds, startupSeconds,
  minutesSeconds } = Base;

function startNetworkCountdown(s) {
  clearInterval(dash.networkCountdownTimer);
  dash.networkCountdownTimer = null;
  const until = Number(s.network_offline_until);
  const box = $('network-remaining');
  if (net(s) || !(until > 0)) {
    setText(box, '');
    return;
  }
  const tick = () => {
    const left = Math.max(0, until - Math.floor(Date.now() / 1000));
    setText(box, minutesSeconds(left) + ' restantes');
    if (left <= 0) {
      clearInterval(dash.networkCountdownTimer);
      dash.networkCountdownTimer = null;
      setTimeout(() => {
        if (!dash.stopped) Requests.refreshAll();
      }, 300);
      return false;
    }
    return true;
  };
  if (tick()) dash.networkCountdownTimer = setInterval(tick, 1000);
}

function startApprovalCountdown(p) {
  clearInterval(dash.approvalCountdownTimer);
  dash.approvalCountdownTimer = null;
  const pill = $('approval-countdown');
  if (p.active !== true) {
    setText(pill, '');
    return;
  }
  let left = Math.max(0, Math.floor(Number(p.remaining_seconds) || 0));
  const show = () => setText(pill, pad2(Math.floor(left / 60)) + ':' + pad2(left % 60));
  show();
  if (left <= 0) return;
  dash.approvalCountdownTimer = setInterval(() => {
    left = Math.max(0, left - 1);
    show();
    if (left === 0) {
      clearInterval(dash.approvalCountdownTimer);
      dash.approvalCountdownTimer = null;
    }
  }, 1000);
}

function scheduleDegraded() {
  clearTimeout(dash.degradedTimer);
  dash.degradedTimer = null;
  const s = dash.currentState;
  if (!s || dash.stopped) return;
  const watch = $('footer-watch');
  if (s.connected && keysOf(s).some(keyUsable)) {
    setText(watch, 'Surveillance : conditions OK');
    return;
  }
  const retry = retrySeconds(s);
  if (retry === 0) {
    setText(watch, 'Mode dégradé : actualisation manuelle');
    return;
  }
  setText(watch, 'Mode dégradé : vérification ' + retry + ' s');
  dash.degradedTimer = setTimeout(() => {
    dash.degradedTimer = null;
    if (dash.stopped) return;
    if (document.hidden) scheduleDegraded();
    else Requests.refreshAll();
  }, retry * 1000);
}

async function runStartupRefresh() {
  if (dash.startupRefreshRunning) return;
  dash.startupRefreshRunning = true;
  const button = $('refresh-button');
  const original = Array.from(button.childNodes);
  try {
    const started = Date.now();
    await Requests.refreshAll();
    const limit = startupSeconds(dash.currentState) * 1000;
    button.disabled = true;
    while (!dash.stopped && Date.now() - started < limit) {
      const left = Math.max(1, Math.floor((limit - (Date.now() - started)) / 1000));
      button.textContent = 'Initialisation… ' + left + ' s';
      await sleep(700);
      await Requests.refreshAll();
    }
    await Requests.refreshAll();
  } finally {
    button.replaceChildren(...original);
    button.disabled = false;
    dash.startupRefreshRunning = false;
  }
  if (dash.stopped) return;
  watchInventoryEvents();
  Dialogs.openFragment();
}

async function watchInventoryEvents() {
  if (dash.eventWatchActive) return;
  dash.eventWatchActive = true;
  while (dash.eventWatchActive && !dash.stopped) {
    if (Watch.agentLost()) {
      // Nothing to wait for from an agent that does not answer: the watch
      // reads its state again once it does.
      await Watch.agentAnswersAgain();
      continue;
    }
    try {
      dash.eventsAbort = new AbortController();
      const r = await Requests.call('/v1/gui-events?since=' + dash.eventSeq, { signal: dash.eventsAbort.signal });
      if (!dash.eventWatchActive) break;
      const seq = Number(r.seq);
      if (Number.isFinite(seq) && seq > dash.eventSeq) {
        dash.eventSeq = seq;
        await Requests.refreshAll();
      } else if (Number.isFinite(seq) && seq < dash.eventSeq) {
        // The agent started again since the last reply: its count did too.
        dash.eventSeq = 0;
        await Requests.refreshAll();
      }
    } catch (err) {
      if (!dash.eventWatchActive) break;
      // No agent to answer: the watch already says so.
      if (!err.agentLost) Render.renderLocalError(err);
      await sleep(1500);
    }
  }
  dash.eventsAbort = null;
}

function stopEventsLoop() {
  dash.eventWatchActive = false;
  if (dash.eventsAbort) dash.eventsAbort.abort();
}

return { startNetworkCountdown, startApprovalCountdown, scheduleDegraded, runStartupRefresh,
  stopEventsLoop };
});
