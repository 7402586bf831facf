// The development server's cadence rules on their own: sequences of one
// device's requests, with their arrival times and what the agent was
// answered, as an agent keeping the poll loop's rules sends them (nothing
// recorded) and as each departure sends them (exactly its rule recorded).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Cadence, agentOutcome, RULES_MS, SLACK_MS, TIMEOUT_MS } from '../../tools/devserver/cadence.mjs';

// A step: [arrival ms, action, what the agent was answered, options]. The
// options: state (a poll with the report), id (a result's command id),
// console (a pair with a typed code), body (tells requests of the same
// action apart; a second attempt repeats its first).
function play(steps, { flushAt, slow = 1 } = {}) {
  const cadence = new Cadence({ slow });
  const found = [];
  steps.forEach(([at, action, outcome, o = {}], n) => {
    const seq = n + 1;
    const key = `${action}|${o.state ? 'state' : ''}|${o.id ?? ''}|${o.body ?? ''}`;
    found.push(...cadence.arrive({ seq, at, action, device: 'ZTVL-d', key, state: !!o.state, commandId: o.id ?? null, console: !!o.console }));
    if (outcome) cadence.settle(seq, outcome);
  });
  if (flushAt !== undefined) found.push(...cadence.flush(flushAt));
  return found;
}

const S = { state: true };
// Polls every interval ms from `from`, each answered ok.
const polls = (from, count, interval, opts = {}) =>
  Array.from({ length: count }, (_, n) => [from + n * interval, 'poll', 'ok', opts]);

// Polls from `from` that fail without a response (each hangs until its
// time-out), with the pauses after them; returns the steps and the time of
// the poll after the last pause.
function silentPolls(from, pauses) {
  const steps = [];
  let at = from;
  for (const pause of pauses) {
    steps.push([at, 'poll', 'hung', S]);
    at += TIMEOUT_MS.poll + pause;
  }
  return { steps, next: at };
}
const repeat = (n, x) => Array(n).fill(x);
// A poll answered at 0, then an outage whose first 2 minutes take 9 polls
// 2 s apart.
const outage = (spaced) => silentPolls(5010, [...repeat(9, 2000), ...spaced]);

const keeping = [
  ['a run: burst with the state every 700 ms, then steady polls every 5 s', [
    [0, 'register_secret', 'ok'],
    ...polls(10, 5, 720, S),
    [3620, 'poll', 'ok'],
    [8640, 'poll', 'ok'],
    [13660, 'poll', 'ok'],
    [18680, 'poll', 'ok'],
    [23700, 'poll', 'ok', S],
  ]],
  ['a command, its result, then at once a poll with the state and quick polls for 4 s', [
    [0, 'poll', 'command'],
    [30000, 'result', 'ok', { id: '7' }],
    [30040, 'poll', 'ok', S],
    ...polls(30750, 5, 710),
    [30750 + 4 * 710 + 5000, 'poll', 'ok'],
  ]],
  ['a failed poll, then 2 s later one with the state', [
    [0, 'poll', 'ok'],
    [5010, 'poll', 'failed'],
    [7020, 'poll', 'ok', S],
  ]],
  ['a broken connection retried once after 120 ms', [
    [0, 'poll', 'broken'],
    [125, 'poll', 'ok'],
    [5130, 'poll', 'ok'],
  ]],
  ['a broken connection twice, then the failure pause', [
    [0, 'poll', 'broken'],
    [125, 'poll', 'broken'],
    [2140, 'poll', 'ok', S],
  ]],
  ['failing polls whose state reports are the same, each broken twice', [
    [0, 'poll', 'broken', S],
    [125, 'poll', 'broken', S],
    [2130, 'poll', 'broken', S],
    [2255, 'poll', 'broken', S],
    [4260, 'poll', 'broken', S],
    [4385, 'poll', 'ok', S],
  ]],
  ['a result broken twice, then delivered 500 ms later', [
    [0, 'result', 'broken', { id: '12' }],
    [125, 'result', 'broken', { id: '12' }],
    [630, 'result', 'ok', { id: '12' }],
    [650, 'poll', 'ok', S],
  ]],
  ['no retry after a time-out, the failure pause after it', [
    [0, 'poll', 'hung'],
    [TIMEOUT_MS.poll + 2010, 'poll', 'ok', S],
  ]],
  ['a refused token: 3 s between runs, then recovery and a burst', [
    [0, 'poll', 'rejected'],
    [3010, 'recover', 'ok'],
    ...polls(3050, 4, 710, S),
  ]],
  ['a result delivered on its third attempt', [
    [0, 'result', 'failed', { id: '9' }],
    [505, 'result', 'failed', { id: '9' }],
    [1510, 'result', 'ok', { id: '9' }],
    [1530, 'poll', 'ok', S],
  ]],
  ['a result given up after six attempts, then a poll with the state', [
    ...[0, 505, 1510, 3520, 7530, 15540].map((at) => [at, 'result', 'failed', { id: '11' }]),
    [16250, 'poll', 'ok', S],
  ]],
  ['recovery refused, then auto pairing at once, then the pairing cadence', [
    [0, 'recover', 'failed'],
    [15, 'pair', 'failed'],
    [5020, 'recover', 'failed'],
    [5030, 'pair', 'ok'],
  ]],
  ['codes typed at the console', [
    [0, 'pair', 'failed', { console: true }],
    [700, 'pair', 'ok', { console: true }],
  ]],
  ['an outage without a response: 2 s for 2 minutes, then spaced out doubling up to 60 s', (() => {
    const o = outage([4000, 8000, 16000, 32000, 60000, 60000]);
    return [[0, 'poll', 'ok'], ...o.steps, [o.next, 'poll', 'ok', S]];
  })()],
  ['a spaced-out pause ended early by a wake the server cannot see, then 2 s again', (() => {
    const o = outage([4000, 8000, 700]);
    const again = silentPolls(o.next, [2000, 2000]);
    return [[0, 'poll', 'ok'], ...o.steps, ...again.steps, [again.next, 'poll', 'ok', S]];
  })()],
  ['an outage that began before the server saw it, spaced out from its first poll', [
    ...silentPolls(0, [60000]).steps,
    [TIMEOUT_MS.poll + 60000, 'poll', 'ok', S],
  ]],
  ['dashboard requests between polls', [
    [0, 'poll', 'ok'],
    [100, 'approval_history', 'ok'],
    [200, 'ticket_request', 'broken'],
    [330, 'ticket_request', 'ok'],
    [5010, 'poll', 'ok'],
  ]],
];

test('a device keeping the rules records nothing', () => {
  for (const [name, steps] of keeping) assert.deepEqual(play(steps, { flushAt: 120000 }), [], name);
});

// [name, steps, [seq, rule, detail] of each departure, play options]
const departures = [
  ['a poll 300 ms after a successful one', [[0, 'poll', 'ok', S], [300, 'poll', 'ok', S]], [[2, 'timing', /300 ms after a successful poll; the agent waits 700 ms/]]],
  ['a steady poll after 1 s', [[0, 'poll', 'ok'], [1000, 'poll', 'ok']], [[2, 'timing', /steady state; the agent waits 5000 ms/]]],
  ['a quick poll 4 s after the poll that followed a result', [
    [0, 'result', 'ok', { id: '1' }], [20, 'poll', 'ok', S], [4100, 'poll', 'ok'], [4810, 'poll', 'ok'],
  ], [[4, 'timing', /steady state/]]],
  ['a plain poll 10 s after a successful one', [[0, 'poll', 'ok'], [10000, 'poll', 'ok']], [[2, 'timing', /10000 ms after a successful poll; it follows 5000 ms after/]]],
  ['no state after a failed poll', [[0, 'poll', 'failed'], [2100, 'poll', 'ok']], [[2, 'state', /after a failed poll/]]],
  ['a poll 500 ms after a failed one', [[0, 'poll', 'failed'], [500, 'poll', 'ok', S]], [[2, 'timing', /waits 2000 ms/]]],
  ['no second attempt after a broken connection', [[0, 'poll', 'broken'], [2100, 'poll', 'ok', S]], [[1, 'retry', /no second attempt/]]],
  ['no second attempt at all', [[0, 'result', 'broken', { id: '1' }]], [[1, 'retry', /no second attempt within/]], { flushAt: 5000 }],
  ['a second attempt at once', [[0, 'poll', 'broken'], [20, 'poll', 'ok']], [[2, 'retry', /20 ms after a broken connection; the agent waits 120 ms/]]],
  ['a third attempt', [[0, 'poll', 'broken'], [125, 'poll', 'broken'], [250, 'poll', 'ok']], [[3, 'retry', /third attempt/]]],
  ['a second attempt after a time-out', [[0, 'poll', 'ok'], [5010, 'poll', 'hung'], [5010 + TIMEOUT_MS.poll + 120, 'poll', 'ok']], [
    [3, 'state', /after a failed poll/],
    [3, 'timing', /after its 12000 ms time-out/],
  ]],
  ['a pause of 16 s half a minute into an outage', (() => {
    const o = silentPolls(5010, [2000, 2000, 16000]);
    return [[0, 'poll', 'ok'], ...o.steps, [o.next, 'poll', 'ok', S]];
  })(), [[5, 'timing', /it follows 2000 ms after/]]],
  ['a spaced-out pause more than twice the last', (() => {
    const o = outage([4000, 30000]);
    return [[0, 'poll', 'ok'], ...o.steps, [o.next, 'poll', 'ok', S]];
  })(), [[13, 'timing', /the last pause 4000 ms; spaced out, each pause is at most twice the last/]]],
  ['a spaced-out pause past 60 s', (() => {
    const o = outage([4000, 8000, 16000, 32000, 60000, 75000]);
    return [[0, 'poll', 'ok'], ...o.steps, [o.next, 'poll', 'ok', S]];
  })(), [[17, 'timing', /poll 75000 ms after .* at most 60000 ms/]]],
  ['a refusal ends the outage: the next one starts at 2 s again', (() => {
    const o = outage([4000, 8000]);
    const refused = [o.next, 'poll', 'failed', S];
    const again = silentPolls(o.next + 2010, [20000]);
    return [[0, 'poll', 'ok'], ...o.steps, refused, ...again.steps, [again.next, 'poll', 'ok', S]];
  })(), [[15, 'timing', /it follows 2000 ms after/]]],
  ['a result retried at once', [[0, 'result', 'failed', { id: '3' }], [100, 'result', 'ok', { id: '3' }]], [[2, 'timing', /waits 500 ms/]]],
  ['a seventh delivery attempt', [
    ...[0, 505, 1510, 3520, 7530, 15540, 31550].map((at) => [at, 'result', 'failed', { id: '4' }]),
  ], [[7, 'retry', /delivery attempt 7 .* the agent makes 6/]]],
  ['a result given up after one attempt', [[0, 'result', 'failed', { id: '5' }], [800, 'poll', 'ok', S]], [[2, 'retry', /given up after 1 attempt/]]],
  ['a poll before the result of its command', [[0, 'poll', 'command'], [800, 'poll', 'ok', S]], [[2, 'sequence', /awaits its result/]]],
  ['no state after a delivered result', [[0, 'result', 'ok', { id: '6' }], [50, 'poll', 'ok']], [[2, 'state', /after a delivered result/]]],
  ['a poll long after a delivered result', [[0, 'result', 'ok', { id: '6' }], [9000, 'poll', 'ok', S]], [[2, 'timing', /9000 ms after a delivered result/]]],
  ['recovery 500 ms after the token was refused', [[0, 'poll', 'rejected'], [500, 'recover', 'ok']], [[2, 'timing', /pause between runs/]]],
  ['a plain poll in the start-up burst', [
    [0, 'poll', 'rejected'], [3010, 'recover', 'ok'], [3050, 'poll', 'ok', S], [3760, 'poll', 'ok'],
  ], [[4, 'state', /into a run without the state report/]]],
  ['no state report for 25 s', [[0, 'poll', 'ok', S], ...polls(5010, 5, 5010)], [[6, 'state', /every 20 s/]]],
  ['a bootstrap pairing retried after 1 s', [[0, 'pair', 'failed'], [1000, 'pair', 'ok']], [[2, 'timing', /pairing cadence/]]],
  ['recovery retried after 1 s', [[0, 'recover', 'failed'], [1000, 'recover', 'ok']], [[2, 'timing', /pairing cadence/]]],
];

test('each departure records its rule, on the request that broke it', () => {
  for (const [name, steps, expected, opts] of departures) {
    const found = play(steps, opts);
    assert.equal(found.length, expected.length, `${name}: ${JSON.stringify(found)}`);
    expected.forEach(([seq, rule, detail], n) => {
      assert.deepEqual([found[n].seq, found[n].rule], [seq, rule], `${name}: ${JSON.stringify(found[n])}`);
      assert.match(found[n].detail, detail, name);
    });
  }
});

test('the slack of a slow build widens the upper bounds only', () => {
  const late = [[0, 'poll', 'ok'], [RULES_MS.steadyInterval + SLACK_MS.plain + 2000, 'poll', 'ok']];
  assert.equal(play(late).length, 1);
  assert.deepEqual(play(late, { slow: 4 }), []);
  assert.equal(play([[0, 'poll', 'ok', S], [300, 'poll', 'ok', S]], { slow: 4 }).length, 1);
});

test('turned off, nothing is recorded', () => {
  const cadence = new Cadence();
  cadence.enabled = false;
  assert.deepEqual(cadence.arrive({ seq: 1, at: 0, action: 'poll', device: 'D', key: 'k', state: false }), []);
});

test('what the agent makes of an answer', () => {
  const cases = [
    ['poll', 200, { ok: true }, 'ok'],
    ['poll', 200, null, 'ok'],
    ['poll', 200, { ok: true, command: { id: 1 } }, 'command'],
    ['poll', 200, { ok: false }, 'failed'],
    ['poll', 503, { ok: false }, 'failed'],
    ['poll', 401, { ok: false, error: 'jeton appareil révoqué' }, 'rejected'],
    ['poll', 403, null, 'rejected'],
    ['poll', 400, { ok: false, error: 'Autorisation RÉVOQUÉE' }, 'rejected'],
    ['poll', 400, { ok: false, error: 'requête non conforme' }, 'failed'],
    ['result', 401, { ok: false }, 'failed'],
    ['recover', 200, { ok: true, token: 'short' }, 'failed'],
    ['recover', 200, { ok: true, token: 'x'.repeat(32) }, 'ok'],
  ];
  for (const [action, status, reply, kind] of cases) assert.equal(agentOutcome(action, status, reply), kind, JSON.stringify([action, status, reply]));
});
