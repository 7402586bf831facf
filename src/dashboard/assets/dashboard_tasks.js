// Long work at the desk (an erase, a key creation): one line per task with
// its current step, newest first, while it runs and for five minutes after
// it ended; an ended task then leaves the strip by itself, without a request.
define('Tasks', ({ Base }) => {
const { dash, $, str, isObject, h } = Base;

const TASK_SHOWN_MS = 300000;
const TASK_LINES = 4; // the running ones always, then the newest ended ones
const TASK_STATES = { running: 'en cours', done: 'terminé', failed: 'échec' };

function taskTime(text) {
  const t = new Date(str(text));
  return Number.isNaN(t.getTime()) ? '' : t.toLocaleTimeString('fr-FR');
}

function taskLine(t) {
  const state = TASK_STATES[str(t.state)] ? str(t.state) : 'running';
  let step = str(t.step);
  if (state === 'failed' && str(t.message)) step += ' : ' + str(t.message);
  const when = state === 'running' ? 'depuis ' + taskTime(t.started_at) : 'à ' + taskTime(t.ended_at);
  return h('li', { class: 'task task-' + state, 'data-task': str(t.id) },
    h('span', { class: 'task-mark', 'aria-hidden': 'true' }),
    h('span', { class: 'task-state', text: TASK_STATES[state] + ' : ' }),
    h('strong', { class: 'task-title', text: str(t.title) }),
    h('span', { class: 'task-step', text: step, title: step }),
    h('span', { class: 'task-time', text: when }));
}

function renderTasks(s) {
  clearTimeout(dash.taskTimer);
  dash.taskTimer = null;
  const now = Date.now();
  let next = Infinity;
  const shown = (Array.isArray(s && s.tasks) ? s.tasks : []).filter((t) => {
    if (!isObject(t)) return false;
    if (str(t.state) === 'running') return true;
    const left = new Date(str(t.ended_at)).getTime() + TASK_SHOWN_MS - now;
    if (!(left > 0)) return false;
    next = Math.min(next, left);
    return true;
  });
  const running = shown.filter((t) => str(t.state) === 'running');
  const ended = shown.filter((t) => str(t.state) !== 'running');
  const lines = running.concat(ended.slice(0, Math.max(0, TASK_LINES - running.length)));
  $('task-strip').hidden = lines.length === 0;
  $('task-list').replaceChildren(...lines.map(taskLine));
  if (next !== Infinity) dash.taskTimer = setTimeout(() => renderTasks(dash.currentState), next + 50);
}

return { renderTasks };
});
