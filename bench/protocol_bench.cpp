// Costs of the algorithm layer and of the bundle operations.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include "client/protocol/crypto.h"
#include "client/protocol/identity.h"
#include "client/protocol/schnorr.h"

namespace qp = quillet::protocol;

namespace {

// One 64-byte seed of 0x5c, built once, so every identity benchmark derives the same identity.
const qp::Bytes& seed() {
  static const qp::Bytes s(64, 0x5c);
  return s;
}

void BM_SealRatchetBody(benchmark::State& state) {
  qp::Bytes key(32, 1), pt(1407, 2), ad(128, 3);
  for (auto _ : state) benchmark::DoNotOptimize(qp::seal(key, pt, ad));
  state.SetBytesProcessed(state.iterations() * 1407);
}
BENCHMARK(BM_SealRatchetBody);

void BM_SealIntoRatchetBody(benchmark::State& state) {
  // out is 1407 + 16 = 1423 bytes, the plaintext plus the 16-byte Poly1305 tag, the same size the
  // raw call below writes.
  qp::Bytes key(32, 1), pt(1407, 2), ad(128, 3), out(1423);
  for (auto _ : state) {
    qp::sealInto(key, pt, ad, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * 1407);
}
BENCHMARK(BM_SealIntoRatchetBody);

// The raw library call on the same sizes: the floor seal is measured against.
void BM_RawXChaChaPoly1407(benchmark::State& state) {
  // `= {1}` and the like set only the first byte; the rest of each array is zero.
  unsigned char key[32] = {1}, nonce[24] = {0}, pt[1407] = {2}, ad[128] = {3}, out[1423];
  for (auto _ : state) {
    crypto_aead_xchacha20poly1305_ietf_encrypt(out, nullptr, pt, sizeof pt, ad, sizeof ad, nullptr, nonce, key);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * 1407);
}
BENCHMARK(BM_RawXChaChaPoly1407);

void BM_OpenRatchetBody(benchmark::State& state) {
  qp::Bytes key(32, 1), pt(1407, 2), ad(128, 3);
  // Sealed once outside the loop; every iteration opens the same ciphertext. No bytes counter is
  // set here.
  qp::Bytes ct = qp::seal(key, pt, ad);
  for (auto _ : state) benchmark::DoNotOptimize(qp::open(key, ct, ad));
}
BENCHMARK(BM_OpenRatchetBody);

void BM_Digest36To16(benchmark::State& state) {
  qp::Bytes data(36, 7);
  for (auto _ : state) benchmark::DoNotOptimize(qp::digest(data, 16));
}
BENCHMARK(BM_Digest36To16);

void BM_DeriveKey32(benchmark::State& state) {
  qp::Bytes ikm(32, 7);
  for (auto _ : state) benchmark::DoNotOptimize(qp::deriveKey(ikm, "header", 32));
}
BENCHMARK(BM_DeriveKey32);

void BM_Dh(benchmark::State& state) {
  auto a = qp::newKeyPair(), b = qp::newKeyPair();
  for (auto _ : state) benchmark::DoNotOptimize(qp::dh(a.sk, b.pub));
}
BENCHMARK(BM_Dh);

void BM_SchnorrSign(benchmark::State& state) {
  qp::Bytes sk(32, 0x11), msg(32, 0x22);
  for (auto _ : state) benchmark::DoNotOptimize(qp::schnorr::sign(sk, msg));
}
BENCHMARK(BM_SchnorrSign);

void BM_SchnorrVerify(benchmark::State& state) {
  qp::Bytes sk(32, 0x11), msg(32, 0x22);
  // The public key and signature are made once, so only verify is timed.
  qp::Bytes pub = *qp::schnorr::publicKey(sk), sig = qp::schnorr::sign(sk, msg);
  for (auto _ : state) benchmark::DoNotOptimize(qp::schnorr::verify(pub, msg, sig));
}
BENCHMARK(BM_SchnorrVerify);

void BM_DeriveIdentity(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qp::deriveIdentity(seed()));
}
BENCHMARK(BM_DeriveIdentity);

void BM_DerivePrekey(benchmark::State& state) {
  auto id = qp::deriveIdentity(seed());
  std::uint32_t k = 1;
  // k rises each iteration, so every call derives a prekey of a new index.
  for (auto _ : state) benchmark::DoNotOptimize(qp::derivePrekey(id, k++));
}
BENCHMARK(BM_DerivePrekey);

void BM_BuildBundle(benchmark::State& state) {
  auto id = qp::deriveIdentity(seed());
  auto pk = qp::derivePrekey(id, 1);
  for (auto _ : state) benchmark::DoNotOptimize(qp::buildBundle(id, pk, 1'700'000'000));
}
BENCHMARK(BM_BuildBundle);

void BM_OpenBundleSlot(benchmark::State& state) {
  auto id = qp::deriveIdentity(seed());
  // The slot is built once; each open is checked at the bundle's own time, in seconds, against the
  // owner's public key.
  auto slot = qp::wrapBundleSlot(qp::buildBundle(id, qp::derivePrekey(id, 1), 1'700'000'000));
  for (auto _ : state) benchmark::DoNotOptimize(qp::openBundleSlot(slot, 1'700'000'000, qp::ByteView(id.ownerPub)));
}
BENCHMARK(BM_OpenBundleSlot);

// The vault's passcode key: N = 32768, r = 8, p = 1.
void BM_ScryptVault(benchmark::State& state) {
  // Scrypt's working memory is 128 × r × N bytes: 128 × 8 × 32768 = 32 MiB per call.
  qp::Bytes pass = qp::utf8("correct horse"), salt(16, 1);
  for (auto _ : state) benchmark::DoNotOptimize(qp::scrypt(pass, salt, 32768, 8, 1, 32));
}
BENCHMARK(BM_ScryptVault)->Unit(benchmark::kMillisecond);

}  // namespace
