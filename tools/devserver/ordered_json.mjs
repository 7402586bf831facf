// A JSON reader that keeps what JSON.parse throws away and a strict peer
// needs: the order of each object's members (duplicates included), the
// literal text of each number, and whether the text was written compactly.

export class JsonSyntaxError extends Error {}

// Returns { value, keyOrder, numberText, compact, firstBlank }.
// keyOrder: WeakMap object -> member names in written order.
// numberText: Map JSON pointer ("/state/keys/0/size") -> literal text.
export function parseOrdered(text) {
  const keyOrder = new WeakMap();
  const numberText = new Map();
  let i = 0;
  let firstBlank = -1;

  const fail = (what) => {
    throw new JsonSyntaxError(`${what} at offset ${i}`);
  };
  const blanks = () => {
    const start = i;
    while (i < text.length && ' \t\n\r'.includes(text[i])) i++;
    if (i > start && firstBlank < 0) firstBlank = start;
  };
  const expect = (ch) => {
    if (text[i] !== ch) fail(`expected "${ch}"`);
    i++;
  };
  const escape = (p) => p.replace(/~/g, '~0').replace(/\//g, '~1');

  function string() {
    expect('"');
    let out = '';
    for (;;) {
      if (i >= text.length) fail('unterminated string');
      const c = text[i++];
      if (c === '"') return out;
      if (c < ' ') fail('control character in string');
      if (c !== '\\') {
        out += c;
        continue;
      }
      const e = text[i++];
      const simple = { '"': '"', '\\': '\\', '/': '/', b: '\b', f: '\f', n: '\n', r: '\r', t: '\t' };
      if (e in simple) out += simple[e];
      else if (e === 'u') {
        const hex = text.slice(i, i + 4);
        if (!/^[0-9a-fA-F]{4}$/.test(hex)) fail('bad \\u escape');
        out += String.fromCharCode(parseInt(hex, 16));
        i += 4;
      } else fail('bad escape');
    }
  }

  function number(path) {
    const m = /^-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?/.exec(text.slice(i, i + 400));
    if (!m) fail('bad value');
    i += m[0].length;
    numberText.set(path, m[0]);
    return Number(m[0]);
  }

  function value(path) {
    blanks();
    const c = text[i];
    let v;
    if (c === '{') {
      i++;
      v = {};
      const order = [];
      blanks();
      if (text[i] === '}') i++;
      else {
        for (;;) {
          blanks();
          const k = string();
          blanks();
          expect(':');
          const member = value(`${path}/${escape(k)}`);
          order.push(k);
          Object.defineProperty(v, k, { value: member, enumerable: true, writable: true, configurable: true });
          blanks();
          if (text[i] === ',') i++;
          else if (text[i] === '}') {
            i++;
            break;
          } else fail('expected "," or "}"');
        }
      }
      keyOrder.set(v, order);
    } else if (c === '[') {
      i++;
      v = [];
      blanks();
      if (text[i] === ']') i++;
      else {
        for (;;) {
          v.push(value(`${path}/${v.length}`));
          blanks();
          if (text[i] === ',') i++;
          else if (text[i] === ']') {
            i++;
            break;
          } else fail('expected "," or "]"');
        }
      }
    } else if (c === '"') v = string();
    else if (text.startsWith('true', i)) (v = true), (i += 4);
    else if (text.startsWith('false', i)) (v = false), (i += 5);
    else if (text.startsWith('null', i)) (v = null), (i += 4);
    else v = number(path);
    blanks();
    return v;
  }

  const v = value('');
  if (i !== text.length) fail('trailing data');
  return { value: v, keyOrder, numberText, compact: firstBlank < 0, firstBlank };
}

// JSON.stringify, with BigInt values written as the integers they are
// (command ids beyond 2^53).
export function stringifyExact(value) {
  const text = JSON.stringify(value, (_, v) => (typeof v === 'bigint' ? `\u0000bigint:${v}\u0000` : v));
  return text === undefined ? text : text.replace(/"\\u0000bigint:(-?[0-9]+)\\u0000"/g, '$1');
}
