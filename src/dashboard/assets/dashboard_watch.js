// The watch on the agent itself. A request to an agent that hangs (stopped,
// looping, swapped out) waits for minutes, and one to an agent that was
// killed fails while the rest of the page still shows it at work. So, while
// a request is open, the page asks the health route now and then: the
// agent's network thread answers it at once, with no scan. No answer in
// time means the agent hangs; a connection refused, that it is stopped.
// Either shows at once, in one voice, wherever the page speaks for the
// agent, and the page comes back by itself once the agent answers again.
// With nothing open (a hidden page, a page between two requests) nothing is
// asked.
define('Watch', ({ Base, Requests, Render, Timers }) => {
const { T, dash, $, str, setText, setTitle, toast } = Base;

const PROBE_EVERY_MS = 1500;
const PROBE_WAIT_MS = 2000;

// The watch measures in real time with the timers the page started with,
// whatever later replaces the page's own: a test's fake clock runs those
// minutes ahead in an instant while the agent answers in real time, and
// every probe would seem to go unanswered.
const watchClock = {
  set: window.setTimeout.bind(window),
  clear: window.clearTimeout.bind(window),
  deadline: AbortSignal.timeout.bind(AbortSignal),
};

const agentWatch = {
  state: 'ok',         // 'ok', 'hung' (no answer in time) or 'stopped' (refused)
  since: 0,            // when it stopped answering
  open: 0,             // requests to the agent now open
  reads: new Set(),    // the state and log reads to give up when it hangs
  missedState: false,  // a state read was given up
  timer: null,
  probing: false,
  waiters: [],         // resolved once it answers again
  disabled: [],        // the controls the lost view disabled
};

const agentLost = () => agentWatch.state !== 'ok';

function requestOpened() {
  agentWatch.open += 1;
  watchAgent();
}

function requestClosed() {
  agentWatch.open = Math.max(0, agentWatch.open - 1);
}

function watchAgent() {
  if (agentWatch.timer !== null || agentWatch.probing || dash.stopped) return;
  agentWatch.timer = watchClock.set(() => {
    agentWatch.timer = null;
    probeAgent();
  }, PROBE_EVERY_MS);
}

function probeAgentNow() {
  if (agentWatch.probing) return;
  watchClock.clear(agentWatch.timer);
  agentWatch.timer = null;
  probeAgent();
}

// Any answer at all means the agent runs.
async function askAgent() {
  try {
    await fetch('/v1/gui-health?t=' + encodeURIComponent(T), {
      cache: 'no-store',
      headers: { 'X-ZANTO-GUI-Token': T },
      signal: watchClock.deadline(PROBE_WAIT_MS),
    });
    return 'ok';
  } catch (err) {
    return err && err.name === 'TimeoutError' ? 'hung' : 'stopped';
  }
}

async function probeAgent() {
  if (dash.stopped) return;
  if (!agentLost() && (agentWatch.open === 0 || document.hidden)) return;
  agentWatch.probing = true;
  const answer = await askAgent();
  agentWatch.probing = false;
  if (dash.stopped) return;
  if (answer === 'ok') agentBack();
  else agentGone(answer);
  watchAgent();
}

// A request found no agent at all: shown at once, and asked again at once,
// since a connection can also break while the agent runs on.
function agentUnreachable() {
  if (dash.stopped) return;
  agentGone('stopped');
  probeAgentNow();
}

function lostError() {
  return Object.assign(new Error(lostTexts().label), { agentLost: true });
}

function agentGone(state) {
  if (state === agentWatch.state) return;
  if (!agentLost()) agentWatch.since = Date.now();
  agentWatch.state = state;
  for (const read of agentWatch.reads) read.abort();
  renderAgentLost();
}

// The agent answers again. Returns how it was: a stopped one is a new
// process, which counts its changes from 0.
function agentAnswering() {
  const was = agentWatch.state;
  if (was === 'ok') return was;
  agentWatch.state = 'ok';
  if (was === 'stopped') dash.eventSeq = 0;
  clearAgentLost();
  for (const resolve of agentWatch.waiters.splice(0)) resolve();
  return was;
}

async function agentBack() {
  const was = agentAnswering();
  if (was === 'ok') return;
  if (was === 'stopped' || agentWatch.missedState || !dash.currentState) {
    agentWatch.missedState = false;
    await Requests.refreshAll();
    return;
  }
  // An agent that did not run changed nothing: its last state still holds,
  // and the events request kept waiting through the hang.
  const updated = $('footer-updated').textContent;
  Render.render(dash.currentState);
  setText($('footer-updated'), updated);
  Timers.scheduleDegraded();
}

function agentAnswersAgain() {
  if (!agentLost()) return Promise.resolve();
  return new Promise((resolve) => agentWatch.waiters.push(resolve));
}

// ---------------------------------------------------------------- the lost view

function lostTexts() {
  const linux = !!dash.currentState && str(dash.currentState.os) === 'linux';
  if (agentWatch.state === 'hung') {
    const since = new Date(agentWatch.since || Date.now()).toLocaleTimeString('fr-FR');
    return {
      label: 'ZANTO Sorvane ne répond pas',
      word: 'sans réponse',
      button: 'Sans réponse — Réessayer',
      advice: 'L’agent est bloqué depuis ' + since + '. Patientez quelques secondes ; s’il ne reprend pas, ' +
        'quittez-le depuis ' + (linux ? 'le moniteur système' : 'le Moniteur d’activité') +
        ' puis relancez ZANTO Sorvane. Cette page se reconnecte d’elle-même.',
    };
  }
  return {
    label: 'ZANTO Sorvane est arrêté',
    word: 'arrêté',
    button: 'Arrêté — Réessayer',
    advice: 'Relancez ZANTO Sorvane ' +
      (linux ? 'depuis le menu des applications' : 'depuis le dossier Applications ou le Launchpad') +
      ' : cette page se reconnecte d’elle-même dès qu’il répond.',
  };
}

// The controls that act through the agent.
const AGENT_CONTROLS = ['manual-add-button', 'autostart-switch', 'dashboard-switch', 'network-switch',
  'offline-minutes', 'quit-button'];

// Everything the page says for the agent says that it does not answer; the
// last state stays in view, greyed, its actions out of reach.
function renderAgentLost() {
  const t = lostTexts();
  const shown = !!dash.currentState;
  setText($('connection-label'), t.label);
  Render.setDot('error');
  const line = shown ? 'Dernier état reçu à ' + $('footer-updated').textContent.replace(/^.*: /, '') : 'Aucun état reçu';
  setText($('server-line'), line);
  setTitle($('server-line'), line);
  $('server-advice').hidden = true;
  Render.setConnectionTest('offline', t.button, 'Vérifier si ZANTO Sorvane répond');
  $('agent-strip-title').textContent = t.label + '.';
  $('agent-strip-text').textContent = t.advice;
  $('agent-strip').hidden = false;
  for (const id of ['approval-strip', 'desk-strip', 'pairing-guide']) $(id).hidden = true;

  setText($('footer-service'), 'API ZANTO : INCONNUE (agent ' + t.word + ')');
  setText($('footer-channel'), 'Canal commandes : INCONNU');
  setText($('footer-watch'), 'Surveillance : agent ' + t.word);
  setText($('footer-keys'), 'ZANTO KEY : état inconnu');
  setText($('preview-label'), t.label);
  setText($('preview-keys'), 'État des clés inconnu');

  setText($('keys-hint'), 'État inconnu · dernier état reçu affiché');
  const list = $('key-list');
  list.classList.add('stale');
  list.inert = true;
  const waiting = list.querySelector(':scope > .empty');
  if (waiting) setText(waiting, 'Clés inconnues tant que ZANTO Sorvane ne répond pas.');

  for (const id of AGENT_CONTROLS) {
    const el = $(id);
    if (el.disabled) continue;
    el.disabled = true;
    el.classList.add('unknown');
    agentWatch.disabled.push(el);
  }
  clearTimeout(dash.degradedTimer);
  dash.degradedTimer = null;
  toast(t.label);
}

// render() then shows the state again.
function clearAgentLost() {
  $('agent-strip').hidden = true;
  const list = $('key-list');
  list.classList.remove('stale');
  list.inert = false;
  for (const el of agentWatch.disabled.splice(0)) {
    el.disabled = false;
    el.classList.remove('unknown');
  }
}

return { agentWatch, agentLost, requestOpened, requestClosed, probeAgentNow, agentUnreachable,
  lostError, agentAnswering, agentAnswersAgain, lostTexts };
});
