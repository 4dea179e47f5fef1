// The proof-of-work search: the same nonce as the sequential search, on all
// threads, with ordered progress, and cancellation.
#include "client/service/pow.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>

#include "client/platform/test_support.h"
#include "client/protocol/crypto.h"

namespace quillet::service {
namespace {

using platform::testing::Outcome;
using protocol::Bytes;

// Reference formatting for the expected nonce: PRIx64 gives lowercase hex without leading zeros
// and "0" for zero; 32 bytes hold the 16 digits of UINT64_MAX and the terminator.
std::string hexOf(std::uint64_t r) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%" PRIx64, r);
  return buf;
}

// Tests bits most significant first: bit i is mask 0x80 >> (i % 8) of byte i / 8, so bits = 10
// checks all of byte 0 and masks 0x80 and 0x40 of byte 1. With bits = 0 it passes at once.
bool leadingZeroBits(const Bytes& h, unsigned bits) {
  for (unsigned i = 0; i < bits; ++i)
    if (h[i / 8] & (0x80 >> (i % 8))) return false;
  return true;
}

// Reference digest of C || hex(r), made with the protocol library's SHA-256 and not with
// PowHasher, so the two can be compared.
Bytes digestOf(const Bytes& c, std::uint64_t r) {
  return protocol::sha256(protocol::concatBytes({c, protocol::view(hexOf(r))}));
}

// The sequential search, written plainly.
std::uint64_t sequential(const Bytes& c, unsigned bits) {
  // Has no upper bound and returns the first passing counter from 0, so it is only called with the
  // small bit counts used here.
  for (std::uint64_t r = 0;; ++r)
    if (leadingZeroBits(digestOf(c, r), bits)) return r;
}

// Deterministic bytes that depend on seed and position and wrap modulo 256 through the cast: seed
// 1, i 2 gives 31 + 14 + 1 = 46.
Bytes challengeOf(std::size_t length, std::uint8_t seed) {
  Bytes c(length);
  for (std::size_t i = 0; i < length; ++i) c[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + 1);
  return c;
}

class PuzzleSolverTest : public ::testing::Test {
 protected:
  asio::io_context io;

  // Runs one request to completion on io and returns a copy of its outcome; the progress callback
  // fails the test if it runs after the completion has set done.
  Outcome<std::string> solve(PuzzleSolver& solver, const std::string& challenge, unsigned bits,
                             std::vector<std::uint64_t>* progress = nullptr) {
    // Shared so that this frame and both callbacks held by the solver see the same outcome.
    auto out = std::make_shared<Outcome<std::string>>();
    solver.solvePuzzle(
        challenge, bits,
        [progress, out](std::uint64_t r) {
          EXPECT_FALSE(out->done) << "progress after the nonce";
          if (progress) progress->push_back(r);
        },
        [out](std::exception_ptr e, std::string nonce) {
          out->done = true;
          out->error = e;
          if (!e) out->value = nonce;
        });
    // The completion is delivered on io, so done only becomes true while io runs here.
    EXPECT_TRUE(platform::testing::runUntil(io, [&] { return out->done; }));
    return *out;
  }
};

// With 0 bits every digest qualifies, so counter 0 is the answer; no progress is reported because
// the request is answered without a search.
TEST_F(PuzzleSolverTest, BitsZeroIsSolvedByZeroAtOnce) {
  PuzzleSolver solver(io.get_executor());
  std::vector<std::uint64_t> progress;
  auto out = solve(solver, "00ff", 0, &progress);
  EXPECT_EQ(out.value, "0");
  EXPECT_TRUE(progress.empty());
}

TEST_F(PuzzleSolverTest, FindsTheSmallestCounterLikeTheSequentialSearch) {
  PuzzleSolver solver(io.get_executor(), 4);
  // Lengths around the one-block limit (55 bytes with up to 3 digits) and the
  // block boundaries, so the digits, padding and length move between one and
  // two final blocks and the midstate is used.
  bool sawTwoDigits = false, sawThreeDigits = false;
  for (std::size_t length : {1, 16, 32, 51, 52, 53, 54, 55, 56, 63, 64, 65, 100, 119, 120, 128}) {
    for (std::uint8_t seed = 0; seed < 3; ++seed) {
      Bytes c = challengeOf(length, seed);
      // With 8 bits the answer is a few hundred counters in, so it has one to three digits; the
      // saw flags check that two- and three-digit answers both occurred.
      std::uint64_t expected = sequential(c, 8);
      auto out = solve(solver, protocol::toHex(c), 8);
      ASSERT_TRUE(out.value) << out.message();
      EXPECT_EQ(*out.value, hexOf(expected)) << "length " << length << " seed " << int(seed);
      sawTwoDigits |= expected >= 16 && expected < 256;
      sawThreeDigits |= expected >= 256;
    }
  }
  EXPECT_TRUE(sawTwoDigits);
  EXPECT_TRUE(sawThreeDigits);

  // More bits: the answer usually lies in a later chunk, found while other
  // threads still search earlier ones.
  for (std::uint8_t seed = 0; seed < 3; ++seed) {
    Bytes c = challengeOf(32, seed);
    // With 17 bits the answer is expected near 2^17 = 131072 counters, two chunks of 65536 in, so
    // the threads must agree on the smallest solving counter across chunks.
    std::uint64_t expected = sequential(c, 17);
    auto out = solve(solver, protocol::toHex(c), 17);
    ASSERT_TRUE(out.value) << out.message();
    EXPECT_EQ(*out.value, hexOf(expected));
  }
}

// The counters sit on each side of the powers of 16 where the digit text grows by one, plus the
// largest values, which have 16 digits.
TEST(PowHasherTest, DigestsMatchSha256AcrossDigitGrowthAndBlockBoundaries) {
  std::vector<std::uint64_t> counters = {0,
                                         1,
                                         15,
                                         16,
                                         255,
                                         256,
                                         4095,
                                         4096,
                                         65535,
                                         65536,
                                         0xfffff,
                                         0x100000,
                                         1u << 31,
                                         0xffffffffull,
                                         0x100000000ull,
                                         1ull << 60,
                                         UINT64_MAX - 1,
                                         UINT64_MAX};
  // A final block holds at most 55 message bytes: 39 + 16 digits = 55 fits one block, 40 + 16 = 56
  // needs two; 47 and 48 do the same with 8 digits, and 103, 104 and 127 repeat the cases after
  // one whole midstate block.
  for (std::size_t length : {1, 39, 40, 47, 48, 54, 55, 56, 64, 103, 104, 127, 200}) {
    Bytes c = challengeOf(length, 9);
    detail::PowHasher h(c);
    for (std::uint64_t r : counters) {
      h.seek(r);
      auto d = h.digest();
      EXPECT_EQ(Bytes(d.begin(), d.end()), digestOf(c, r)) << "length " << length << " r " << r;
      // r below 2 is excluded because r - 2 would wrap; for r = 16 the steps go 14, 15, 16 and
      // cross the growth from one digit to two.
      if (r >= 2 && r != UINT64_MAX) {
        // Stepping into r digit by digit gives the same as seeking it.
        h.seek(r - 2);
        h.next();
        h.next();
        EXPECT_EQ(h.counter(), r);
        auto stepped = h.digest();
        EXPECT_EQ(Bytes(stepped.begin(), stepped.end()), digestOf(c, r)) << "length " << length << " r " << r;
      }
    }
  }
  // nonceText must agree with hexOf, the format the solver's answer takes.
  EXPECT_EQ(detail::nonceText(0), "0");
  EXPECT_EQ(detail::nonceText(31), "1f");
  EXPECT_EQ(detail::nonceText(UINT64_MAX), "ffffffffffffffff");
}

// The lanes give, for every counter of a group, what the one-counter hash
// gives: the index of the first counter whose digest has enough leading zero
// bits, for every number of bits that tells the lanes apart.
TEST(PowHasherTest, LanesAgreeWithSingleCounters) {
  // firstSolving may only be called when the CPU has the SHA extensions.
  if (!detail::haveShaNi()) GTEST_SKIP() << "this CPU lacks the SHA extensions";
  // Counts leading zero bits, up to 256 for an all-zero digest.
  auto zeroBits = [](const std::array<std::uint8_t, 32>& d) {
    unsigned n = 0;
    while (n < 256 && !(d[n / 8] & (0x80 >> (n % 8)))) ++n;
    return n;
  };
  for (std::size_t length : {1, 32, 46, 47, 54, 55, 56, 64, 100, 119, 120, 200}) {
    Bytes c = challengeOf(length, 4);
    detail::PowHasher h(c);
    // Every start is a multiple of 4, as firstSolving requires; 0xfc and 0xfffffffc lead into
    // groups where the digit count grows, and UINT64_MAX - 3 is the last group.
    for (std::uint64_t start : {std::uint64_t{0}, std::uint64_t{12}, std::uint64_t{0xfc}, std::uint64_t{0x1000},
                                std::uint64_t{0xfffffffc}, std::uint64_t{UINT64_MAX - (detail::kShaLanes - 1)}}) {
      // group >= start ends the loop once group += 4 wraps past UINT64_MAX, so the last start runs
      // a single group.
      for (std::uint64_t i = 0, group = start; i < 16 && group >= start; ++i, group += detail::kShaLanes) {
        unsigned zeros[detail::kShaLanes], most = 0;
        for (unsigned k = 0; k < detail::kShaLanes; ++k) {
          h.seek(group + k);
          zeros[k] = zeroBits(h.digest());
          most = std::max(most, zeros[k]);
        }
        h.seek(group);
        // Going up to most + 1 includes a bits value that no lane meets, which must give
        // kShaLanes; expected is the first lane with at least bits zeros, so bits = 0 gives 0.
        for (unsigned bits = 0; bits <= most + 1; ++bits) {
          unsigned expected = 0;
          while (expected < detail::kShaLanes && zeros[expected] < bits) ++expected;
          ASSERT_EQ(h.firstSolving(bits), expected) << "length " << length << " counter " << group << " bits " << bits;
        }
      }
    }
  }
}

TEST_F(PuzzleSolverTest, ProgressComesInOrderEvery65536CountersAndBeforeTheNonce) {
  PuzzleSolver solver(io.get_executor(), 3);
  Bytes c = challengeOf(32, 1);
  std::uint64_t expected = sequential(c, 18);
  // Ensures the answer lies beyond two chunks, so more than one report must arrive.
  ASSERT_GE(expected, 2 * kPowChunk) << "pick a challenge whose answer lies past the first chunks";
  std::vector<std::uint64_t> progress;
  auto out = solve(solver, protocol::toHex(c), 18, &progress);
  ASSERT_TRUE(out.value) << out.message();
  EXPECT_EQ(*out.value, hexOf(expected));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), 0u);
  for (std::size_t i = 0; i < progress.size(); ++i) {
    // Exactly 0, 65536, 131072, ... with no gap, repeat or reordering.
    EXPECT_EQ(progress[i], i * kPowChunk);
  }
  // The last report reaches at least the chunk holding the answer: an answer of 200000 needs a
  // report of 3 * 65536 = 196608.
  EXPECT_GE(progress.back(), expected / kPowChunk * kPowChunk);
}

// 64 bits means about 2^64 counters are expected, so the search is still running when it is
// cancelled.
TEST_F(PuzzleSolverTest, CancellingEndsTheSearchWithoutANonce) {
  PuzzleSolver solver(io.get_executor());
  asio::cancellation_signal signal;
  Outcome<std::string> out;
  std::uint64_t reached = 0;
  solver.solvePuzzle(
      "00", 64, [&](std::uint64_t r) { reached = r; },
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, std::string nonce) {
        out.done = true;
        out.error = e;
        if (!e) out.value = nonce;
      }));
  // Waits until progress shows the search running past four chunks, so the cancellation reaches a
  // running search.
  ASSERT_TRUE(platform::testing::runUntil(io, [&] { return reached >= 4 * kPowChunk; }));
  // The slot handler sets the search's cancel flag through its weak pointer.
  signal.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(platform::testing::runUntil(io, [&] { return out.done; }));
  EXPECT_FALSE(out.value);
  // The error must be an asio::system_error carrying operation_aborted; an exception of any other
  // type escapes and fails the test.
  try {
    std::rethrow_exception(out.error);
  } catch (const asio::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
}

TEST_F(PuzzleSolverTest, DestroyingTheSolverStopsItsSearchesAndBadPuzzlesFail) {
  auto solver = std::make_unique<PuzzleSolver>(io.get_executor());
  Outcome<std::string> out;
  solver->solvePuzzle("abcd", 64, nullptr, [&](std::exception_ptr e, std::string) {
    out.done = true;
    out.error = e;
  });
  // Runs io for 50 ms with no stop condition so the search is under way before the solver is
  // destroyed.
  platform::testing::runUntil(
      io, [] { return false; }, std::chrono::milliseconds(50));
  solver.reset();  // joins the search threads
  // The aborted completion is only delivered while io runs.
  ASSERT_TRUE(platform::testing::runUntil(io, [&] { return out.done; }));
  EXPECT_TRUE(out.error);

  PuzzleSolver again(io.get_executor());
  // An empty, an odd-length and a non-hex challenge, and bits above 256, must each fail with "bad
  // puzzle".
  for (auto [challenge, bits] : {std::pair<std::string, unsigned>{"", 4}, {"abc", 4}, {"zz", 4}, {"00", 257}}) {
    auto bad = solve(again, challenge, bits);
    EXPECT_FALSE(bad.value) << challenge;
    EXPECT_EQ(bad.message(), "bad puzzle") << challenge;
  }
}

}  // namespace
}  // namespace quillet::service
