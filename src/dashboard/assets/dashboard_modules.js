// The page's script is one inline script, admitted by its hash, made of
// files that each keep a scope of their own: a file is one call
//   define('Name', ({ Base, Watch }) => { ...; return { a, b }; });
// whose function receives the other files' exports by file name and returns
// its own (its body, the whole file, is not indented). Files call each other
// in a circle (a refresh renders, a failed render schedules a refresh), so
// every file's exports object exists from the start and is filled when its
// function returns: a file reads the members of a file defined after it only
// when it calls them. tools/eslint/dashboard_modules.mjs checks the names
// and that order.
/* exported define */
const define = (() => {
  const namespaces = new Map();
  const namespace = (name) => {
    if (!namespaces.has(name)) namespaces.set(name, {});
    return namespaces.get(name);
  };
  const byName = new Proxy({}, { get: (_, name) => namespace(name) });
  return (name, factory) => {
    Object.freeze(Object.assign(namespace(name), factory(byName)));
  };
})();
