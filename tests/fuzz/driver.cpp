// Runs a fuzz target without libFuzzer (compilers without it, and CTest's
// short runs): each seed as it is, then deterministic random mutations of
// the seeds until the time or the run count is used up. It has no coverage
// feedback; a libFuzzer build (QUILLET_FUZZ) explores far deeper.
//
//   target [--seconds S] [--runs N] [--seed K] [--max-len L]
//
// A finding aborts the process (the target's own checks, or a crash); the
// input that did it is written to ./fuzz-finding-<target> first. Prints the
// number of executions at the end.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_target.h"

namespace {

// The input being run and where a finding goes, for the signal handler.
const std::string* current = nullptr;
char findingPath[256];

void saveFinding(int signal) {
  if (current) {
    int fd = ::open(findingPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, current->data(), current->size());
      ::close(fd);
    }
    static const char note[] = "fuzz driver: finding written to ";
    (void)!::write(2, note, sizeof note - 1);
    (void)!::write(2, findingPath, std::strlen(findingPath));
    (void)!::write(2, "\n", 1);
  }
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

std::string mutate(std::string s, const std::vector<std::string>& corpus, std::mt19937_64& rng, std::size_t maxLen) {
  static const char* const kTokens[] = {"\r\n",
                                        "\r\n\r\n",
                                        "\n",
                                        " ",
                                        ":",
                                        "=",
                                        "\"",
                                        "\\",
                                        "%",
                                        "%00",
                                        "0",
                                        "ffffffffffffffff",
                                        "18446744073709551616",
                                        "-1",
                                        "\xff",
                                        "\xc0\x80",
                                        ";",
                                        "&",
                                        "?",
                                        "#",
                                        "/",
                                        ".",
                                        "..",
                                        "@",
                                        "[",
                                        "]",
                                        "{",
                                        "}",
                                        ",",
                                        "\0"};
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  int rounds = 1 + static_cast<int>(rng() % 8);
  for (int r = 0; r < rounds; ++r) {
    switch (rng() % 8) {
      case 0:  // flip a bit
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1 << (rng() % 8));
        break;
      case 1:  // set a byte
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng());
        break;
      case 2:  // insert random bytes
        s.insert(pick(s.size() + 1), std::string(1 + pick(4), static_cast<char>(rng())));
        break;
      case 3: {  // delete a range
        if (s.empty()) break;
        std::size_t at = pick(s.size());
        s.erase(at, 1 + pick(std::min<std::size_t>(16, s.size() - at)));
        break;
      }
      case 4: {  // duplicate a range
        if (s.empty()) break;
        std::size_t at = pick(s.size());
        std::size_t n = 1 + pick(std::min<std::size_t>(64, s.size() - at));
        s.insert(pick(s.size() + 1), s.substr(at, n));
        break;
      }
      case 5: {  // splice with another input
        const std::string& other = corpus[pick(corpus.size())];
        std::size_t cut = pick(s.size() + 1), from = pick(other.size() + 1);
        s = s.substr(0, cut) + other.substr(from);
        break;
      }
      case 6: {  // insert a token
        const char* t = kTokens[pick(sizeof kTokens / sizeof kTokens[0])];
        s.insert(pick(s.size() + 1), std::string(t, std::max<std::size_t>(1, std::strlen(t))));
        break;
      }
      default:  // truncate
        s.resize(pick(s.size() + 1));
        break;
    }
  }
  if (s.size() > maxLen) s.resize(maxLen);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  unsigned long long runs = 0, seed = 1;
  std::size_t maxLen = 4096;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds")
      seconds = std::atof(argv[i + 1]);
    else if (a == "--runs")
      runs = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--seed")
      seed = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--max-len")
      maxLen = std::strtoull(argv[i + 1], nullptr, 10);
  }
  std::vector<std::string> corpus = quilletFuzzSeeds();
  corpus.emplace_back();
  const char* name = std::strrchr(argv[0], '/') ? std::strrchr(argv[0], '/') + 1 : argv[0];
  std::snprintf(findingPath, sizeof findingPath, "fuzz-finding-%s", name);
  for (int s : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(s, saveFinding);
  auto run = [&](const std::string& input) {
    current = &input;
    if (LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()) != 0) std::abort();
    current = nullptr;
  };
  unsigned long long executions = 0;
  for (const std::string& s : corpus) {
    run(s);
    ++executions;
  }
  std::mt19937_64 rng(seed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (runs ? executions < runs : std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 64; ++i, ++executions) run(mutate(corpus[rng() % corpus.size()], corpus, rng, maxLen));
  }
  std::printf("%s: %llu executions, no finding\n", name, executions);
  return 0;
}
