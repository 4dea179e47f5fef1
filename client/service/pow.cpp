// SHA256_Init/Update/Transform are OpenSSL's low-level interface, deprecated in
// 3.0 in favour of EVP but still the way to reuse a midstate and hash exactly
// one prepared block without per-call overhead (the search is all overhead
// otherwise).
#define OPENSSL_SUPPRESS_DEPRECATED
#include "client/service/pow.h"

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace quillet::service {

namespace detail {

namespace {

// Nonce text uses lowercase hex digits; next() and firstSolving edit these characters in place.
constexpr char kHexDigits[] = "0123456789abcdef";

// At least one digit, so 0 gives 1; 255 gives 2 and 256 gives 3.
unsigned hexDigitCount(std::uint64_t r) {
  unsigned n = 1;
  while (r >>= 4) ++n;
  return n;
}

#if defined(__x86_64__)
// Aligned to 16 bytes so the aligned load in the round loop can read four constants at once, one
// vector for each of the 16 groups.
alignas(16) constexpr std::uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// The compression of L independent blocks, each round group issued for every
// lane before the next group, so that one lane's rounds run while another's
// wait for their results. Groups of four rounds: sha256rnds2 twice, with the
// message schedule (sha256msg1, sha256msg2) three and one groups ahead.
template <unsigned L>
__attribute__((target("sha,ssse3,sse4.1"))) void compressInterleaved(std::uint32_t (*state)[8],
                                                                     const std::uint8_t* const* block) {
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // The saved copies keep the input state for the addition after the last round; w[l] holds 16
  // message words as four vectors, reused as a ring while the schedule advances.
  __m128i abef[L], cdgh[L], abefSaved[L], cdghSaved[L], w[L][4];
#pragma GCC unroll 4
  // The eight state words are repacked into the ABEF and CDGH registers that the SHA round
  // instructions take.
  for (unsigned l = 0; l < L; ++l) {
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state[l]));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state[l] + 4));
    __m128i cdab = _mm_shuffle_epi32(dcba, 0xb1);
    __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1b);
    abef[l] = abefSaved[l] = _mm_alignr_epi8(cdab, efgh, 8);
    cdgh[l] = cdghSaved[l] = _mm_blend_epi16(efgh, cdab, 0xf0);
#pragma GCC unroll 4
    for (unsigned i = 0; i < 4; ++i)
      w[l][i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block[l] + 16 * i)), byteSwap);
  }
#pragma GCC unroll 16
  for (unsigned g = 0; g < 16; ++g) {
    const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kRoundConstants + 4 * g));
#pragma GCC unroll 4
    for (unsigned l = 0; l < L; ++l) {
      // Slot g % 4 holds this group's words, and prev and next are the neighbouring slots;
      // schedule updates overwrite them in place.
      __m128i& cur = w[l][g % 4];
      __m128i& prev = w[l][(g + 3) % 4];
      __m128i& next = w[l][(g + 1) % 4];
      __m128i msg = _mm_add_epi32(cur, k);
      cdgh[l] = _mm_sha256rnds2_epu32(cdgh[l], abef[l], msg);
      // Group 15 is the last that uses schedule words, which caps msg2 at 14 and msg1 at 12. The
      // lower bounds stop either one from overwriting words the first groups still read.
      if (g >= 3 && g <= 14) next = _mm_sha256msg2_epu32(_mm_add_epi32(next, _mm_alignr_epi8(cur, prev, 4)), cur);
      abef[l] = _mm_sha256rnds2_epu32(abef[l], cdgh[l], _mm_shuffle_epi32(msg, 0x0e));
      if (g >= 1 && g <= 12) prev = _mm_sha256msg1_epu32(prev, cur);
    }
  }
#pragma GCC unroll 4
  // Adds the saved input to each lane and unpacks the registers back into plain state order.
  for (unsigned l = 0; l < L; ++l) {
    __m128i a = _mm_add_epi32(abef[l], abefSaved[l]), c = _mm_add_epi32(cdgh[l], cdghSaved[l]);
    __m128i feba = _mm_shuffle_epi32(a, 0x1b);
    __m128i dchg = _mm_shuffle_epi32(c, 0xb1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state[l]), _mm_blend_epi16(feba, dchg, 0xf0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state[l] + 4), _mm_alignr_epi8(dchg, feba, 8));
  }
}
#endif

}  // namespace

bool haveShaNi() {
#if defined(__x86_64__)
  // Computed once. The checks match compressInterleaved's target: SSSE3 and SSE4.1 from leaf 1,
  // SHA from leaf 7.
  static const bool have = [] {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSSE3) || !(c & bit_SSE4_1)) return false;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return (b & bit_SHA) != 0;
  }();
  return have;
#else
  return false;
#endif
}

// Only 1, 2 and 4 lanes are built. Any other count, or any call off x86_64, throws, and callers
// check haveShaNi first.
void compressLanes(std::uint32_t (*state)[8], const std::uint8_t* const* block, unsigned lanes) {
#if defined(__x86_64__)
  switch (lanes) {
    case 1: return compressInterleaved<1>(state, block);
    case 2: return compressInterleaved<2>(state, block);
    case 4: return compressInterleaved<4>(state, block);
  }
#endif
  throw std::logic_error("compressLanes: 1, 2 or 4 lanes with the SHA extensions");
}

std::string nonceText(std::uint64_t r) {
  unsigned n = hexDigitCount(r);
  std::string s(n, '0');
  // Fills from the right, four bits per digit: 255 gives "ff", 0 gives "0".
  for (unsigned i = n; i-- > 0; r >>= 4) s[i] = kHexDigits[r & 15];
  return s;
}

// The hashed message is the challenge bytes followed by the nonce as text. Whole 64-byte blocks of
// the challenge are hashed once into mid_, and the rest goes to tail_: a 70-byte challenge gives a
// 64-byte prefix and 6 bytes in tail_.
PowHasher::PowHasher(protocol::ByteView challenge) {
  SHA256_Init(&mid_);
  prefixBytes_ = challenge.size() / 64 * 64;
  if (prefixBytes_) SHA256_Update(&mid_, challenge.data(), prefixBytes_);
  rest_ = static_cast<unsigned>(challenge.size() - prefixBytes_);
  std::copy(challenge.begin() + static_cast<std::ptrdiff_t>(prefixBytes_), challenge.end(), tail_);
  seek(0);
}

void PowHasher::layout(unsigned digits) {
  digits_ = digits;
  unsigned end = rest_ + digits;  // first byte after the message
  // Nine bytes are needed after the message: the 0x80 marker and an 8-byte length. With rest_ 6
  // and one digit, end is 7: one block, marker at 7, length (64 + 7) × 8 = 568 in its last 8
  // bytes. End 56 needs two blocks.
  blocks_ = end + 9 <= 64 ? 1 : 2;
  std::fill(tail_ + end, tail_ + sizeof tail_, 0);
  tail_[end] = 0x80;
  std::uint64_t bits = (prefixBytes_ + end) * 8;
  protocol::putU64be(tail_ + 64 * blocks_ - 8, bits);
}

void PowHasher::seek(std::uint64_t r) {
  counter_ = r;
  std::string text = nonceText(r);
  // The padding is rebuilt only when the digit count changes; otherwise only the digits are
  // rewritten.
  if (text.size() != digits_) layout(static_cast<unsigned>(text.size()));
  std::copy(text.begin(), text.end(), tail_ + rest_);
}

// Increments the hex text in place from the last digit: '9' jumps to 'a', and 'f' becomes '0' and
// carries, so "1f" becomes "20".
void PowHasher::next() {
  ++counter_;
  std::uint8_t* first = tail_ + rest_;
  for (std::uint8_t* d = first + digits_; d-- > first;) {
    if (*d == '9') {
      *d = 'a';
      return;
    }
    if (*d != 'f') {
      ++*d;
      return;
    }
    *d = '0';
  }
  // Every digit carried: one digit more ("f" -> "10", "ff" -> "100").
  seek(counter_);
}

void PowHasher::compress(SHA256_CTX& c) const {
  // Starts from a copy of the midstate. The padding is already in tail_, so after the transforms
  // c.h holds the digest words with no final step.
  c = mid_;
  SHA256_Transform(&c, tail_);
  if (blocks_ == 2) SHA256_Transform(&c, tail_ + 64);
}

namespace {
// Whether a digest, as its eight state words, begins with `bits` zero bits.
// h[0] holds digest bytes 0..3 big-endian, so its top bit is the first bit.
bool leadingZeros(const std::uint32_t* h, unsigned bits) {
  for (unsigned w = 0; bits > 0; ++w) {
    std::uint32_t word = h[w];
    if (bits >= 32) {
      if (word != 0) return false;
      bits -= 32;
    } else {
      // For bits 10 the top 10 bits must be zero, i.e. word >> 22 == 0.
      return (word >> (32 - bits)) == 0;
    }
  }
  return true;
}
}  // namespace

bool PowHasher::solves(unsigned bits) const {
  // Zero bits solves without hashing.
  if (bits == 0) return true;
  SHA256_CTX c;
  compress(c);
  return leadingZeros(c.h, bits);
}

// Hashes kShaLanes consecutive counters at once by changing only the last hex digit. The caller
// starts on a multiple of kShaLanes, which divides 16, so the digit runs from low to low +
// kShaLanes - 1 without a carry or a change in length. Returns the lowest solving lane, or
// kShaLanes when none solves.
unsigned PowHasher::firstSolving(unsigned bits) const {
  alignas(64) std::uint8_t tails[kShaLanes][128];
  std::uint32_t state[kShaLanes][8];
  const std::uint8_t* blocks[kShaLanes];
  const unsigned lastDigit = rest_ + digits_ - 1;
  const unsigned low = static_cast<unsigned>(counter_ & 15);
  for (unsigned k = 0; k < kShaLanes; ++k) {
    std::memcpy(tails[k], tail_, 64 * blocks_);
    tails[k][lastDigit] = static_cast<std::uint8_t>(kHexDigits[low + k]);
    std::memcpy(state[k], mid_.h, sizeof state[k]);
    blocks[k] = tails[k];
  }
  compressLanes(state, blocks, kShaLanes);
  if (blocks_ == 2) {
    for (unsigned k = 0; k < kShaLanes; ++k) blocks[k] = tails[k] + 64;
    compressLanes(state, blocks, kShaLanes);
  }
  for (unsigned k = 0; k < kShaLanes; ++k)
    if (leadingZeros(state[k], bits)) return k;
  return kShaLanes;
}

std::array<std::uint8_t, 32> PowHasher::digest() const {
  SHA256_CTX c;
  compress(c);
  std::array<std::uint8_t, 32> out{};
  // Writes each state word big-endian, giving the 32 digest bytes.
  for (int i = 0; i < 8; ++i) protocol::putU32be(out.data() + 4 * i, c.h[i]);
  return out;
}

std::optional<std::uint64_t> searchNonce(protocol::ByteView challenge, unsigned bits, unsigned threads,
                                         const std::atomic<bool>& cancel,
                                         const std::function<void(std::uint64_t)>& onChunk, std::uint64_t limit) {
  // Workers take chunks of kPowChunk counters in increasing order from nextChunk. Each stops at
  // its first solution, and no chunk starting at or above best is scanned, so the result is the
  // smallest solving counter below limit whatever the thread count.
  if (limit == 0) return std::nullopt;
  std::mutex mutex;
  std::uint64_t nextChunk = 0;  // under mutex
  bool exhausted = false;       // under mutex: every chunk below the limit is taken
  std::atomic<std::uint64_t> best{UINT64_MAX};
  // Uses limit - 1 so that a limit of UINT64_MAX cannot overflow; limit 1 gives chunk 0 only.
  const std::uint64_t lastChunk = (limit - 1) / kPowChunk;

  const bool lanes = haveShaNi();
  static_assert(kPowChunk % kShaLanes == 0 && 16 % kShaLanes == 0);
  auto work = [&] {
    PowHasher h(challenge);
    for (;;) {
      std::uint64_t start;
      {
        std::lock_guard lock(mutex);
        if (exhausted || cancel.load(std::memory_order_relaxed)) return;
        std::uint64_t k = nextChunk;
        start = k * kPowChunk;
        if (start >= best.load()) return;  // a smaller counter already solves
        if (k == lastChunk)
          exhausted = true;
        else
          nextChunk = k + 1;
        // Called under the mutex, so progress sees chunk starts in increasing order.
        if (onChunk) onChunk(start);
      }
      // The end is inclusive; only the last chunk is cut short, at limit - 1.
      std::uint64_t end = std::min(limit - 1, start + (kPowChunk - 1));  // inclusive
      h.seek(start);
      auto found = [&](std::uint64_t r) {
        std::uint64_t b = best.load();
        // Only ever lowers best, so when two workers find solutions the smaller one stays.
        while (r < b && !best.compare_exchange_weak(b, r)) {
        }
      };
      for (;;) {
        // kShaLanes counters at once where the SHA extensions allow it (a
        // chunk starts on a multiple of kShaLanes; only a chunk cut short by
        // the limit leaves its last counters to the single steps).
        if (lanes && h.counter() % kShaLanes == 0 && end - h.counter() >= kShaLanes - 1) {
          unsigned k = h.firstSolving(bits);
          if (k < kShaLanes) {
            found(h.counter() + k);
            break;
          }
          std::uint64_t last = h.counter() + (kShaLanes - 1);
          // Cancel and a smaller best are checked once per 4096 counters, not on every hash.
          if (last == end) break;
          if ((last & 4095) == 4095 &&
              (cancel.load(std::memory_order_relaxed) || start > best.load(std::memory_order_relaxed)))
            break;
          // Single steps keep the text and counter_ in step; the lane condition above holds again
          // at the next multiple.
          for (unsigned i = 0; i < kShaLanes; ++i) h.next();
          continue;
        }
        if (h.solves(bits)) {
          found(h.counter());
          break;
        }
        if (h.counter() == end) break;
        if ((h.counter() & 4095) == 4095 &&
            (cancel.load(std::memory_order_relaxed) || start > best.load(std::memory_order_relaxed)))
          break;
        h.next();
      }
    }
  };

  std::vector<std::thread> helpers;
  // The calling thread is one of the workers; threads 0 or 1 adds no helpers.
  for (unsigned i = 1; i < threads; ++i) helpers.emplace_back(work);
  work();
  for (auto& t : helpers) t.join();
  // A cancel reports nothing even if a nonce was found.
  if (cancel.load()) return std::nullopt;
  std::uint64_t b = best.load();
  if (b == UINT64_MAX) return std::nullopt;
  return b;
}

}  // namespace detail

struct PuzzleSolver::Search {
  // Shared with the search thread and handed to the caller of start.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
};

PuzzleSolver::PuzzleSolver(asio::any_io_executor engine, unsigned threads)
    : engine_(std::move(engine)),
      threads_(threads ? threads : std::max(1u, std::thread::hardware_concurrency())),
      alive_(std::make_shared<PuzzleSolver*>(this)) {}

PuzzleSolver::~PuzzleSolver() {
  // Blocks until each search notices the cancel, checked between chunks and every 4096 counters,
  // so no search thread outlives the solver.
  cancelAll();
  for (auto& s : searches_)
    if (s->thread.joinable()) s->thread.join();
}

void PuzzleSolver::cancelAll() {
  for (auto& s : searches_) s->cancel->store(true);
}

std::shared_ptr<std::atomic<bool>> PuzzleSolver::start(
    std::string challenge, unsigned bits, PuzzleProgress progress,
    std::unique_ptr<platform::detail::Completion<std::string>> done) {
  protocol::Bytes c;
  // A bad puzzle fails at once and starts no thread. Bits 0 succeeds with "0", the same text
  // nonceText(0) gives; both return nullptr.
  if (challenge.empty() || !protocol::parseHex(challenge, c) || bits > 256) {
    done->fail(std::make_exception_ptr(std::invalid_argument("bad puzzle")));
    return nullptr;
  }
  if (bits == 0) {
    done->succeed("0");
    return nullptr;
  }
  auto search = std::make_shared<Search>();
  searches_.push_back(search);
  Search* key = search.get();
  try {
    search->thread = std::thread([c = std::move(c), bits, progress = std::move(progress), done = std::move(done),
                                  cancel = search->cancel, threads = threads_, engine = engine_,
                                  weak = std::weak_ptr<PuzzleSolver*>(alive_), key]() mutable {
      std::function<void(std::uint64_t)> onChunk;
      if (progress)
        onChunk = [&progress, &engine](std::uint64_t r) { asio::post(engine, [progress, r] { progress(r); }); };
      auto nonce = detail::searchNonce(c, bits, threads, *cancel, onChunk);
      if (nonce)
        done->succeed(detail::nonceText(*nonce));
      else if (cancel->load())
        done->fail(platform::detail::abortedError());
      else
        done->fail(std::make_exception_ptr(std::runtime_error("no nonce below 2^64")));
      // Let the solver join this thread and forget the search.
      asio::post(engine, [weak, key] {
        if (auto self = weak.lock()) (*self)->finished(key);
      });
    });
  } catch (const std::system_error&) {
    // No thread: the handler was destroyed with the lambda, which posts an
    // operation_aborted completion.
    searches_.pop_back();
    return nullptr;
  }
  return search->cancel;
}

// Joins and forgets one search; a key not in the list is ignored.
void PuzzleSolver::finished(Search* s) {
  for (auto it = searches_.begin(); it != searches_.end(); ++it) {
    if (it->get() != s) continue;
    if ((*it)->thread.joinable()) (*it)->thread.join();
    searches_.erase(it);
    return;
  }
}

}  // namespace quillet::service
