// The lint of every JavaScript file of the tree, run by `make test`
// (scripts/lint.sh): the dashboard's script files, which the page joins into
// one inline script, and the Node files of the tests, tools, scripts and
// benchmarks. ESLint and its rule sets are pinned in tests/e2e, where
// scripts/setup.sh installs them.
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import dashboardModules from './tools/eslint/dashboard_modules.mjs';

const require = createRequire(new URL('./tests/e2e/package.json', import.meta.url));
const js = require('@eslint/js');
const globals = require('globals');

const assets = 'src/dashboard/assets';

// Window members a slip of the pen turns into a global (a missing `const
// name`, an `event` never passed in): on the page they must be written
// window.name and so on.
const confusingGlobals = ['event', 'name', 'status', 'length', 'close', 'closed', 'open', 'opener', 'stop', 'find',
  'print', 'focus', 'blur', 'scroll', 'self', 'top', 'parent', 'origin', 'frames', 'history', 'screen', 'external',
  'isNaN', 'isFinite'];

export default [
  { ignores: ['build*/'] },
  js.configs.recommended,
  {
    linterOptions: { reportUnusedDisableDirectives: 'error' },
    rules: {
      eqeqeq: 'error',
      'no-var': 'error',
      'no-unused-vars': ['error', { ignoreRestSiblings: true }],
      // A catch that only lets a clean-up go on says so by being empty.
      'no-empty': ['error', { allowEmptyCatch: true }],
      // A const read before its line runs throws; functions are hoisted.
      'no-use-before-define': ['error', { functions: false, classes: true, variables: false }],
      'no-self-compare': 'error',
      'no-template-curly-in-string': 'error',
      'no-unreachable-loop': 'error',
      'array-callback-return': 'error',
    },
  },
  {
    // The page's script: a classic script, strict from its first line.
    files: [`${assets}/*.js`],
    languageOptions: {
      sourceType: 'script',
      parserOptions: { ecmaFeatures: { impliedStrict: true } },
      globals: { ...globals.browser },
    },
    rules: {
      'no-implicit-globals': ['error', { lexicalBindings: true }],
      'no-restricted-globals': ['error', ...confusingGlobals],
    },
  },
  {
    files: [`${assets}/*.js`],
    ignores: [`${assets}/dashboard_modules.js`],
    plugins: { dashboard: dashboardModules },
    languageOptions: { globals: { define: 'readonly' } },
    rules: { 'dashboard/modules': ['error', { page: fileURLToPath(new URL(`${assets}/dashboard.html`, import.meta.url)) }] },
  },
  {
    // define() itself, which the page's script keeps in a block of its own.
    files: [`${assets}/dashboard_modules.js`],
    rules: { 'no-implicit-globals': 'off' },
  },
  {
    files: ['**/*.mjs'],
    languageOptions: { sourceType: 'module', globals: { ...globals.node } },
  },
  {
    // Functions that tests hand to the browser (page.evaluate) run there.
    files: ['tests/e2e/**/*.mjs', 'scripts/*.mjs', 'bench/*.mjs'],
    languageOptions: { globals: {
      document: 'readonly', window: 'readonly', getComputedStyle: 'readonly', Image: 'readonly', Node: 'readonly',
      innerWidth: 'readonly', innerHeight: 'readonly',
    } },
  },
];
