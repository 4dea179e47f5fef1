// Times ML-KEM-768 in @noble/post-quantum (installed in tests/node by
// tools/setup) for comparison with bench/mlkem_bench.cpp: keygen, encapsulate,
// decapsulate, and the three together, over the same kind of inputs.
//
// Usage: node bench/mlkem_noble.mjs [iterations per sample, default 200]
// Prints the median over 15 samples of the mean time per operation, in µs, as
// wall time and as CPU time of this process (user + system, the figure that
// Google Benchmark's CPU column gives; it is less disturbed by other load).
import { createRequire } from 'node:module';
import { randomBytes } from 'node:crypto';
import { pathToFileURL } from 'node:url';

const require = createRequire(new URL('../tests/node/package.json', import.meta.url));
const { ml_kem768 } = await import(pathToFileURL(require.resolve('@noble/post-quantum/ml-kem.js')).href);

const iterations = Number(process.argv[2] ?? 200);
const samples = 15;

const seed = new Uint8Array(randomBytes(64));
const message = new Uint8Array(randomBytes(32));
const { publicKey, secretKey } = ml_kem768.keygen(seed);
const { cipherText } = ml_kem768.encapsulate(publicKey, message);

const ops = {
  keygen: () => ml_kem768.keygen(seed),
  encapsulate: () => ml_kem768.encapsulate(publicKey, message),
  decapsulate: () => ml_kem768.decapsulate(cipherText, secretKey),
  'keygen+encaps+decaps': () => {
    const k = ml_kem768.keygen(seed);
    const e = ml_kem768.encapsulate(k.publicKey, message);
    return ml_kem768.decapsulate(e.cipherText, k.secretKey);
  },
};

let sink = 0;
for (const [name, op] of Object.entries(ops)) {
  for (let i = 0; i < iterations; i++) sink ^= op().length ?? 1;  // warm-up for the JIT
  const wall = [];
  const cpu = [];
  for (let s = 0; s < samples; s++) {
    const start = process.hrtime.bigint();
    const startCpu = process.cpuUsage();
    for (let i = 0; i < iterations; i++) sink ^= op().length ?? 1;
    const usedCpu = process.cpuUsage(startCpu);
    wall.push(Number(process.hrtime.bigint() - start) / 1000 / iterations);
    cpu.push((usedCpu.user + usedCpu.system) / iterations);
  }
  const median = (v) => v.sort((a, b) => a - b)[v.length >> 1].toFixed(1).padStart(8);
  console.log(`${name.padEnd(22)} median wall ${median(wall)} µs/op, cpu ${median(cpu)} µs/op  (${samples} samples of ${iterations})`);
}
if (sink === 0.5) console.log(sink);
