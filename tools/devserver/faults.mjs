// Faults injected into the agent side of the server (never into the control
// API): each one matches an action ("*" any agent request, "probe" the
// HEAD /login.php probe) and serves for its next `count` requests.
//
// kind     effect                                                  action run?
// delay    waits `ms`, then answers normally                       yes
// reset    resets the connection (TCP RST) without an answer       no
// close    closes the connection (FIN) without an answer           no
// hang     never answers; the connection stays until the client    no
//          gives up or the server stops
// status   answers `status` with {"ok":false} and `error` if given no
// body     answers `status` (default 200) with the raw text `body`, no
//          or with `size` bytes of valid JSON padding
// cut      answers normally but closes after `bytes` bytes of the  yes
//          body (default: half), Content-Length announcing all
// rewrite  answers normally with every `find` in the encoded reply   yes
//          replaced by the bytes of `replace_base64` (bytes that no
//          JSON writer sends: invalid UTF-8, deep nesting)
// Every kind also takes `ms`: a wait before the fault acts.

const KINDS = new Set(['delay', 'reset', 'close', 'hang', 'status', 'body', 'cut', 'rewrite']);
export const PROCESSED = new Set(['delay', 'cut', 'rewrite']);

export class Faults {
  constructor() {
    this.list = [];
    this.nextId = 1;
  }

  // Returns the fault or throws an Error with a message for the caller.
  add(fields) {
    if (!fields || typeof fields !== 'object') throw new Error('fault must be an object');
    const f = {
      id: this.nextId,
      kind: fields.kind,
      action: fields.action ?? '*',
      count: fields.count ?? 1,
      ms: fields.ms ?? 0,
    };
    if (!KINDS.has(f.kind)) throw new Error(`unknown fault kind ${JSON.stringify(fields.kind)}`);
    if (typeof f.action !== 'string' || f.action === '') throw new Error('action must be a non-empty string');
    if (!Number.isInteger(f.count) || f.count < 1) throw new Error('count must be a positive integer');
    if (!Number.isInteger(f.ms) || f.ms < 0 || f.ms > 600000) throw new Error('ms must be 0 to 600000');
    if (f.kind === 'delay' && f.ms === 0) throw new Error('delay needs ms');
    if (f.kind === 'status' || f.kind === 'body') {
      f.status = fields.status ?? (f.kind === 'body' ? 200 : undefined);
      if (!Number.isInteger(f.status) || f.status < 100 || f.status > 599) throw new Error('status must be 100 to 599');
    }
    if (f.kind === 'status' && fields.error !== undefined) {
      if (typeof fields.error !== 'string') throw new Error('error must be a string');
      f.error = fields.error;
    }
    if (f.kind === 'body') {
      if (typeof fields.body === 'string') f.body = fields.body;
      else if (Number.isInteger(fields.size) && fields.size >= 2 && fields.size <= 16 * 1024 * 1024) f.body = paddedJSON(fields.size);
      else throw new Error('body needs a string body or a size of 2 to 16777216 bytes');
    }
    if (f.kind === 'rewrite') {
      if (typeof fields.find !== 'string' || fields.find === '') throw new Error('rewrite needs a non-empty find');
      if (typeof fields.replace_base64 !== 'string') throw new Error('rewrite needs replace_base64');
      f.find = fields.find;
      f.replace_base64 = fields.replace_base64;
    }
    if (f.kind === 'cut' && fields.bytes !== undefined) {
      if (!Number.isInteger(fields.bytes) || fields.bytes < 0) throw new Error('bytes must be a non-negative integer');
      f.bytes = fields.bytes;
    }
    this.nextId++;
    this.list.push(f);
    return f;
  }

  // The first fault for this request, with one use taken.
  take(action) {
    const f = this.list.find((x) => x.action === action || x.action === '*');
    if (!f) return null;
    f.count--;
    if (f.count === 0) this.list.splice(this.list.indexOf(f), 1);
    return f;
  }

  clear() {
    const n = this.list.length;
    this.list = [];
    return n;
  }
}

// Every occurrence of find in bytes replaced.
export function rewriteBytes(bytes, find, replacement) {
  const needle = Buffer.from(find);
  const parts = [];
  let from = 0;
  for (let at = bytes.indexOf(needle); at >= 0; at = bytes.indexOf(needle, from)) {
    parts.push(bytes.subarray(from, at), replacement);
    from = at + needle.length;
  }
  parts.push(bytes.subarray(from));
  return Buffer.concat(parts);
}

// A JSON object of exactly n bytes that says ok true.
function paddedJSON(n) {
  const head = '{"ok":true,"pad":"';
  const tail = '"}';
  if (n < head.length + tail.length) return '{}'.padEnd(n, ' ');
  return head + 'x'.repeat(n - head.length - tail.length) + tail;
}
