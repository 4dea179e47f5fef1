// Checks of the interface's pure text rules (src/text.ts): invites, check
// positions, the capture keys, name normalisation, amounts.
// Run: node --test client/ui/test/ (the module is compiled with esbuild first).
import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { createRequire } from 'node:module';
import { webcrypto } from 'node:crypto';

// The page's Web Crypto; Node 18 (Debian 12's) has it only as a module.
globalThis.crypto ??= webcrypto;

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, '..', 'package.json'));
const esbuild = require('esbuild');
const out = join(mkdtempSync(join(tmpdir(), 'ql-text-')), 'text.mjs');
writeFileSync(out, esbuild.buildSync({ entryPoints: [join(here, '..', 'src', 'text.ts')], write: false, format: 'esm' }).outputFiles[0].text);
const T = await import(pathToFileURL(out).href);

const SITE = 'https://quillet.example';
const KEY = '0123456789abcdef';

test('invites are read in their three forms and nothing else', () => {
  const cases = [
    [`${SITE}/add/#bob-123.${KEY}`, { name: 'bob-123', key: KEY }],
    [`${SITE}/add#bob-123.${KEY}`, { name: 'bob-123', key: KEY }],
    [`  #add/@bob.${KEY}\n`, { name: 'bob', key: KEY }],
    [`quillet://add/@Bob-123.${KEY.toUpperCase()}`, { name: 'bob-123', key: KEY }],
    [`QUILLET://ADD/bob.${KEY}`, { name: 'bob', key: KEY }],
    [`${SITE.toUpperCase()}/ADD/#bob.${KEY}`, { name: 'bob', key: KEY }],
    [`quillet://add/bob.${KEY.slice(1)}`, null], // 15 hex digits
    [`quillet://add/bob.${KEY}0`, null], // 17 hex digits
    [`quillet://add/${'a'.repeat(21)}.${KEY}`, null], // 21-character name
    [`quillet://add/${'a'.repeat(20)}.${KEY}`, { name: 'a'.repeat(20), key: KEY }],
    [`quillet://add/bob.${KEY} x`, null], // text after the key
    [`https://other.example/add/#bob.${KEY}`, null],
    [`https://quillet.exampleXadd/#bob.${KEY}`, null], // the dot of the base is not a wildcard
    [`quillet://add/bo_b.${KEY}`, null],
    ['bob', null],
  ];
  for (const [text, want] of cases) assert.deepEqual(T.readInvite(text, SITE), want, text);
  assert.equal(T.inviteLink(SITE + '/', 'bob', KEY + 'ffff'), `${SITE}/add/#bob.${KEY}`);
});

test('check positions: three distinct ascending positions, the smallest numbers win', () => {
  const r = new Uint32Array(24).map((_, i) => 1000 - i);
  r[20] = 1;
  r[3] = 2;
  r[11] = 3;
  assert.deepEqual(T.checkPositions(r), [3, 11, 20]);
  for (let k = 0; k < 200; k++) {
    const p = T.checkPositions();
    assert.equal(new Set(p).size, 3);
    assert.deepEqual([...p].sort((a, b) => a - b), p);
    assert.ok(p.every((x) => x >= 0 && x < 24));
  }
});

test('capture keys', () => {
  const k = (key, code, metaKey = false, shiftKey = false) => T.isCaptureKey({ key, code, metaKey, shiftKey });
  assert.ok(k('PrintScreen', ''));
  assert.ok(k('', 'PrintScreen'));
  assert.ok(k('3', 'Digit3', true, true));
  assert.ok(k('#', 'Digit3', true, true)); // shifted key text, code still Digit3
  assert.ok(k('6', '', true, true));
  assert.ok(k('S', 'KeyS', true, true));
  assert.ok(!k('7', 'Digit7', true, true));
  assert.ok(!k('3', 'Digit3', true, false));
  assert.ok(!k('s', 'KeyS', false, true));
});

test('names, amounts and byte lengths', () => {
  assert.deepEqual(T.splitNames('@ann, @bob,, @cy'), ['@ann', '@bob', '@cy']);
  for (const [name, ok] of [['bob-123', true], ['bob123', false], ['abcdefg-1234', true], ['abcdefgh-12', false], ['a-1', false], ['Bob-12', false]]) {
    assert.equal(T.CHOSEN_NAME.test(name), ok, name);
  }
  assert.equal(T.kas(2_000_000_000, 'en-US'), '20');
  assert.equal(T.kas(12_500_000, 'en-US'), '0.13');
  assert.equal(T.utf8Length('é'.repeat(650) + 'a'), 1301);
  assert.equal(T.EMOJIS.length, 48);
  assert.ok(T.EMOJIS.includes('✌\uFE0F') && T.EMOJIS.includes('❤\uFE0F'));
});

test('message and list times: the clock today, the date before, the year before this one', () => {
  const now = new Date(2026, 2, 12, 15, 30).getTime(); // 12 March 2026, 15:30 local time
  const cases = [
    // [time, stamp, listStamp]
    [new Date(2026, 2, 12, 0, 5), '00:05', '00:05'], // just after midnight: today
    [new Date(2026, 2, 11, 23, 59), '11 Mar, 23:59', '11 Mar'], // one minute before today
    [new Date(2026, 0, 2, 9, 7), '2 Jan, 09:07', '2 Jan'],
    [new Date(2025, 11, 31, 18, 0), '31 Dec 2025, 18:00', '31 Dec 2025'], // last year
  ];
  for (const [d, msg, list] of cases) {
    assert.equal(T.stamp(d.getTime(), now, 'en-GB'), msg, String(d));
    assert.equal(T.listStamp(d.getTime(), now, 'en-GB'), list, String(d));
  }
  // Another locale writes its own form.
  assert.equal(T.stamp(new Date(2026, 2, 11, 9, 7).getTime(), now, 'de-DE'), '11. März, 09:07');
  assert.equal(T.num(15000, 'de-DE'), '15.000');
});

test('a credit count with last known figures is marked, with the time of its oldest figure', () => {
  assert.equal(T.creditsMark({ creditsLastKnown: false, creditsAt: 1797379200000 }), '');
  assert.equal(T.creditsMark({ creditsLastKnown: true, creditsAt: 0 }), 'last known');
  const t = new Date(2026, 11, 16, 10, 32).getTime();  // local time: the mark shows local time
  const mark = T.creditsMark({ creditsLastKnown: true, creditsAt: t }, 'en-GB');
  assert.match(mark, /^last known, 16 Dec/);
  assert.ok(mark.includes(new Date(t).toLocaleTimeString('en-GB', { hour: '2-digit', minute: '2-digit' })), mark);
});

test('a person without a confirmed name is shown by the first 16 hex digits of their key', () => {
  const owner = 'ab'.repeat(32);
  assert.equal(T.personLabel('bob-12', owner), '@bob-12');
  assert.equal(T.personLabel('', owner), 'abababababababab');
  assert.equal(T.personLabel(null, owner), 'abababababababab');
});
