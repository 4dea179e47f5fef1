// Cross-checks our ML-KEM-768 (client/protocol/mlkem768.cpp, driven through
// the tests/mlkem/mlkem_oracle program) against the independent
// implementation in @noble/post-quantum, byte for byte:
//
//   - keyGen from random 64-byte seeds (ek and dk),
//   - encapsulation with random 32-byte messages (c and K),
//   - decapsulation of the honest ciphertext, and of garbled ones (one flipped
//     bit, a zeroed last byte of c1 or c2, a replaced c1 or c2, fully random
//     bytes), which must give the same implicit-rejection secret,
//   - rejection of encapsulation keys with a coefficient >= q, and of dks whose
//     H(ek) or embedded ek was altered.
//
// Usage: node mlkem_crosscheck.mjs <path to mlkem_oracle>
// Inputs come from SHAKE256 over a seed printed at the start; set
// MLKEM_CROSSCHECK_SEED=<hex> to replay a run and MLKEM_CROSSCHECK_ROUNDS=<n>
// to change the number of key pairs (default 300). Exits 1 on any mismatch.
import { spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';

const oracle = process.argv[2];
if (!oracle) {
  console.error('usage: node mlkem_crosscheck.mjs <path to mlkem_oracle>');
  process.exit(2);
}
const rounds = Number(process.env.MLKEM_CROSSCHECK_ROUNDS ?? 300);
const runSeed = process.env.MLKEM_CROSSCHECK_SEED ?? randomBytes(16).toString('hex');
console.log(`mlkem crosscheck: ${rounds} key pairs, MLKEM_CROSSCHECK_SEED=${runSeed}`);

const Q = 3329;
const EK_BYTES = 1184;
const C1_BYTES = 960;
const C_BYTES = 1088;

let counter = 0;
// The next n bytes of the run's deterministic stream.
function rand(n) {
  const h = createHash('shake256', { outputLength: n });
  h.update(Buffer.from(runSeed, 'hex'));
  const ctr = Buffer.alloc(4);
  ctr.writeUInt32BE(counter++);
  h.update(ctr);
  return new Uint8Array(h.digest());
}
function randInt(n) {
  return Buffer.from(rand(4)).readUInt32BE() % n;
}
const hex = (b) => Buffer.from(b).toString('hex');

// Each case: a label, the oracle command, and the line noble says it must print.
const cases = [];
function add(label, command, expect) {
  cases.push({ label, command, expect });
}
function nobleEncaps(ek, m) {
  try {
    const { cipherText, sharedSecret } = ml_kem768.encapsulate(ek.slice(), m.slice());
    return `${hex(cipherText)} ${hex(sharedSecret)}`;
  } catch {
    return 'invalid';
  }
}
function nobleDecaps(dk, c) {
  try {
    return hex(ml_kem768.decapsulate(c.slice(), dk.slice()));
  } catch {
    return 'invalid';
  }
}

// Sets the 12-bit coefficient `index` of ek's t-hat to `value`.
function setCoefficient(ek, index, value) {
  const at = 3 * (index >> 1);
  if (index & 1) {
    ek[at + 1] = (ek[at + 1] & 0x0f) | ((value & 0x0f) << 4);
    ek[at + 2] = value >> 4;
  } else {
    ek[at] = value & 0xff;
    ek[at + 1] = (ek[at + 1] & 0xf0) | (value >> 8);
  }
}

const garblers = [
  ['flipped bit', (c) => { const i = randInt(C_BYTES * 8); c[i >> 3] ^= 1 << (i & 7); }],
  ['zeroed last byte of c1', (c) => { c[C1_BYTES - 1] = 0; }],
  ['zeroed last byte of c2', (c) => { c[C_BYTES - 1] = 0; }],
  ['random c1', (c) => { c.set(rand(C1_BYTES), 0); }],
  ['random c2', (c) => { c.set(rand(C_BYTES - C1_BYTES), C1_BYTES); }],
  ['random ciphertext', (c) => { c.set(rand(C_BYTES)); }],
];

for (let r = 0; r < rounds; r++) {
  const seed = rand(64);
  const { publicKey: ek, secretKey: dk } = ml_kem768.keygen(seed.slice());
  add(`round ${r} keygen`, `keygen ${hex(seed)}`, `${hex(ek)} ${hex(dk)}`);

  const m = rand(32);
  const enc = nobleEncaps(ek, m);
  add(`round ${r} encaps`, `encaps ${hex(ek)} ${hex(m)}`, enc);
  const c = Buffer.from(enc.split(' ')[0], 'hex');
  add(`round ${r} decaps`, `decaps ${hex(dk)} ${hex(c)}`, nobleDecaps(dk, c));

  const [name, garble] = garblers[r % garblers.length];
  const bad = new Uint8Array(c);
  garble(bad);
  add(`round ${r} decaps, ${name}`, `decaps ${hex(dk)} ${hex(bad)}`, nobleDecaps(dk, bad));

  if (r % 5 === 0) {
    const badEk = new Uint8Array(ek);
    setCoefficient(badEk, randInt(768), Q + randInt(4096 - Q));
    add(`round ${r} encaps, coefficient >= q`, `encaps ${hex(badEk)} ${hex(m)}`, nobleEncaps(badEk, m));
  }
  if (r % 10 === 0) {
    const badDk = new Uint8Array(dk);
    badDk[(r % 20 === 0 ? 1152 + randInt(EK_BYTES) : 2336 + randInt(32))] ^= 1 << randInt(8);
    add(`round ${r} decaps, altered ek or H(ek) in dk`, `decaps ${hex(badDk)} ${hex(c)}`, nobleDecaps(badDk, c));
  }
}

const run = spawnSync(oracle, [], {
  input: cases.map((c) => c.command).join('\n') + '\n',
  encoding: 'utf8',
  maxBuffer: 256 * 1024 * 1024,
});
if (run.error || run.status !== 0) {
  console.error(`mlkem_oracle failed: ${run.error ?? `exit status ${run.status}`}\n${run.stderr}`);
  process.exit(1);
}
const lines = run.stdout.split('\n');

let passed = 0;
let failed = 0;
const invalid = { expected: 0, agreed: 0 };
cases.forEach((c, i) => {
  const got = lines[i] ?? '(no output)';
  if (c.expect === 'invalid') invalid.expected++;
  if (got === c.expect) {
    passed++;
    if (c.expect === 'invalid') invalid.agreed++;
  } else {
    failed++;
    if (failed <= 10) console.log(`MISMATCH ${c.label}\n  ours:  ${got.slice(0, 80)}…\n  noble: ${c.expect.slice(0, 80)}…`);
  }
});
console.log(`rejected inputs agreed on: ${invalid.agreed} of ${invalid.expected}`);
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 && cases.length > 0 ? 0 : 1);
