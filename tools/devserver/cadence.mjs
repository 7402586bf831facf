// The cadence of an agent's server channel as the server sees it: each
// device's requests in order of arrival, checked against the timing rules
// its poll loop and its transport must keep. Pure: times are milliseconds
// of a monotonic clock given by the caller, and each departure comes back as
// { seq, rule, path, detail } for the request it was found on.
//
// Lower bounds are tight: the agent waits after it has read a reply, so a
// request can never come early but by the clocks' granularity. Upper bounds
// carry slack for a loaded machine (building a state report runs tools).

// Requests of the poll loop's task; the others come from dashboard tasks at
// any time and only meet the transport's rules.
const LOOP = new Set(['poll', 'result', 'pair', 'recover', 'register_secret']);
const PAIRING = new Set(['pair', 'recover', 'register_secret']);

export const TIMEOUT_MS = {
  pair: 15000,
  recover: 15000,
  register_secret: 12000,
  poll: 12000,
  result: 15000,
  mobile_code_verify: 12000,
  presence: 5000,
  preferred_key_set: 12000,
  key_binding_update_batch: 15000,
  ticket_request: 12000,
  approval_history: 12000,
  approval_history_purge: 15000,
};

export const RULES_MS = {
  retryPause: 120,
  burstInterval: 700,
  steadyInterval: 5000,
  statePeriod: 20000,
  quickPeriod: 4000,
  failurePause: 2000,
  // Polls that failed without any response (a time-out, a connection
  // broken twice) for this long are spaced out: each pause twice the last,
  // up to the longest. A response of any kind ends the outage.
  silentOutage: 120000,
  longestOutagePause: 60000,
  betweenRuns: 3000,
  // 5 s between a run's pairing attempts, 3 s when the loop pairs again
  // inside a run: the server cannot tell which, so the shorter holds.
  pairingPause: 3000,
  shortestBurst: 3000,
  resultWaits: [0, 500, 1000, 2000, 4000, 8000],
};

export const SLACK_MS = {
  early: 25, // clock granularity
  retry: 2500, // a second attempt: a pause and a new connection
  plain: 4000, // a poll without the state report
  state: 8000, // a poll that builds the state report (scan, drives, hardware)
  stall: 1000, // how late a request may be stamped after it was sent
};

// A third attempt follows the second as the second the first; the next
// request with the same body (a result's next delivery, 500 ms on) is no
// attempt of the same exchange.
const THIRD_WINDOW = 300;

// Words of a 400 reply that make the agent drop its token.
const REJECTING = ['invalide', 'revoqu', 'révoqu', 'autorisation'];

// What the agent makes of an answer: 'ok', 'command' (a poll that carried
// one), 'rejected' (a poll whose token was refused), 'failed', 'broken'
// (connection reset, closed or cut: retried once), 'hung' (no answer
// before its time-out). reply: the object answered, null when none or not
// an object.
export function agentOutcome(action, status, reply) {
  const ok = status >= 200 && status <= 299 && (reply === null || reply.ok !== false);
  if (ok) {
    if (action === 'poll' && reply && isObject(reply.command)) return 'command';
    // A token to keep: 32 characters or more, visible ASCII only.
    if ((action === 'pair' || action === 'recover') && !/^[\x21-\x7e]{32,}$/.test(reply?.token ?? ''))
      return 'failed';
    return 'ok';
  }
  if (action === 'poll') {
    if (status === 401 || status === 403) return 'rejected';
    const error = typeof reply?.error === 'string' ? reply.error.toLowerCase() : '';
    if (status === 400 && REJECTING.some((w) => error.includes(w))) return 'rejected';
  }
  return 'failed';
}

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

const ms = (n) => `${Math.round(n)} ms`;

export class Cadence {
  // slow: factor applied to the upper slack (sanitizer builds).
  constructor({ slow = 1 } = {}) {
    this.enabled = true;
    this.slow = slow;
    this.devices = new Map();
    this.bySeq = new Map(); // seq -> attempt, until settled
  }

  device(uid) {
    let d = this.devices.get(uid);
    if (!d) {
      d = { last: null, attempts: new Map(), lastStateAt: null, quickFrom: null, runStartAt: null, expectRunStart: false, outage: null };
      this.devices.set(uid, d);
    }
    return d;
  }

  late(kind) {
    return SLACK_MS[kind] * this.slow;
  }

  // A request has arrived. r: { seq, at, action, device, key (token and
  // body: equal for a second attempt), state (a poll carrying the state
  // report), commandId (a result's command id as written), console (a pair
  // with a code typed at the console) }.
  arrive(r) {
    if (!this.enabled || !r.device || !r.action) return [];
    const found = [];
    const add = (rule, path, detail) => found.push({ seq: r.seq, rule, path, detail });
    const d = this.device(r.device);
    const attempt = { ...r, kind: null, number: 1 };
    this.bySeq.set(r.seq, attempt);

    // The transport: one second attempt, 120 ms after a broken connection.
    for (const [key, prior] of d.attempts) {
      if (prior.action !== r.action || prior.kind !== 'broken') continue;
      const gap = r.at - prior.at;
      if (key === r.key && prior.number === 1 && !prior.answered) {
        prior.answered = true;
        attempt.number = 2;
        attempt.logical = prior.logical;
        if (gap < RULES_MS.retryPause - SLACK_MS.early)
          add('retry', 'transport', `second attempt ${ms(gap)} after a broken connection; the agent waits 120 ms`);
        else if (gap > RULES_MS.retryPause + this.late('retry'))
          add('retry', 'transport', `second attempt ${ms(gap)} after a broken connection; it follows 120 ms after`);
      } else if (key === r.key && prior.number === 2 && gap < RULES_MS.retryPause + THIRD_WINDOW) {
        add('retry', 'transport', `third attempt ${ms(gap)} after a broken connection; the agent makes two`);
        attempt.number = 3;
        attempt.logical = prior.logical;
      } else if (prior.number === 1 && !prior.answered) {
        found.push({ seq: prior.seq, rule: 'retry', path: 'transport', detail: `no second attempt after a broken connection (${r.action} #${r.seq} came instead)` });
        d.attempts.delete(key);
      }
    }
    d.attempts.set(r.key, attempt);
    if (attempt.number > 1) return found;

    if (!LOOP.has(r.action)) return found;
    attempt.logical = { ...r, kind: null, endAt: r.at, delivery: 0 };
    const prev = d.last;
    // An outage that begins here begins at a moment the server knows.
    attempt.logical.afterResponse =
      !!prev && prev.kind !== null && prev.responded && r.at - prev.endAt <= RULES_MS.steadyInterval + this.late('state');
    d.last = attempt.logical;
    if (prev && prev.kind !== null) this.sequence(d, prev, attempt.logical, add);
    if (r.action === 'poll') {
      if (!r.state && d.runStartAt !== null && r.at - d.runStartAt < RULES_MS.shortestBurst)
        add('state', 'state', `poll ${ms(r.at - d.runStartAt)} into a run without the state report; every poll of the start-up burst carries it`);
      if (!r.state && d.lastStateAt !== null && r.at - d.lastStateAt > RULES_MS.statePeriod + this.late('plain'))
        add('state', 'state', `poll without the state report ${ms(r.at - d.lastStateAt)} after the last one; it is sent every 20 s`);
      if (r.state) d.lastStateAt = r.at;
    }
    return found;
  }

  // Rules between a loop request and the one before it.
  sequence(d, p, r, add) {
    if (p.responded) d.outage = null;
    const gap = r.at - p.endAt;
    const hung = p.kind === 'hung';
    const waited = hung ? TIMEOUT_MS[p.action] - SLACK_MS.stall : 0;
    const tooSoon = (pause, what) => {
      if (gap < waited + pause - SLACK_MS.early)
        add('timing', r.action, `${r.action} ${ms(gap)} after ${what}; the agent waits ${ms(pause)}${hung ? ` after its ${ms(TIMEOUT_MS[p.action])} time-out` : ''}`);
    };
    const tooLate = (pause, slack, what) => {
      if (gap > (hung ? TIMEOUT_MS[p.action] : 0) + pause + this.late(slack))
        add('timing', r.action, `${r.action} ${ms(gap)} after ${what}; it follows ${ms(pause)} after`);
    };
    const needsState = (why) => {
      if (r.action === 'poll' && !r.state) add('state', 'state', `poll without the state report ${why}`);
    };

    if (p.action === 'poll') {
      if (p.kind === 'command') {
        if (r.action === 'poll') add('sequence', 'action', `poll while the command of poll #${p.seq} awaits its result`);
        return;
      }
      if (p.kind === 'rejected') {
        if (PAIRING.has(r.action)) {
          d.expectRunStart = true;
          tooSoon(RULES_MS.betweenRuns, 'the token was refused (the pause between runs)');
        }
        return;
      }
      if (r.action !== 'poll') return; // pairing again, or another run of the agent
      if (p.kind === 'ok') {
        tooSoon(RULES_MS.burstInterval, 'a successful poll');
        const quickOver = d.quickFrom === null || p.at >= d.quickFrom + RULES_MS.quickPeriod;
        if (!p.state && quickOver) tooSoon(RULES_MS.steadyInterval, 'a successful poll in the steady state');
        if (!r.state) tooLate(RULES_MS.steadyInterval, 'plain', 'a successful poll');
        return;
      }
      // failed, broken (both attempts), hung
      needsState('after a failed poll');
      if (p.responded || this.youngOutage(d, p)) {
        tooSoon(RULES_MS.failurePause, 'a failed poll');
        tooLate(RULES_MS.failurePause, 'state', 'a failed poll');
      } else {
        this.spacedOut(d, p, r, add);
      }
      if (d.outage) d.outage.lastPause = r.at - this.failedAt(p);
      return;
    }

    if (p.action === 'result') {
      if (p.kind === 'ok') {
        if (r.action !== 'poll') return;
        d.quickFrom = r.at;
        needsState('after a delivered result');
        tooLate(0, 'state', 'a delivered result');
        return;
      }
      const made = p.delivery;
      if (r.action === 'result' && r.commandId === p.commandId) {
        r.delivery = made + 1;
        if (made >= RULES_MS.resultWaits.length) {
          add('retry', 'command_id', `delivery attempt ${made + 1} of the result of command ${p.commandId}; the agent makes ${RULES_MS.resultWaits.length}`);
          return;
        }
        const wait = RULES_MS.resultWaits[made];
        tooSoon(wait, `delivery attempt ${made} failed`);
        tooLate(wait, 'plain', `delivery attempt ${made} failed`);
        return;
      }
      if (r.action === 'poll') {
        if (made < RULES_MS.resultWaits.length)
          add('retry', 'command_id', `result of command ${p.commandId} given up after ${made} attempt(s); the agent makes ${RULES_MS.resultWaits.length}`);
        needsState('after an undelivered result');
        tooSoon(RULES_MS.burstInterval, 'an undelivered result');
      }
      return;
    }

    // Pairing requests.
    if (p.kind === 'ok') return;
    // A failed recovery is followed at once by a pairing with the bootstrap
    // record in the same attempt; codes typed at the console follow the user.
    const nextAttempt =
      PAIRING.has(r.action) && ((p.action === 'pair' && !p.console) || (p.action === 'recover' && r.action !== 'pair'));
    if (nextAttempt) tooSoon(RULES_MS.pairingPause, `a failed ${p.action} (the pairing cadence)`);
  }

  // When the agent learnt that poll p failed.
  failedAt(p) {
    return p.endAt + (p.kind === 'hung' ? TIMEOUT_MS[p.action] : 0);
  }

  // Whether the agent still retries every 2 s after p, a poll that failed
  // without a response: the outage it belongs to began, as far as the
  // server saw, less than 2 minutes before. The outage is noted on d.
  youngOutage(d, p) {
    const at = this.failedAt(p);
    if (!d.outage) d.outage = { since: at, known: p.afterResponse, lastPause: null };
    return d.outage.known && at - d.outage.since < RULES_MS.silentOutage - this.late('state');
  }

  // A spaced-out pause: at most twice the last one, at most 60 s. It has no
  // lower bound: the dashboard's retry or a change of the agent's network,
  // which the server cannot see, ends it at once, and the outage then counts
  // from its start again, with pauses shorter than these bounds. For the
  // same reason an agent that never spaces out cannot be told from one that
  // is woken at each pause.
  spacedOut(d, p, r, add) {
    const pause = r.at - this.failedAt(p);
    const last = d.outage.lastPause ?? RULES_MS.longestOutagePause;
    const bound = Math.min(RULES_MS.longestOutagePause, 2 * Math.max(last, RULES_MS.failurePause));
    if (pause > bound + this.late('state'))
      add('timing', r.action, `poll ${ms(pause)} after a poll that failed without a response, the last pause ${ms(last)}; ` +
        `spaced out, each pause is at most twice the last and at most ${ms(RULES_MS.longestOutagePause)}`);
  }

  // What the agent was answered (see agentOutcome), for the request seq:
  // responded, whether any response reached it (a reply cut short is one;
  // a time-out or a reset connection is none).
  settle(seq, kind, responded = kind !== 'hung' && kind !== 'broken') {
    const attempt = this.bySeq.get(seq);
    if (!attempt) return;
    this.bySeq.delete(seq);
    attempt.kind = kind;
    const d = this.devices.get(attempt.device);
    // Only a broken attempt waits for its second.
    if (kind !== 'broken' && d?.attempts.get(attempt.key) === attempt) d.attempts.delete(attempt.key);
    const logical = attempt.logical;
    if (!logical) return;
    // A broken first attempt is settled by its second.
    if (kind === 'broken' && attempt.number === 1) {
      logical.pendingBroken = true;
      logical.kind = 'failed';
      return;
    }
    logical.kind = kind === 'broken' ? 'failed' : kind;
    logical.endAt = attempt.at;
    logical.responded = responded;
    if (logical.action === 'result' && logical.delivery === 0) logical.delivery = 1;
    if (d && (logical.action === 'pair' || logical.action === 'recover') && kind === 'ok' && d.expectRunStart) {
      d.expectRunStart = false;
      d.runStartAt = logical.at;
    }
  }

  // First attempts broken before now whose second attempt never came.
  flush(now) {
    const found = [];
    for (const d of this.devices.values())
      for (const [key, prior] of d.attempts) {
        if (prior.kind !== 'broken' || prior.number !== 1 || prior.answered) continue;
        if (now - prior.at <= RULES_MS.retryPause + this.late('retry')) continue;
        found.push({ seq: prior.seq, rule: 'retry', path: 'transport', detail: `no second attempt within ${ms(now - prior.at)} after a broken connection` });
        d.attempts.delete(key);
      }
    return found;
  }
}
