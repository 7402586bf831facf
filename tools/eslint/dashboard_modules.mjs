// A lint rule for the dashboard's script files (src/dashboard/assets): each
// file is one module, define('Name', ({ Other, ... }) => { ...; return {
// exported, ... }; }), named after its file. Between files there are no bare
// names, so no-undef no longer sees them: this rule checks every member one
// file takes from another, by name, against what that file returns. Files
// call each other in a circle, so a file's exports are only filled in when it
// has run: at its top level a file may read only files defined before it (in
// the page's include order), anything else inside its functions. An export
// that no other file takes is reported too.
import { readFileSync, statSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';

// dashboard_render.js -> Render
function moduleNameOf(file) {
  const m = /^dashboard_([a-z]+)\.js$/.exec(basename(file));
  return m ? m[1][0].toUpperCase() + m[1].slice(1) : null;
}

// The files the page includes into its script, in order.
function includedFiles(page) {
  const html = readFileSync(page, 'utf8');
  return [...html.matchAll(/<!--#include (dashboard_[a-z]+\.js)-->/g)].map((m) => join(dirname(page), m[1]));
}

// A module's parts as its syntax tree shows them, or { problem, node }.
function shapeOf(program) {
  const only = program.body.length === 1 ? program.body[0] : null;
  const call = only && only.type === 'ExpressionStatement' ? only.expression : null;
  const [name, factory] = call && call.type === 'CallExpression' && call.callee.name === 'define' ? call.arguments : [];
  if (!name || name.type !== 'Literal' || typeof name.value !== 'string' || !factory ||
      !['ArrowFunctionExpression', 'FunctionExpression'].includes(factory.type) || factory.body.type !== 'BlockStatement')
    return { problem: "a module file is one call: define('Name', ({ Other }) => { ... })", node: only || program };
  const imports = [];
  const param = factory.params[0];
  if (factory.params.length > 1 || (param && param.type !== 'ObjectPattern'))
    return { problem: 'a module takes one parameter, the other modules by name: ({ Base, Watch })', node: factory };
  for (const p of param ? param.properties : []) {
    if (p.type !== 'Property' || !p.shorthand || p.key.type !== 'Identifier')
      return { problem: 'other modules are taken by their own names: ({ Base, Watch })', node: p };
    imports.push(p.key.name);
  }
  const exports = new Map();
  const last = factory.body.body.at(-1);
  if (last && last.type === 'ReturnStatement') {
    if (!last.argument || last.argument.type !== 'ObjectExpression')
      return { problem: 'a module returns its exports as one object: return { a, b }', node: last };
    for (const p of last.argument.properties) {
      if (p.type !== 'Property' || !p.shorthand)
        return { problem: 'exports are named as they are declared: return { a, b }', node: p };
      exports.set(p.key.name, p);
    }
  }
  return { name: name.value, nameNode: name, factory, imports, exports };
}

// Every member of another module that a factory takes, as "Module.member",
// found by name (module names are capitalised, so no local hides them).
function usesOf(shape) {
  const uses = new Set();
  const walk = (node) => {
    if (!node || typeof node.type !== 'string') return;
    if (node.type === 'MemberExpression' && !node.computed && node.object.type === 'Identifier' &&
        shape.imports.includes(node.object.name))
      uses.add(node.object.name + '.' + node.property.name);
    if (node.type === 'VariableDeclarator' && node.init && node.init.type === 'Identifier' &&
        shape.imports.includes(node.init.name) && node.id.type === 'ObjectPattern') {
      for (const p of node.id.properties) if (p.type === 'Property' && !p.computed) uses.add(node.init.name + '.' + p.key.name);
    }
    for (const [key, value] of Object.entries(node)) {
      if (key === 'parent') continue;
      if (Array.isArray(value)) value.forEach(walk);
      else if (value && typeof value === 'object') walk(value);
    }
  };
  walk(shape.factory.body);
  return uses;
}

const parsed = new Map(); // file -> { mtimeMs, shape, uses }

function moduleAt(file, parser) {
  const mtimeMs = statSync(file).mtimeMs;
  const kept = parsed.get(file);
  if (kept && kept.mtimeMs === mtimeMs) return kept;
  let shape;
  try {
    shape = shapeOf(parser.parse(readFileSync(file, 'utf8'), { ecmaVersion: 'latest', sourceType: 'script' }));
  } catch (err) {
    // The file's own lint reports its syntax error.
    shape = { problem: err.message };
  }
  const entry = { mtimeMs, shape, uses: shape.problem ? new Set() : usesOf(shape) };
  parsed.set(file, entry);
  return entry;
}

const rule = {
  meta: {
    type: 'problem',
    docs: { description: 'dashboard modules: one define() per file, members taken by name from what another file returns' },
    schema: [{ type: 'object', properties: { page: { type: 'string' } }, required: ['page'], additionalProperties: false }],
  },
  create(context) {
    const { page } = context.options[0];
    const file = context.physicalFilename;
    const sourceCode = context.sourceCode;
    return {
      Program(program) {
        const shape = shapeOf(program);
        if (shape.problem) {
          context.report({ node: shape.node, message: shape.problem });
          return;
        }
        const files = includedFiles(page);
        const order = files.map(moduleNameOf);
        const own = moduleNameOf(file);
        if (shape.name !== own) context.report({ node: shape.nameNode, message: `the module of ${basename(file)} is named '${own}'` });
        if (!order.includes(own)) context.report({ node: shape.nameNode, message: `${basename(file)} is not included by ${basename(page)}` });
        const others = new Map();
        for (const f of files) {
          if (f === file) continue;
          const m = moduleAt(f, context.languageOptions.parser);
          if (!m.shape.problem) others.set(m.shape.name, m);
        }

        // What this file takes from others.
        const param = shape.factory.params[0];
        for (const variable of sourceCode.getDeclaredVariables(shape.factory)) {
          const name = variable.name;
          const other = others.get(name);
          if (!other) {
            const where = param.properties.find((p) => p.key.name === name);
            context.report({ node: where, message: `no module named '${name}' in the page` });
            continue;
          }
          const later = order.indexOf(name) > order.indexOf(own);
          for (const ref of variable.references) {
            const id = ref.identifier;
            const atTop = ref.from.variableScope.block === shape.factory;
            const members = [];
            if (id.parent.type === 'MemberExpression' && id.parent.object === id && !id.parent.computed) {
              members.push(id.parent.property);
            } else if (id.parent.type === 'VariableDeclarator' && id.parent.init === id && id.parent.id.type === 'ObjectPattern') {
              for (const p of id.parent.id.properties) {
                if (p.type === 'Property' && !p.computed && p.key.type === 'Identifier') members.push(p.key);
                else context.report({ node: p, message: `take members of ${name} by name` });
              }
            } else {
              context.report({ node: id, message: `take members of ${name} by name (${name}.member)` });
              continue;
            }
            for (const member of members) {
              if (!other.shape.exports.has(member.name))
                context.report({ node: member, message: `${name} does not export '${member.name}'` });
              else if (atTop && later)
                context.report({ node: member, message: `${name} runs after ${own}: read ${name}.${member.name} inside a function` });
            }
          }
        }

        // What it offers them.
        for (const [exported, node] of shape.exports) {
          const wanted = [...others.values()].some((m) => m.uses.has(own + '.' + exported));
          if (!wanted) context.report({ node, message: `'${exported}' is exported but no other module takes it` });
        }
      },
    };
  },
};

export default { rules: { modules: rule } };
