// The proof-of-work search: find the smallest counter r such that
// SHA-256(C || hex(r)) begins with `bits` zero bits, where C is the decoded
// challenge and hex(r) is r in lowercase hex without leading zeros ("0" for
// zero). The answer is the same as a sequential search from r = 0 would give,
// while every core searches.
//
//   PuzzleSolver solver(engine.get_executor());
//   std::string nonce = co_await solver.solvePuzzle(puzzle.challenge, puzzle.bits,
//       [](std::uint64_t r) { /* progress: r counters tried, of about 2^bits */ },
//       asio::use_awaitable);
//
// solvePuzzle's completion signature is void(std::exception_ptr, std::string
// nonce). The search runs on native threads (all cores by default) and
// completes on the caller's executor. Progress is posted to the solver's
// executor with counters 0, 65536, 131072, ... in increasing order, as the
// search reaches them, always before the completion. A challenge that is not
// non-empty even-length hex, or bits above 256, fails with
// std::invalid_argument. Cancelling through the handler's cancellation slot,
// cancelAll() or destroying the solver ends the search without a nonce
// (asio::system_error operation_aborted).
//
// Threads: construct, call and destroy on the engine thread; destroy before
// the io_context. Destruction cancels the searches and joins their threads.
#pragma once

#include <openssl/sha.h>

#include <array>
#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "client/platform/async.h"
#include "client/protocol/bytes.h"

namespace quillet::service {

// Counters per progress report, and per unit of work handed to a thread.
inline constexpr std::uint64_t kPowChunk = 65'536;

using PuzzleProgress = std::function<void(std::uint64_t counter)>;

class PuzzleSolver {
 public:
  // threads == 0: one per core.
  explicit PuzzleSolver(asio::any_io_executor engine, unsigned threads = 0);
  ~PuzzleSolver();
  PuzzleSolver(const PuzzleSolver&) = delete;
  PuzzleSolver& operator=(const PuzzleSolver&) = delete;

  unsigned threads() const { return threads_; }

  template <class Token>
  auto solvePuzzle(std::string challenge, unsigned bits, PuzzleProgress progress, Token&& token) {
    return asio::async_initiate<Token, void(std::exception_ptr, std::string)>(
        [this](auto handler, std::string c, unsigned b, PuzzleProgress p) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto done = platform::detail::makeCompletion<std::string>(std::move(handler), engine_);
          auto cancel = start(std::move(c), b, std::move(p), std::move(done));
          if (cancel && slot.is_connected())
            slot.assign([weak = std::weak_ptr<std::atomic<bool>>(cancel)](asio::cancellation_type) {
              if (auto flag = weak.lock()) flag->store(true);
            });
        },
        token, std::move(challenge), bits, std::move(progress));
  }

  // Ends every running search without a nonce.
  void cancelAll();

 private:
  struct Search;
  // Starts the search thread; returns its cancel flag, or nothing when the
  // request was answered at once.
  std::shared_ptr<std::atomic<bool>> start(std::string challenge, unsigned bits, PuzzleProgress progress,
                                           std::unique_ptr<platform::detail::Completion<std::string>> done);
  void finished(Search* s);

  asio::any_io_executor engine_;
  unsigned threads_;
  std::list<std::shared_ptr<Search>> searches_;
  std::shared_ptr<PuzzleSolver*> alive_;
};

namespace detail {

// r in lowercase hex without leading zeros.
std::string nonceText(std::uint64_t r);

// Whether this CPU has the SHA extensions (and the SSSE3 and SSE4.1 they are
// used with).
bool haveShaNi();
// Lanes interleaved by compressLanes: independent messages whose rounds hide
// each other's instruction latency.
inline constexpr unsigned kShaLanes = 4;
// One SHA-256 compression per lane with the SHA extensions: state[k] (the eight
// working words, as SHA256_CTX::h holds them) absorbs the 64-byte block[k].
// `lanes` is 1, 2 or 4. Only when haveShaNi().
void compressLanes(std::uint32_t (*state)[8], const std::uint8_t* const* block, unsigned lanes);

// The prepared hash of C || hex(r): the SHA-256 state after C's whole 64-byte
// blocks is computed once; the last block or two hold the rest of C, the
// counter digits, the padding and the length. Moving to the next counter
// rewrites only the digits.
class PowHasher {
 public:
  explicit PowHasher(protocol::ByteView challenge);
  // Positions at counter r.
  void seek(std::uint64_t r);
  // Moves to the next counter (the digit text grows at powers of 16).
  void next();
  std::uint64_t counter() const { return counter_; }
  // Whether the digest of the current counter begins with `bits` zero bits.
  bool solves(unsigned bits) const;
  // The same for the counters counter() .. counter() + kShaLanes - 1, hashed
  // together: how many come before the first that solves (kShaLanes: none
  // does). Requires haveShaNi() and counter() % kShaLanes == 0, so that they
  // differ in the last digit only.
  unsigned firstSolving(unsigned bits) const;
  std::array<std::uint8_t, 32> digest() const;

 private:
  void layout(unsigned digits);
  void compress(SHA256_CTX& c) const;

  SHA256_CTX mid_{};
  alignas(64) std::uint8_t tail_[128] = {};
  std::uint64_t prefixBytes_ = 0;  // bytes of C absorbed into mid_
  unsigned rest_ = 0;              // bytes of C in tail_
  unsigned digits_ = 0;
  unsigned blocks_ = 1;
  std::uint64_t counter_ = 0;
};

// The parallel search itself, blocking: the smallest solving counter below
// `limit`, or nothing when there is none or `cancel` was set. `onChunk` is
// called with each chunk's first counter as a thread takes it, in increasing
// order, serialised. Runs `threads` threads including the caller's.
std::optional<std::uint64_t> searchNonce(protocol::ByteView challenge, unsigned bits, unsigned threads,
                                         const std::atomic<bool>& cancel,
                                         const std::function<void(std::uint64_t)>& onChunk,
                                         std::uint64_t limit = UINT64_MAX);

}  // namespace detail

}  // namespace quillet::service
