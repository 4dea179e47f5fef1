// Writes the "quillet-identity" vectors (tests/vectors/quillet/identity.json)
// to standard output, computed with the noble libraries only, so that they
// check the C++ derivation against an implementation that shares no code with
// it. Run by hand after `npm ci` in this directory:
//
//   node identity.mjs > ../quillet/identity.json
//
// The derivation of everything an identity holds, from its 64-byte seed:
//   owner signing key  first candidate HKDF-SHA-256(seed, salt = 32 zero bytes,
//                      info = "lumvane/v1/owner/" + counter in decimal, 32) for
//                      counter = 0, 1, ... that is a secp256k1 scalar in 1..n-1
//                      (big-endian); ownerPub is its BIP-340 x-only public key
//   identity X25519    idXSk = HKDF(seed, zero salt, "lumvane/v1/id-x25519", 32)
//   inbox bucket       h = BLAKE2b-256("lumvane/v1/inbox" || idXPub),
//                      bucket = h[0] * 16 + (h[1] >> 4)
//   bundle tag         BLAKE2b with a 16-byte digest of "lumvane/v1/bundle-tag" || ownerPub
//   prekey k           xSk = HKDF(seed, salt = u32be(k), "lumvane/v1/spk-x25519", 32);
//                      ML-KEM-768 keygen from HKDF(seed, salt = u32be(k),
//                      "lumvane/v1/spk-mlkem", 64) as d || z
//   free code name n   h = BLAKE2b-256(ownerPub || byte n); its first 40 bits,
//                      big-endian, as 8 letters of 5 bits (most significant
//                      first) from "abcdefghijklmnopqrstuvwxyz234567", after "lv"
import { readFileSync } from 'node:fs';
import { blake2b } from '@noble/hashes/blake2.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { pbkdf2 } from '@noble/hashes/pbkdf2.js';
import { sha256, sha512 } from '@noble/hashes/sha2.js';
import { bytesToHex, utf8ToBytes, concatBytes } from '@noble/hashes/utils.js';
import { schnorr } from '@noble/curves/secp256k1.js';
import { x25519 } from '@noble/curves/ed25519.js';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';

const SECP256K1_N = 0xfffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141n;
const ZERO_SALT = new Uint8Array(32);
const label = (s) => utf8ToBytes('lumvane/v1/' + s);
const u32be = (k) => new Uint8Array([(k >>> 24) & 255, (k >>> 16) & 255, (k >>> 8) & 255, k & 255]);
const bigBE = (b) => BigInt('0x' + (bytesToHex(b) || '0'));

function ownerSecretKey(seed) {
  for (let counter = 0; ; counter++) {
    const candidate = hkdf(sha256, seed, ZERO_SALT, label('owner/' + counter), 32);
    const v = bigBE(candidate);
    if (v >= 1n && v < SECP256K1_N) return candidate;
  }
}

function inboxBucket(idXPub) {
  const h = blake2b(concatBytes(label('inbox'), idXPub), { dkLen: 32 });
  return h[0] * 16 + (h[1] >> 4);
}

const ALPHABET = 'abcdefghijklmnopqrstuvwxyz234567';
function freeCodeName(ownerPub, n) {
  const h = blake2b(concatBytes(ownerPub, new Uint8Array([n])), { dkLen: 32 });
  const v = bigBE(h.subarray(0, 5));
  let name = 'lv';
  for (let i = 7; i >= 0; i--) name += ALPHABET[Number((v >> BigInt(5 * i)) & 31n)];
  return name;
}

function prekey(seed, k) {
  const xSk = hkdf(sha256, seed, u32be(k), label('spk-x25519'), 32);
  const kemSeed = hkdf(sha256, seed, u32be(k), label('spk-mlkem'), 64);
  const { publicKey } = ml_kem768.keygen(kemSeed);
  return { spkId: k, xPub: bytesToHex(x25519.getPublicKey(xSk)), kemPubSha256: bytesToHex(sha256(publicKey)) };
}

function identity(seed, comment) {
  const ownerPub = schnorr.getPublicKey(ownerSecretKey(seed));
  const idXPub = x25519.getPublicKey(hkdf(sha256, seed, ZERO_SALT, label('id-x25519'), 32));
  return {
    comment,
    seed: bytesToHex(seed),
    ownerPub: bytesToHex(ownerPub),
    idXPub: bytesToHex(idXPub),
    inboxBucket: inboxBucket(idXPub),
    bundleTag: bytesToHex(blake2b(concatBytes(label('bundle-tag'), ownerPub), { dkLen: 16 })),
    freeNames: [0, 1, 2].map((n) => freeCodeName(ownerPub, n)),
    prekeys: [1, 2, 4294967295].map((k) => prekey(seed, k)),
  };
}

// BIP-39 seed of an English phrase (its words are ASCII, so NFKD leaves them as they are).
const bip39Seed = (mnemonic, passphrase) =>
  pbkdf2(sha512, utf8ToBytes(mnemonic.normalize('NFKD')), utf8ToBytes('mnemonic' + passphrase.normalize('NFKD')), {
    c: 2048,
    dkLen: 64,
  });

const trezor = JSON.parse(readFileSync(new URL('../bip39/trezor_vectors_english.json', import.meta.url))).english;
const tests = [];
for (const index of [8, 9, 10, 11, 14, 17]) {
  const [, mnemonic, trezorSeed] = trezor[index];
  if (mnemonic.split(' ').length !== 24) throw new Error(`Trezor vector ${index} is not a 24-word phrase`);
  // The same routine must reproduce the published seed with the passphrase "TREZOR".
  if (bytesToHex(bip39Seed(mnemonic, 'TREZOR')) !== trezorSeed) throw new Error(`BIP-39 seed mismatch at ${index}`);
  const test = identity(bip39Seed(mnemonic, ''), `Trezor english #${index}, BIP-39 seed with an empty passphrase`);
  tests.push({ ...test, mnemonic }); // informational: the runner reads only the seed
}
tests.push(identity(new Uint8Array(64), 'all-zero seed'));
tests.push(identity(new Uint8Array(64).fill(0xff), 'all-0xff seed'));

const doc = {
  algorithm: 'quillet-identity',
  source:
    'Generated by tests/vectors/gen/identity.mjs with @noble/hashes, @noble/curves and @noble/post-quantum ' +
    '(versions in tests/vectors/gen/package-lock.json), independently of the C++ code.',
  tests,
};
process.stdout.write(JSON.stringify(doc, null, 2) + '\n');
