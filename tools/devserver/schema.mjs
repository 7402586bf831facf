// A small schema checker for the JSON the agent sends. Each departure is
// pushed as { rule, path, detail }; nothing throws.

export const str = (o = {}) => ({ t: 'string', ...o });
export const bool = (o = {}) => ({ t: 'boolean', ...o });
export const int = (o = {}) => ({ t: 'integer', ...o });
export const nul = () => ({ t: 'null' });
export const any = () => ({ t: 'any' });
export const either = (...of) => ({ t: 'either', of });
export const arr = (items, o = {}) => ({ t: 'array', items, ...o });
// order: "sorted" (string-keyed map), "declared" (record: the order of
// `members`), or "free". optional: may be absent. omitEmpty: left out when
// empty or false, so present only with a non-empty / true value.
export const obj = (members, o = {}) => ({ t: 'object', members, order: 'sorted', optional: [], omitEmpty: [], ...o });

export function typeName(v) {
  if (v === null) return 'null';
  if (Array.isArray(v)) return 'array';
  return typeof v;
}

// "/state/keys/0/size" -> "state.keys[0].size"
export function displayPath(pointer) {
  if (pointer === '') return '(body)';
  let out = '';
  for (const raw of pointer.slice(1).split('/')) {
    const seg = raw.replace(/~1/g, '/').replace(/~0/g, '~');
    out += /^[0-9]+$/.test(seg) ? `[${seg}]` : out === '' ? seg : `.${seg}`;
  }
  return out;
}

function isEmptyValue(v) {
  return v === '' || v === false || v === null || v === undefined;
}

// ctx: { keyOrder, numberText, out }
export function check(value, schema, pointer, ctx) {
  const at = displayPath(pointer);
  const push = (rule, detail) => ctx.out.push({ rule, path: at, detail });
  const type = typeName(value);
  switch (schema.t) {
    case 'any':
      return;
    case 'either': {
      for (const s of schema.of) {
        const trial = { ...ctx, out: [] };
        check(value, s, pointer, trial);
        if (trial.out.length === 0) return;
      }
      // Report against the alternative of the same JSON type, if any.
      const same = schema.of.find((s) => s.t === type || (s.t === 'integer' && type === 'number'));
      if (same) return check(value, same, pointer, ctx);
      return push('type', `${at} is ${type}, expected ${schema.of.map((s) => s.t).join(' or ')}`);
    }
    case 'null':
      if (value !== null) push('type', `${at} is ${type}, expected null`);
      return;
    case 'boolean':
      if (type !== 'boolean') return push('type', `${at} is ${type}, expected boolean`);
      if ('eq' in schema && value !== schema.eq) push('value', `${at} is ${value}, expected ${schema.eq}`);
      return;
    case 'integer': {
      if (type !== 'number') return push('type', `${at} is ${type}, expected integer`);
      const lit = ctx.numberText.get(pointer) ?? String(value);
      if (!/^-?[0-9]+$/.test(lit)) return push('type', `${at} is written ${lit}, expected an integer literal`);
      if ('min' in schema && value < schema.min) push('value', `${at} is ${lit}, expected at least ${schema.min}`);
      return;
    }
    case 'string':
      if (type !== 'string') return push('type', `${at} is ${type}, expected string`);
      if ('eq' in schema && value !== schema.eq)
        return push('value', `${at} is ${JSON.stringify(value)}, expected ${JSON.stringify(schema.eq)}`);
      if (schema.oneOf && !schema.oneOf.includes(value))
        return push('value', `${at} is ${JSON.stringify(value)}, expected one of ${JSON.stringify(schema.oneOf)}`);
      if (schema.nonEmpty && value === '') return push('value', `${at} is empty`);
      if (schema.trimmed && value !== value.trim()) return push('value', `${at} ${JSON.stringify(value)} is not trimmed`);
      if (schema.re && !schema.re.test(value))
        push('value', `${at} ${JSON.stringify(value)} does not match ${schema.what || schema.re}`);
      return;
    case 'array':
      if (type !== 'array') return push('type', `${at} is ${type}, expected array`);
      if (schema.nonEmpty && value.length === 0) push('value', `${at} is an empty list`);
      value.forEach((item, n) => check(item, schema.items, `${pointer}/${n}`, ctx));
      return;
    case 'object':
      return checkObject(value, schema, pointer, ctx, push, type);
    default:
      throw new Error(`unknown schema type ${schema.t}`);
  }
}

function checkObject(value, schema, pointer, ctx, push, type) {
  const at = displayPath(pointer);
  if (type !== 'object') return push('type', `${at} is ${type}, expected object`);
  const written = ctx.keyOrder.get(value) ?? Object.keys(value);
  const seen = new Set();
  for (const k of written) {
    if (seen.has(k)) push('duplicate', `${at} has member ${JSON.stringify(k)} twice`);
    seen.add(k);
  }
  const declared = Object.keys(schema.members);
  for (const k of seen) {
    if (!(k in schema.members) && !schema.extra) push('member', `${at} has unexpected member ${JSON.stringify(k)}`);
  }
  for (const k of declared) {
    const present = seen.has(k);
    const optional = schema.optional.includes(k) || schema.omitEmpty.includes(k);
    if (!present) {
      if (!optional) push('member', `${at} lacks member ${JSON.stringify(k)}`);
      continue;
    }
    const memberPointer = `${pointer}/${k.replace(/~/g, '~0').replace(/\//g, '~1')}`;
    if (schema.omitEmpty.includes(k) && isEmptyValue(value[k])) {
      const where = displayPath(memberPointer);
      ctx.out.push({ rule: 'value', path: where, detail: `${where} is written although empty (it is left out when empty)` });
      continue;
    }
    check(value[k], schema.members[k], memberPointer, ctx);
  }
  const unique = written.filter((k, n) => written.indexOf(k) === n);
  if (schema.order === 'sorted') {
    const sorted = [...unique].sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
    if (unique.join('\u0000') !== sorted.join('\u0000'))
      push('order', `${at} members are not in sorted order: ${unique.join(',')} (expected ${sorted.join(',')})`);
  } else if (schema.order === 'declared') {
    const known = unique.filter((k) => k in schema.members);
    const expected = declared.filter((k) => known.includes(k));
    if (known.join('\u0000') !== expected.join('\u0000'))
      push('order', `${at} members are not in declaration order: ${known.join(',')} (expected ${expected.join(',')})`);
  }
}
