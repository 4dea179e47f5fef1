// SHA256_Init/Update/Transform are OpenSSL's low-level interface, deprecated in
// 3.0 in favour of EVP but still the way to reuse a midstate and hash exactly
// one prepared block without per-call overhead (the search is all overhead
// otherwise).
#define OPENSSL_SUPPRESS_DEPRECATED
#include "client/service/pow.h"

#include <mutex>
#include <stdexcept>
#include <vector>

namespace quillet::service {

namespace detail {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

unsigned hexDigitCount(std::uint64_t r) {
  unsigned n = 1;
  while (r >>= 4) ++n;
  return n;
}

}  // namespace

std::string nonceText(std::uint64_t r) {
  unsigned n = hexDigitCount(r);
  std::string s(n, '0');
  for (unsigned i = n; i-- > 0; r >>= 4) s[i] = kHexDigits[r & 15];
  return s;
}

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
  blocks_ = end + 9 <= 64 ? 1 : 2;
  std::fill(tail_ + end, tail_ + sizeof tail_, 0);
  tail_[end] = 0x80;
  std::uint64_t bits = (prefixBytes_ + end) * 8;
  protocol::putU64be(tail_ + 64 * blocks_ - 8, bits);
}

void PowHasher::seek(std::uint64_t r) {
  counter_ = r;
  std::string text = nonceText(r);
  if (text.size() != digits_) layout(static_cast<unsigned>(text.size()));
  std::copy(text.begin(), text.end(), tail_ + rest_);
}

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
  c = mid_;
  SHA256_Transform(&c, tail_);
  if (blocks_ == 2) SHA256_Transform(&c, tail_ + 64);
}

bool PowHasher::solves(unsigned bits) const {
  if (bits == 0) return true;
  SHA256_CTX c;
  compress(c);
  // h[0] holds digest bytes 0..3 big-endian, so its top bit is the first bit.
  for (unsigned w = 0; bits > 0; ++w) {
    std::uint32_t word = c.h[w];
    if (bits >= 32) {
      if (word != 0) return false;
      bits -= 32;
    } else {
      return (word >> (32 - bits)) == 0;
    }
  }
  return true;
}

std::array<std::uint8_t, 32> PowHasher::digest() const {
  SHA256_CTX c;
  compress(c);
  std::array<std::uint8_t, 32> out{};
  for (int i = 0; i < 8; ++i) protocol::putU32be(out.data() + 4 * i, c.h[i]);
  return out;
}

std::optional<std::uint64_t> searchNonce(protocol::ByteView challenge, unsigned bits, unsigned threads,
                                         const std::atomic<bool>& cancel,
                                         const std::function<void(std::uint64_t)>& onChunk, std::uint64_t limit) {
  if (limit == 0) return std::nullopt;
  std::mutex mutex;
  std::uint64_t nextChunk = 0;  // under mutex
  bool exhausted = false;       // under mutex: every chunk below the limit is taken
  std::atomic<std::uint64_t> best{UINT64_MAX};
  const std::uint64_t lastChunk = (limit - 1) / kPowChunk;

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
        if (onChunk) onChunk(start);
      }
      std::uint64_t end = std::min(limit - 1, start + (kPowChunk - 1));  // inclusive
      h.seek(start);
      for (;;) {
        if (h.solves(bits)) {
          std::uint64_t r = h.counter();
          std::uint64_t b = best.load();
          while (r < b && !best.compare_exchange_weak(b, r)) {
          }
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
  for (unsigned i = 1; i < threads; ++i) helpers.emplace_back(work);
  work();
  for (auto& t : helpers) t.join();
  if (cancel.load()) return std::nullopt;
  std::uint64_t b = best.load();
  if (b == UINT64_MAX) return std::nullopt;
  return b;
}

}  // namespace detail

struct PuzzleSolver::Search {
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
};

PuzzleSolver::PuzzleSolver(asio::any_io_executor engine, unsigned threads)
    : engine_(std::move(engine)),
      threads_(threads ? threads : std::max(1u, std::thread::hardware_concurrency())),
      alive_(std::make_shared<PuzzleSolver*>(this)) {}

PuzzleSolver::~PuzzleSolver() {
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

void PuzzleSolver::finished(Search* s) {
  for (auto it = searches_.begin(); it != searches_.end(); ++it) {
    if (it->get() != s) continue;
    if ((*it)->thread.joinable()) (*it)->thread.join();
    searches_.erase(it);
    return;
  }
}

}  // namespace quillet::service
