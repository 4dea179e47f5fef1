// A stand-in for libFuzzer where the build has none (GCC): runs a fuzz
// target's LLVMFuzzerTestOneInput on its seed inputs, then on mutations of
// them until the time or the number of runs is up. Without coverage feedback
// it finds less than libFuzzer does, but it runs in every build, so each
// target's seeds (and the inputs of past findings kept among them) are
// replayed by every test run.
//
//   TARGET [--seconds N] [--runs N] [--seed N] [--crash FILE] [DIR|FILE]...
//
// The sequence of inputs depends only on the seeds and --seed. A crash (an
// abort, a fault, an exception escaping the target) leaves the input that
// caused it in --crash (default ./crash-input); `TARGET FILE` replays it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
// Seeds a target may keep in its code (tests/fuzz/fuzz_target.h) beside
// those in its seed directory.
__attribute__((weak)) std::vector<std::string> quilletFuzzSeeds();

namespace {

using Input = std::vector<std::uint8_t>;

// What the signal handler writes out: the input being run.
const Input* gCurrent = nullptr;
const char* gCrashPath = "crash-input";

void onCrash(int sig) {
  if (gCurrent) {
    int fd = ::open(gCrashPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      std::size_t done = 0;
      while (done < gCurrent->size()) {
        ssize_t n = ::write(fd, gCurrent->data() + done, gCurrent->size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
    }
    const char note[] = "fuzz: crash; the input is in ";
    [[maybe_unused]] ssize_t w = ::write(2, note, sizeof note - 1);
    w = ::write(2, gCrashPath, std::strlen(gCrashPath));
    w = ::write(2, "\n", 1);
  }
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void onTerminate() {
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      std::fprintf(stderr, "fuzz: exception escaped the target: %s\n", x.what());
    } catch (...) {
      std::fprintf(stderr, "fuzz: exception escaped the target\n");
    }
  }
  std::abort();
}

Input readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Input(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Pieces that structured inputs (JSON, text formats) are made of.
const char* const kTokens[] = {
    "null",    "true",   "false", "0",   "-1", "1e309", "18446744073709551616", "-0.0", "\"\"", "[]", "{}", "\\u0000",
    "\\ud800", "\"a\":", ",",     "%00", "|",  ";"};

class Mutator {
 public:
  Mutator(std::uint64_t seed, const std::vector<Input>& seeds, std::size_t maxSize)
      : rng_(seed), seeds_(seeds), maxSize_(maxSize) {}

  Input next() {
    Input in = seeds_.empty() ? Input{} : seeds_[pick(seeds_.size())];
    int steps = 1 + static_cast<int>(pick(4));
    for (int i = 0; i < steps; ++i) mutate(in);
    if (in.size() > maxSize_) in.resize(maxSize_);
    return in;
  }

 private:
  std::size_t pick(std::size_t n) { return n ? static_cast<std::size_t>(rng_() % n) : 0; }

  void insert(Input& in, std::size_t at, const std::uint8_t* data, std::size_t n) {
    in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), data, data + n);
  }

  void mutate(Input& in) {
    std::size_t pos = pick(in.size() + 1);
    switch (pick(8)) {
      case 0:  // flip a bit
        if (!in.empty()) in[pick(in.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
        break;
      case 1: {  // a byte at the edge of a range
        static const std::uint8_t edges[] = {0, 1, 0x7f, 0x80, 0xff, '"', '\\', '{', '}', '[', ']', ':', '-', '9'};
        if (!in.empty()) in[pick(in.size())] = edges[pick(sizeof edges)];
        break;
      }
      case 2: {  // a few random bytes
        std::uint8_t bytes[8];
        std::size_t n = 1 + pick(8);
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(rng_());
        insert(in, pos, bytes, n);
        break;
      }
      case 3:  // drop a range
        if (!in.empty()) {
          std::size_t from = pick(in.size());
          std::size_t n = 1 + pick(std::min<std::size_t>(in.size() - from, 64));
          in.erase(in.begin() + static_cast<std::ptrdiff_t>(from), in.begin() + static_cast<std::ptrdiff_t>(from + n));
        }
        break;
      case 4:  // repeat a range
        if (!in.empty()) {
          std::size_t from = pick(in.size());
          std::size_t n = 1 + pick(std::min<std::size_t>(in.size() - from, 256));
          Input part(in.begin() + static_cast<std::ptrdiff_t>(from),
                     in.begin() + static_cast<std::ptrdiff_t>(from + n));
          insert(in, pos, part.data(), part.size());
        }
        break;
      case 5: {  // a piece of another seed
        if (seeds_.empty()) break;
        const Input& other = seeds_[pick(seeds_.size())];
        if (other.empty()) break;
        std::size_t from = pick(other.size());
        std::size_t n = 1 + pick(std::min<std::size_t>(other.size() - from, 256));
        insert(in, pos, other.data() + from, n);
        break;
      }
      case 6: {  // a token
        const char* t = kTokens[pick(std::size(kTokens))];
        insert(in, pos, reinterpret_cast<const std::uint8_t*>(t), std::strlen(t));
        break;
      }
      default:  // cut the end
        if (!in.empty()) in.resize(pick(in.size()));
        break;
    }
  }

  std::mt19937_64 rng_;
  const std::vector<Input>& seeds_;
  std::size_t maxSize_;
};

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  double seconds = 0;
  std::uint64_t runs = 0, seed = 1;
  bool limited = false;
  std::vector<std::filesystem::path> sources;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "fuzz: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--seconds") {
      seconds = std::stod(value());
      limited = true;
    } else if (a == "--runs") {
      runs = std::stoull(value());
      limited = true;
    } else if (a == "--seed") {
      seed = std::stoull(value());
    } else if (a == "--crash") {
      static std::string crashPath;
      crashPath = value();
      gCrashPath = crashPath.c_str();
    } else {
      sources.emplace_back(a);
    }
  }

  std::vector<Input> seeds;
  for (const auto& s : sources) {
    if (std::filesystem::is_directory(s)) {
      std::vector<std::filesystem::path> files;
      for (const auto& e : std::filesystem::directory_iterator(s))
        if (e.is_regular_file()) files.push_back(e.path());
      std::sort(files.begin(), files.end());
      for (const auto& f : files) seeds.push_back(readFile(f));
    } else {
      seeds.push_back(readFile(s));
    }
  }

  if (quilletFuzzSeeds)
    for (const auto& s : quilletFuzzSeeds()) seeds.emplace_back(s.begin(), s.end());

  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(sig, onCrash);
  std::set_terminate(onTerminate);

  auto run = [](const Input& in) {
    gCurrent = &in;
    LLVMFuzzerTestOneInput(in.data(), in.size());
    gCurrent = nullptr;
  };
  Input empty;
  run(empty);
  for (const auto& s : seeds) run(s);
  std::uint64_t count = 1 + seeds.size();

  if (limited) {
    std::size_t largest = 0;
    for (const auto& s : seeds) largest = std::max(largest, s.size());
    Mutator mutator(seed, seeds, std::clamp<std::size_t>(2 * largest, 4096, 1u << 20));
    auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    for (std::uint64_t n = 0; (!runs || n < runs) && (seconds <= 0 || elapsed() < seconds); ++n) {
      Input in = mutator.next();
      run(in);
      ++count;
    }
  }
  std::fprintf(stderr, "fuzz: %llu runs (%zu seeds), no crash\n", static_cast<unsigned long long>(count), seeds.size());
  return 0;
}
