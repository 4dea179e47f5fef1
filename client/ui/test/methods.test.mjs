// The interface's method list (src/methods.ts) against the bridge's document
// (doc/bridge.md): the same methods, each with the same parameters, types and
// optional marks. `call` is typed from that list, so when this passes a call
// the document does not describe does not compile.
// Run: node --test client/ui/test/ (the module is compiled with esbuild first).
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, '..', 'package.json'));
const esbuild = require('esbuild');
const out = join(mkdtempSync(join(tmpdir(), 'ql-methods-')), 'methods.mjs');
writeFileSync(out, esbuild.buildSync({ entryPoints: [join(here, '..', 'src', 'methods.ts')], write: false, format: 'esm' }).outputFiles[0].text);
const { METHODS } = await import(pathToFileURL(out).href);

/**
 * The method tables of the document: for each method the parameters of its
 * Params cell, written `name: type` (`convo` and `owner` alone are strings),
 * and whether the cell offers alternatives ("either … or …").
 */
function documented(text) {
  const start = text.indexOf('\n## Methods');
  const end = text.indexOf('\n## The view');
  assert.ok(start >= 0 && end > start, 'doc/bridge.md has lost its "Methods" or "The view" heading');
  const methods = {};
  for (const line of text.slice(start, end).split('\n')) {
    const row = /^\| `(\w+)` \|([^|]*)\|/.exec(line);
    if (!row) continue;
    const params = {};
    for (const [, code] of row[2].matchAll(/`([^`]+)`/g)) {
      const p = /^(\w+)(?:: (.+))?$/.exec(code);
      if (p) params[p[1]] = p[2] ?? 'string';
    }
    assert.ok(!(row[1] in methods), row[1] + ' is listed twice');
    methods[row[1]] = { params, either: /\beither\b/.test(row[2]) };
  }
  return methods;
}

/** One method of the interface's list in the document's form. */
function listed(spec) {
  if (!Array.isArray(spec)) return { params: { ...spec }, either: false };
  return { params: Object.assign({}, ...spec), either: true };
}

test('every method of the document is in the interface, with its parameters', () => {
  const doc = documented(readFileSync(join(here, '..', '..', '..', 'doc', 'bridge.md'), 'utf8'));
  assert.ok(Object.keys(doc).length > 50, 'the document\'s tables were not read');
  assert.deepEqual(Object.keys(METHODS).sort(), Object.keys(doc).sort());
  for (const [name, want] of Object.entries(doc)) assert.deepEqual(listed(METHODS[name]), want, name);
});

test('the document check notices a difference', () => {
  const row = (params) => `\n## Methods\n| Method | Params |\n|---|---|\n| \`setCover\` | ${params} | \`null\` | |\n## The view\n`;
  assert.deepEqual(documented(row('`on: bool`, `perDay: int` (clamped)')).setCover, listed(METHODS.setCover));
  for (const changed of ['`on: bool`, `perday: int`', '`on: bool`', '`on: bool`, `perDay: int?`', '`on: bool`, `perDay: string`']) {
    assert.notDeepEqual(documented(row(changed)).setCover, listed(METHODS.setCover), changed);
  }
});
