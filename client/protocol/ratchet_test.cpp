#include "client/protocol/ratchet.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "client/protocol/mlkem768.h"
#include "client/protocol/refusal_test_support.h"
#include "client/protocol/slot.h"
#include "client/protocol/test_support.h"

namespace quillet::protocol {
namespace {

using testing::flipped;
using testing::Person;
using testing::resized;

constexpr std::int64_t kNow = 1'760'000'000'000;
constexpr std::int64_t kDay = 86'400'000;

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Alice started with a first contact; Bob opened it. Each test gets fresh sessions.
class RatchetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    alice_ = new Person("alice", 0xa1);
    bob_ = new Person("bob", 0xb0);
  }
  static void TearDownTestSuite() {
    delete alice_;
    delete bob_;
  }
  void SetUp() override {
    auto started = startFirstContact(alice_->id, "alice", bob_->bundle, {}, kNow);
    a = std::move(started.session);
    b = openFirstContact(bob_->id, {bob_->prekey}, started.payload, alice_->resolver(), kNow)->session;
  }
  static Bytes send(Session& s, std::string_view text) { return ratchetEncrypt(s, kKindText, utf8(text)); }
  static std::string recv(Session& s, ByteView slot, std::int64_t now = kNow) {
    auto d = ratchetDecrypt(s, slot, now);
    return d ? str(d->content) : "<rejected>";
  }
  // Sends one slot each way n times, both read.
  void pingPong(int n, std::int64_t now = kNow) {
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(recv(b, send(a, "ping"), now), "ping");
      ASSERT_EQ(recv(a, send(b, "pong"), now), "pong");
    }
  }
  // Delivers a slot that must be rejected and checks that nothing changed.
  static void expectRejected(Session& s, ByteView slot, std::int64_t now = kNow) {
    Session before = s;
    EXPECT_FALSE(ratchetDecrypt(s, slot, now));
    EXPECT_TRUE(s == before);
  }

  static Person* alice_;
  static Person* bob_;
  Session a, b;
};
Person* RatchetTest::alice_ = nullptr;
Person* RatchetTest::bob_ = nullptr;

TEST_F(RatchetTest, ConversationAcrossManyRatchetSteps) {
  for (int i = 0; i < 20; ++i) {
    Bytes first = send(b, "b" + std::to_string(i)), second = send(b, "b'" + std::to_string(i));
    EXPECT_EQ(recv(a, first), "b" + std::to_string(i));
    EXPECT_EQ(recv(a, second), "b'" + std::to_string(i));
    EXPECT_EQ(recv(b, send(a, "a" + std::to_string(i))), "a" + std::to_string(i));
  }
  EXPECT_TRUE(a.skipped.empty());
  EXPECT_TRUE(b.skipped.empty());
}

TEST_F(RatchetTest, OutOfOrderWithinTheWindowAndDuplicates) {
  std::vector<Bytes> slots;
  for (int i = 0; i < 10; ++i) slots.push_back(send(a, std::to_string(i)));
  for (int i = 9; i >= 0; --i) EXPECT_EQ(recv(b, slots[i]), std::to_string(i));
  EXPECT_EQ(b.tagIn, 10u);
  EXPECT_TRUE(b.seenIn.empty());
  EXPECT_TRUE(b.skipped.empty());
  expectRejected(b, slots[3]);  // its tag has left the window
}

TEST_F(RatchetTest, WindowEdge) {
  std::vector<Bytes> slots;
  for (int i = 0; i < 65; ++i) slots.push_back(send(a, std::to_string(i)));
  expectRejected(b, slots[64]);  // tagIn + 64
  EXPECT_EQ(recv(b, slots[63]), "63");
  EXPECT_EQ(recv(b, slots[0]), "0");  // tagIn moves to 1: index 64 is now inside
  EXPECT_EQ(recv(b, slots[64]), "64");
  EXPECT_EQ(b.tagIn, 1u);
  EXPECT_EQ(tagWindow(b).size(), 62u);  // indices 1..64 but 63 and 64, already read
}

// Alice's chain moves on by n messages that never reach Bob (their tags are
// not spent, so the next slot stays inside Bob's window).
void loseMessages(Session& s, int n) {
  for (int i = 0; i < n; ++i) {
    s.cks = chainStep(*s.cks).chainKey;
    ++s.ns;
  }
}

TEST_F(RatchetTest, SkipLimit) {
  loseMessages(a, 1000);
  EXPECT_EQ(recv(b, send(a, "far")), "far");
  EXPECT_EQ(b.skipped.size(), 1000u);

  SetUp();
  loseMessages(a, 1001);
  expectRejected(b, send(a, "too far"));
}

TEST_F(RatchetTest, SkippedKeysExpireAfterSevenDays) {
  Bytes late = send(a, "late");
  Bytes next = send(a, "next");
  EXPECT_EQ(recv(b, next), "next");
  ASSERT_EQ(b.skipped.size(), 1u);
  EXPECT_TRUE(b.hasSkippedAt);
  Session keep = b;
  EXPECT_EQ(recv(keep, late, kNow + 7 * kDay - 1), "late");
  // A week on the key is gone; the expiry stands even though the slot is rejected.
  EXPECT_FALSE(ratchetDecrypt(b, late, kNow + 7 * kDay));
  EXPECT_TRUE(b.skipped.empty());
}

TEST_F(RatchetTest, RejectsDamagedSlotsWithoutChange) {
  pingPong(1);
  Bytes slot = send(a, "x");
  for (std::size_t offset : {0u, 3u, 60u, 120u, 1535u}) {
    Bytes damaged = slot;
    damaged[offset] ^= 1;
    expectRejected(b, damaged);
  }
  expectRejected(b, ByteView(slot).first(1535));
  expectRejected(b, randomCoverSlot());
  // Bytes 17..48 are random filler and not authenticated.
  Bytes filler = slot;
  filler[20] ^= 1;
  EXPECT_EQ(recv(b, filler), "x");
}

// A refused slot says why, and leaves the session as it was.
TEST_F(RatchetTest, RefusalsSayWhy) {
  pingPong(1);
  ASSERT_EQ(recv(b, send(a, "x")), "x");  // Bob's next slot carries a new ratchet key
  Bytes slot = send(a, "y");
  Session aheadByTwo = b;
  aheadByTwo.pqEpoch = 2;
  struct Case {
    const char* what;
    Session* receiver;
    Bytes input;
    DecodeError expected;
  } cases[] = {
      {"one byte short", &b, resized(slot, kSlotBytes - 1), DecodeError::Truncated},
      {"one byte over", &b, resized(slot, kSlotBytes + 1), DecodeError::TrailingBytes},
      {"version 0", &b, flipped(slot, 0), DecodeError::BadVersion},
      {"a tag nobody watches", &b, randomCoverSlot(), DecodeError::UnknownTag},
      {"damaged header", &b, flipped(slot, 60), DecodeError::DecryptFailed},
      {"damaged body", &b, flipped(slot, 1535), DecodeError::DecryptFailed},
      {"a KEM epoch two ahead", &a, send(aheadByTwo, "z"), DecodeError::StateMismatch},
  };
  for (auto& c : cases) {
    Session before = *c.receiver;
    DecodeError why = DecodeError::None;
    EXPECT_FALSE(ratchetDecrypt(*c.receiver, c.input, kNow, systemRandom(), nullptr, &why)) << c.what;
    EXPECT_STREQ(decodeErrorName(why), decodeErrorName(c.expected)) << c.what;
    EXPECT_TRUE(*c.receiver == before) << c.what;
  }
  DecodeError why = DecodeError::Truncated;
  ASSERT_TRUE(ratchetDecrypt(b, slot, kNow, systemRandom(), nullptr, &why));
  EXPECT_EQ(why, DecodeError::None);
}

TEST_F(RatchetTest, HeaderLayout) {
  pingPong(2);
  std::uint32_t index = a.tagOut;
  Bytes tks = a.tks;
  Bytes slot = send(a, "h");
  auto header = open(headerKey(tks, index), ByteView(slot).subspan(49, 64), ByteView(slot).subspan(1, 16));
  ASSERT_TRUE(header);
  ASSERT_EQ(header->size(), 48u);
  EXPECT_TRUE(bytesEqual(ByteView(*header).first(32), a.dhs.pub));
  EXPECT_EQ((*header)[40], 0);
  EXPECT_EQ((*header)[45] | (*header)[46] | (*header)[47], 0);
  EXPECT_EQ(readU32be(*header, 41), a.pqEpoch);
  EXPECT_TRUE(bytesEqual(ByteView(slot).subspan(1, 16), slotTag(tks, index)));
}

TEST_F(RatchetTest, EpochMismatchIsRejected) {
  pingPong(1);
  ASSERT_EQ(recv(b, send(a, "x")), "x");  // Bob's next slot carries a new ratchet key
  Session sender = b;
  sender.pqEpoch = 2;  // two ahead
  Bytes reply = send(sender, "x");
  expectRejected(a, reply);
  sender = b;
  sender.pqEpoch = 1;  // one ahead, but no secret is pending
  expectRejected(a, send(sender, "x"));
}

TEST_F(RatchetTest, NoSendingChainAndContentLimit) {
  Session fresh = a;
  fresh.cks.reset();
  EXPECT_THROW(ratchetEncrypt(fresh, kKindText, {}), std::invalid_argument);
  Session before = a;
  EXPECT_THROW(ratchetEncrypt(a, kKindText, Bytes(1405, 0)), std::invalid_argument);
  EXPECT_TRUE(a == before);
  EXPECT_EQ(recv(b, ratchetEncrypt(a, kKindText, Bytes(1404, 'z'))), std::string(1404, 'z'));
}

// One side offers, the other answers; the secret goes into the root key at the
// next ratchet steps and both tag keys change.
TEST_F(RatchetTest, PostQuantumExchangeEndToEnd) {
  pingPong(25);  // 50 slots sent or received on each side
  ASSERT_TRUE(rekeyDue(a, kNow));
  ASSERT_TRUE(rekeyDue(b, kNow));
  Bytes oldTksA = a.tks, oldTksB = b.tks;

  Bytes offer = ratchetEncrypt(a, kKindPqControl, makeKemOffer(a, kNow));
  EXPECT_FALSE(rekeyDue(a, kNow + 2 * kDay));  // an outstanding offer blocks another
  auto atB = ratchetDecrypt(b, offer, kNow);
  ASSERT_TRUE(atB && atB->kemAnswer);
  EXPECT_TRUE(b.tkrNext);
  EXPECT_FALSE(b.pqSecret->mixOnSend);

  Bytes answer = ratchetEncrypt(b, kKindPqControl, *atB->kemAnswer);
  Bytes beforeSwitch = send(b, "sent on the old chain");
  auto atA = ratchetDecrypt(a, answer, kNow);
  ASSERT_TRUE(atA);
  EXPECT_FALSE(atA->kemAnswer);
  ASSERT_TRUE(a.pqSecret);
  EXPECT_TRUE(a.pqSecret->mixOnSend);
  EXPECT_EQ(a.pqEpoch, 0u);

  // Alice's next ratchet step (on Bob's next new ratchet key) mixes the secret in.
  EXPECT_EQ(recv(b, send(a, "a1")), "a1");
  Bytes fromB = send(b, "b1");
  EXPECT_EQ(recv(a, fromB), "b1");
  EXPECT_EQ(a.pqEpoch, 1u);
  EXPECT_NE(a.tks, oldTksA);
  EXPECT_EQ(a.tagOut, 0u);

  // Bob reads Alice's first slot on the "next" chain: he mixes in, switches chains.
  EXPECT_EQ(recv(b, send(a, "a2")), "a2");
  EXPECT_EQ(b.pqEpoch, 1u);
  EXPECT_NE(b.tks, oldTksB);
  EXPECT_TRUE(b.prevIn);
  EXPECT_FALSE(b.tkrNext);
  EXPECT_FALSE(b.pqSecret);

  // Bob's slots now ride Alice's "next" chain; the one sent before the switch
  // still arrives through "prev".
  EXPECT_EQ(recv(a, send(b, "b2")), "b2");
  EXPECT_TRUE(a.prevIn);
  EXPECT_EQ(recv(a, beforeSwitch), "sent on the old chain");
  pingPong(3);
  EXPECT_EQ(a.pqEpoch, 1u);
  EXPECT_EQ(b.pqEpoch, 1u);
}

TEST_F(RatchetTest, MismatchedControlContentIsIgnored) {
  Session probe = b;
  Bytes offer = makeKemOffer(a, kNow);
  Bytes wrongEpoch = offer;
  putU32be(wrongEpoch.data() + 1, 2);
  EXPECT_FALSE(handleKemControl(probe, wrongEpoch, kNow));
  EXPECT_FALSE(probe.pqSecret);

  auto answer = handleKemControl(probe, offer, kNow);
  ASSERT_TRUE(answer);
  Bytes badHash = *answer;
  badHash[7] ^= 1;
  Session offerer = a;
  EXPECT_FALSE(handleKemControl(offerer, badHash, kNow));
  EXPECT_TRUE(offerer.pqOffer);  // still outstanding
  EXPECT_FALSE(offerer.pqSecret);
  EXPECT_THROW(makeKemOffer(probe, kNow), std::logic_error);

  // A control slot that matches nothing is still accepted and counted.
  std::int64_t msgs = b.pqMsgs;
  auto read = ratchetDecrypt(b, ratchetEncrypt(a, kKindPqControl, Bytes{9, 9, 9}), kNow);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->kemAnswer);
  EXPECT_EQ(b.pqMsgs, msgs + 1);
}

TEST_F(RatchetTest, ControlRefusalsSayWhy) {
  Bytes offer = makeKemOffer(a, kNow);
  Session answerer = b;
  DecodeError why = DecodeError::Truncated;
  auto answer = handleKemControl(answerer, offer, kNow, systemRandom(), &why);
  ASSERT_TRUE(answer);
  EXPECT_EQ(why, DecodeError::None);

  struct Case {
    const char* what;
    const Session* state;
    Bytes input;
    DecodeError expected;
  } cases[] = {
      {"empty", &b, {}, DecodeError::Truncated},
      {"no whole epoch", &b, {1, 0, 0, 0}, DecodeError::Truncated},
      {"offer one byte short", &b, resized(offer, kKemOfferBytes - 1), DecodeError::Truncated},
      {"offer one byte over", &b, resized(offer, kKemOfferBytes + 1), DecodeError::TrailingBytes},
      {"answer one byte short", &a, resized(*answer, kKemAnswerBytes - 1), DecodeError::Truncated},
      {"answer one byte over", &a, resized(*answer, kKemAnswerBytes + 1), DecodeError::TrailingBytes},
      {"type 3", &b, {3, 0, 0, 0, 1}, DecodeError::BadVersion},
      {"offer for epoch 0", &b, flipped(offer, 4) /* epoch 1 ^ 1 */, DecodeError::StateMismatch},
      {"answer to another offer", &a, flipped(*answer, 7), DecodeError::StateMismatch},
      {"answer without an offer", &b, *answer, DecodeError::StateMismatch},
  };
  for (const auto& c : cases) {
    Session s = *c.state;
    EXPECT_FALSE(handleKemControl(s, c.input, kNow, systemRandom(), &why)) << c.what;
    EXPECT_STREQ(decodeErrorName(why), decodeErrorName(c.expected)) << c.what;
    EXPECT_TRUE(s == *c.state) << c.what;
  }
  Session offerer = a;
  EXPECT_FALSE(handleKemControl(offerer, *answer, kNow, systemRandom(), &why));  // accepted: nothing to send
  EXPECT_EQ(why, DecodeError::None);
  EXPECT_TRUE(offerer.pqSecret);
}

TEST_F(RatchetTest, BothOfferAtOnceTheInitiatorWins) {
  pingPong(1);
  Bytes offerA = ratchetEncrypt(a, kKindPqControl, makeKemOffer(a, kNow));
  Bytes offerB = ratchetEncrypt(b, kKindPqControl, makeKemOffer(b, kNow));
  auto atA = ratchetDecrypt(a, offerB, kNow);
  ASSERT_TRUE(atA);
  EXPECT_FALSE(atA->kemAnswer);  // Alice started the session: she ignores Bob's offer
  auto atB = ratchetDecrypt(b, offerA, kNow);
  ASSERT_TRUE(atB && atB->kemAnswer);
  EXPECT_FALSE(b.pqOffer);  // Bob dropped his own
  ASSERT_TRUE(ratchetDecrypt(a, ratchetEncrypt(b, kKindPqControl, *atB->kemAnswer), kNow));
  pingPong(3);
  EXPECT_EQ(a.pqEpoch, 1u);
  EXPECT_EQ(b.pqEpoch, 1u);
}

// The answer to a second offer is the first slot on Bob's "next" chain at
// Alice: she switches, and the new secret hangs off the chain after it.
TEST_F(RatchetTest, ControlSlotFirstOnTheNextChain) {
  for (std::uint32_t epoch = 1; epoch <= 3; ++epoch) {
    Bytes offer = ratchetEncrypt(a, kKindPqControl, makeKemOffer(a, kNow));
    auto atB = ratchetDecrypt(b, offer, kNow);
    ASSERT_TRUE(atB && atB->kemAnswer) << epoch;
    ASSERT_TRUE(ratchetDecrypt(a, ratchetEncrypt(b, kKindPqControl, *atB->kemAnswer), kNow)) << epoch;
    ASSERT_EQ(recv(b, send(a, "a")), "a");
    ASSERT_EQ(recv(a, send(b, "b")), "b");
    ASSERT_EQ(recv(b, send(a, "a")), "a");
    EXPECT_EQ(a.pqEpoch, epoch);
    EXPECT_EQ(b.pqEpoch, epoch);
  }
  pingPong(2);
}

// The window read through a session's tag memo is the one derived afresh,
// also when the memo is missing, out of date or another session's, on every
// chain: out-of-order gaps on "cur", a pending "next", "prev" after a switch.
TEST_F(RatchetTest, TagMemoNeverChangesTheWindow) {
  auto listed = [](const Session& s) {
    static const std::map<TagChain, std::string> chainName = {
        {TagChain::Cur, "cur"}, {TagChain::Next, "next"}, {TagChain::Prev, "prev"}};
    std::vector<std::string> out;
    for (const auto& e : tagWindow(s))
      out.push_back(chainName.at(e.chain) + ":" + std::to_string(e.index) + toHex(e.tag));
    return out;
  };
  std::vector<TagMemo> memos;  // memos met along the way, each tried on every later state
  auto check = [&](const Session& s, const char* where) {
    Session cold = s;
    cold.tagMemo = {};
    auto want = listed(cold);
    EXPECT_EQ(listed(s), want) << where;
    for (const auto& m : memos) {
      Session other = s;
      other.tagMemo = m;
      EXPECT_EQ(listed(other), want) << where;
    }
    memos.push_back(s.tagMemo);
  };
  check(b, "fresh");
  pingPong(2);
  check(a, "a after ping-pong");
  check(b, "b after ping-pong");
  std::vector<Bytes> slots;
  for (int i = 0; i < 5; ++i) slots.push_back(send(a, std::to_string(i)));
  EXPECT_EQ(recv(b, slots[3]), "3");
  EXPECT_EQ(recv(b, slots[1]), "1");
  check(b, "gaps on cur");

  auto atB = ratchetDecrypt(b, ratchetEncrypt(a, kKindPqControl, makeKemOffer(a, kNow)), kNow);
  ASSERT_TRUE(atB && atB->kemAnswer);
  check(b, "next pending");
  ASSERT_TRUE(ratchetDecrypt(a, ratchetEncrypt(b, kKindPqControl, *atB->kemAnswer), kNow));
  check(a, "next pending at the offerer");
  Bytes old = send(b, "on the old chain");
  EXPECT_EQ(recv(b, send(a, "a1")), "a1");
  EXPECT_EQ(recv(a, send(b, "b1")), "b1");
  EXPECT_EQ(recv(b, send(a, "a2")), "a2");
  ASSERT_TRUE(b.prevIn);
  check(b, "prev after the switch");
  // A session holding a foreign memo still reads what it should.
  Session foreign = a;
  foreign.tagMemo = b.tagMemo;
  EXPECT_EQ(recv(foreign, old), "on the old chain");
  check(foreign, "after reading with a foreign memo");
}

TEST_F(RatchetTest, RekeyDueByTime) {
  EXPECT_FALSE(rekeyDue(a, kNow + kDay - 1));
  EXPECT_TRUE(rekeyDue(a, kNow + kDay));
}

}  // namespace
}  // namespace quillet::protocol
