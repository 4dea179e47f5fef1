// Ratchet messages and first contacts, each beside the primitives it cannot
// avoid, measured in the same run.
//
// - BM_RatchetMessage: one message of 1404 bytes, encrypted by one session and
//   decrypted by the other. Its primitives (BM_RatchetMessagePrimitives): per
//   side one chain step (two HMACs), one header key (HKDF), one slot tag (the
//   sender's, and the one tag that enters the receiver's window), the header
//   and body AEAD. vs_primitives is the message's CPU time over theirs.
//   BM_RatchetMessageWholeWindow drops the receiver's tag memo before each
//   message, so the whole window is derived again (as before the memo).
// - BM_TagWindow192 (cur, next and prev chains, nothing memoised) beside
//   BM_192SlotTags, and BM_TagWindow192Memo (every tag memoised).
// - BM_FirstContact: start, then open with two candidate prekeys where the
//   second opens it (current first, then a retired one). Its primitives: three
//   X25519 key pairs and nine agreements, one ML-KEM-768 encapsulation and two
//   decapsulations, twelve HKDFs, two chain steps, two seals and three opens
//   (one fails at the tag), two digests. No signature is made or checked: the
//   bundle's was checked when it was fetched (BM_OpenBundleSlot in
//   protocol_bench).
// - BM_DecryptSkipped/N: one in-order message to a session that holds N
//   skipped keys (the session copy and the key search grow with N).
#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "client/protocol/crypto.h"
#include "client/protocol/first_contact.h"
#include "client/protocol/mlkem768.h"
#include "client/protocol/ratchet.h"
#include "client/protocol/slot.h"
#include "client/protocol/test_support.h"

namespace qp = quillet::protocol;
using quillet::bench::cpuPerCall;
using quillet::bench::timedLoop;

namespace {

constexpr std::int64_t kNow = 1'760'000'000'000;

qp::testing::Person& alice() {
  static qp::testing::Person p("alice", 0xa1);
  return p;
}
qp::testing::Person& bob() {
  static qp::testing::Person p("bob", 0xb0);
  return p;
}

struct Pair {
  qp::Session a, b;
};
// Alice started with a first contact, Bob opened it.
Pair sessions() {
  auto started = qp::startFirstContact(alice().id, "alice", bob().bundle, {}, kNow);
  auto opened = qp::openFirstContact(bob().id, {bob().prekey}, started.payload, alice().resolver(), kNow);
  return {std::move(started.session), std::move(opened->session)};
}

const qp::Bytes kContent(1404, 0x61);

// ---- one ratchet message ----

// The primitives of one message, on the sizes the message uses.
struct MessageParts {
  qp::Bytes ck = qp::Bytes(32, 1), tk = qp::Bytes(32, 2), header = qp::Bytes(qp::kHeaderBytes, 3),
            frame = qp::Bytes(qp::kBodyFrameBytes, 4), ad = qp::Bytes(128, 5), tag = qp::Bytes(16, 6);
  qp::Bytes encHeader = qp::Bytes(qp::kEncryptedHeaderBytes), body = qp::Bytes(qp::kBodyFrameBytes + 16);
  qp::Bytes openedHeader = qp::Bytes(qp::kHeaderBytes), openedBody = qp::Bytes(qp::kBodyFrameBytes);
  qp::Bytes messageKey;
  std::uint32_t index = 0;

  MessageParts() {
    messageKey = qp::chainStep(ck).messageKey;
    qp::sealInto(qp::headerKey(tk, 0), header, tag, encHeader);
    qp::sealInto(messageKey, frame, ad, body);
  }
  void send() {
    benchmark::DoNotOptimize(qp::chainStep(ck));
    benchmark::DoNotOptimize(qp::slotTag(tk, index));
    qp::Bytes hk = qp::headerKey(tk, index);
    qp::sealInto(hk, header, tag, encHeader);
    qp::sealInto(messageKey, frame, ad, body);
    benchmark::DoNotOptimize(body.data());
  }
  void receive() {
    benchmark::DoNotOptimize(qp::slotTag(tk, index + 64));
    if (!qp::openInto(qp::headerKey(tk, 0), encHeader, tag, openedHeader)) std::abort();
    benchmark::DoNotOptimize(qp::chainStep(ck));
    if (!qp::openInto(messageKey, body, ad, openedBody)) std::abort();
    benchmark::DoNotOptimize(openedBody.data());
  }
};

double messagePrimitivesCpu() {
  static const double t = [] {
    MessageParts p;
    return cpuPerCall([&] {
      p.send();
      p.receive();
    });
  }();
  return t;
}

void BM_RatchetMessagePrimitives(benchmark::State& state) {
  MessageParts p;
  double cpu = timedLoop(state, [&] {
    p.send();
    p.receive();
  });
  state.counters["cpu_us"] = cpu * 1e6;
}
BENCHMARK(BM_RatchetMessagePrimitives)->Unit(benchmark::kMicrosecond);

void messageLoop(benchmark::State& state, bool dropMemo) {
  Pair p = sessions();
  double cpu = timedLoop(state, [&] {
    qp::Bytes slot = qp::ratchetEncrypt(p.a, qp::kKindText, kContent);
    if (dropMemo) p.b.tagMemo = {};
    auto d = qp::ratchetDecrypt(p.b, slot, kNow);
    if (!d || d->content.size() != kContent.size()) std::abort();
  });
  state.counters["cpu_us"] = cpu * 1e6;
  state.counters["primitives_us"] = messagePrimitivesCpu() * 1e6;
  state.counters["vs_primitives"] = cpu / messagePrimitivesCpu();
}

void BM_RatchetMessage(benchmark::State& state) { messageLoop(state, false); }
BENCHMARK(BM_RatchetMessage)->Unit(benchmark::kMicrosecond);

void BM_RatchetMessageWholeWindow(benchmark::State& state) { messageLoop(state, true); }
BENCHMARK(BM_RatchetMessageWholeWindow)->Unit(benchmark::kMicrosecond);

// ---- the tag window ----

// A session watching three whole chains: cur, next (a post-quantum secret
// pending) and prev (after a switch), 192 tags.
qp::Session threeChains() {
  qp::Session s;
  s.tkr = qp::Bytes(32, 1);
  s.tagIn = 100;
  s.tkrNext = qp::Bytes(32, 2);
  s.prevIn = qp::PrevIn{qp::Bytes(32, 3), 7, {}};
  return s;
}

double slotTags192Cpu() {
  static const double t = cpuPerCall([] {
    qp::Bytes key(32, 1);
    for (std::uint32_t i = 0; i < 192; ++i) benchmark::DoNotOptimize(qp::slotTag(key, i));
  });
  return t;
}

void BM_192SlotTags(benchmark::State& state) {
  qp::Bytes key(32, 1);
  double cpu = timedLoop(state, [&] {
    for (std::uint32_t i = 0; i < 192; ++i) benchmark::DoNotOptimize(qp::slotTag(key, i));
  });
  state.counters["cpu_us"] = cpu * 1e6;
}
BENCHMARK(BM_192SlotTags)->Unit(benchmark::kMicrosecond);

void windowLoop(benchmark::State& state, bool memo) {
  qp::Session s = threeChains();
  if (memo) qp::memoTagWindow(s);
  double cpu = timedLoop(state, [&] {
    auto w = qp::tagWindow(s);
    if (w.size() != 192) std::abort();
    benchmark::DoNotOptimize(w.data());
  });
  state.counters["cpu_us"] = cpu * 1e6;
  state.counters["vs_192_tags"] = cpu / slotTags192Cpu();
}

void BM_TagWindow192(benchmark::State& state) { windowLoop(state, false); }
BENCHMARK(BM_TagWindow192)->Unit(benchmark::kMicrosecond);

void BM_TagWindow192Memo(benchmark::State& state) { windowLoop(state, true); }
BENCHMARK(BM_TagWindow192Memo)->Unit(benchmark::kMicrosecond);

// ---- first contact ----

struct FirstContactParts {
  qp::KeyPair x = qp::newKeyPair(), y = qp::newKeyPair();
  qp::Prekey prekey = bob().prekey;
  qp::Bytes ct;
  qp::Bytes ikm = qp::Bytes(160, 7), key = qp::Bytes(32, 8), inner = qp::Bytes(qp::kFirstContactFrameBytes, 9),
            outer = qp::Bytes(qp::kOuterPlaintextBytes, 10), ad = qp::Bytes(96, 11), tag = qp::Bytes(16, 12);
  qp::Bytes innerCt, outerCt, wrongKey = qp::Bytes(32, 13);

  FirstContactParts() {
    ct = qp::mlkem768::encapsulate(prekey.kemPub, qp::Bytes(32, 1))->ciphertext;
    innerCt = qp::seal(key, inner, ad);
    outerCt = qp::seal(key, outer, tag);
  }
  void run() {
    for (int i = 0; i < 3; ++i) benchmark::DoNotOptimize(qp::newKeyPair());
    for (int i = 0; i < 9; ++i) benchmark::DoNotOptimize(qp::dh(x.sk, y.pub));
    benchmark::DoNotOptimize(qp::mlkem768::encapsulate(prekey.kemPub, qp::Bytes(32, 1)));
    for (int i = 0; i < 2; ++i) benchmark::DoNotOptimize(qp::mlkem768::decapsulate(prekey.kemSk, ct));
    for (int i = 0; i < 12; ++i) benchmark::DoNotOptimize(qp::deriveKey(ikm, "pqxdh", i % 3 ? 32 : 64));
    for (int i = 0; i < 2; ++i) benchmark::DoNotOptimize(qp::chainStep(key));
    benchmark::DoNotOptimize(qp::seal(key, inner, ad));
    benchmark::DoNotOptimize(qp::seal(key, outer, tag));
    if (qp::open(wrongKey, outerCt, tag)) std::abort();
    if (!qp::open(key, outerCt, tag) || !qp::open(key, innerCt, ad)) std::abort();
    for (int i = 0; i < 2; ++i) benchmark::DoNotOptimize(qp::domainDigest("fc-tag", key, 16));
  }
};

double firstContactPrimitivesCpu() {
  static const double t = [] {
    FirstContactParts p;
    return cpuPerCall([&] { p.run(); });
  }();
  return t;
}

void BM_FirstContactPrimitives(benchmark::State& state) {
  FirstContactParts p;
  double cpu = timedLoop(state, [&] { p.run(); });
  state.counters["cpu_us"] = cpu * 1e6;
}
BENCHMARK(BM_FirstContactPrimitives)->Unit(benchmark::kMicrosecond);

void BM_FirstContact(benchmark::State& state) {
  // The contact is made to the bundle of prekey 1; Bob tries prekey 2 first.
  std::vector<qp::Prekey> candidates{qp::derivePrekey(bob().id, 2), bob().prekey};
  auto resolve = alice().resolver();
  double cpu = timedLoop(state, [&] {
    auto started = qp::startFirstContact(alice().id, "alice", bob().bundle, qp::utf8("hello"), kNow);
    auto opened = qp::openFirstContact(bob().id, candidates, started.payload, resolve, kNow);
    if (!opened) std::abort();
    benchmark::DoNotOptimize(opened->session.rk.data());
  });
  state.counters["cpu_us"] = cpu * 1e6;
  state.counters["primitives_us"] = firstContactPrimitivesCpu() * 1e6;
  state.counters["vs_primitives"] = cpu / firstContactPrimitivesCpu();
}
BENCHMARK(BM_FirstContact)->Unit(benchmark::kMicrosecond);

// ---- skipped keys ----

void BM_DecryptSkipped(benchmark::State& state) {
  Pair p = sessions();
  // Alice's chain moves on by N messages that never reach Bob; the next one
  // that does leaves Bob with N skipped keys.
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    p.a.cks = qp::chainStep(*p.a.cks).chainKey;
    ++p.a.ns;
  }
  if (!qp::ratchetDecrypt(p.b, qp::ratchetEncrypt(p.a, qp::kKindText, kContent), kNow)) std::abort();
  if (p.b.skipped.size() != static_cast<std::size_t>(state.range(0))) std::abort();
  qp::Bytes slot = qp::ratchetEncrypt(p.a, qp::kKindText, kContent);
  for (auto _ : state) {
    state.PauseTiming();
    qp::Session b = p.b;
    state.ResumeTiming();
    if (!qp::ratchetDecrypt(b, slot, kNow)) std::abort();
    state.PauseTiming();
    b = {};  // freed outside the timing
    state.ResumeTiming();
  }
  state.counters["skipped"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_DecryptSkipped)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
