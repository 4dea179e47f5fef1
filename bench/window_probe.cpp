// Starts a windowed program on the current X display and measures it from
// the outside, the same way for any program (bench/window_footprint.sh):
//
//   window_probe SETTLE_SECONDS PROGRAM [ARGS...]
//
// Prints one line of key=value pairs:
//   window_ms       from start to its top-level window being mapped
//   paint_ms        from start to the first look of the window that matches
//                   (99 % of sampled pixels) the picture it settles on
//   pss_kb          proportional set size of the program and every process
//                   below it (web engine processes), after SETTLE_SECONDS
//   host_pss_kb     the same, of the program's own process only
//   processes       how many processes that is
// then closes the window the way a window manager does and waits for the
// program to end.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

long since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Every fourth pixel of every fourth row.
std::vector<unsigned long> sample(Display* x, Window w) {
  std::vector<unsigned long> out;
  XWindowAttributes a;
  if (!XGetWindowAttributes(x, w, &a)) return out;
  XImage* image =
      XGetImage(x, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
  if (!image) return out;
  for (int y = 0; y < a.height; y += 4)
    for (int xx = 0; xx < a.width; xx += 4) out.push_back(XGetPixel(image, xx, y));
  XDestroyImage(image);
  return out;
}

double likeness(const std::vector<unsigned long>& a, const std::vector<unsigned long>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  std::size_t same = 0;
  for (std::size_t i = 0; i < a.size(); ++i) same += a[i] == b[i];
  return static_cast<double>(same) / static_cast<double>(a.size());
}

std::vector<pid_t> descendants(pid_t root) {
  auto all = quillet::host::testing::processParents();
  std::vector<pid_t> out = {root};
  for (std::size_t i = 0; i < out.size(); ++i)
    for (auto [pid, parent] : all)
      if (parent == out[i]) out.push_back(pid);
  return out;
}

pid_t parentOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("PPid:", 0) == 0) return std::stoi(line.substr(5));
  return -1;
}

long pssKb(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(rollup, line))
    if (line.rfind("Pss:", 0) == 0) return std::stol(line.substr(4));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: window_probe SETTLE_SECONDS PROGRAM [ARGS...]\n");
    return 2;
  }
  const auto settle = std::chrono::seconds(std::atoi(argv[1]));
  Display* x = XOpenDisplay(nullptr);
  if (!x) {
    std::fprintf(stderr, "window_probe: no display\n");
    return 1;
  }
  // A window that goes away between a listing and a look at it is no error.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  // The program's orphans (if it dies first) come here rather than to init.
  prctl(PR_SET_CHILD_SUBREAPER, 1);

  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    execvp(argv[2], argv + 2);
    _exit(127);
  }

  std::optional<Window> window;
  long windowMs = -1;
  std::vector<std::pair<long, std::vector<unsigned long>>> frames;
  while (Clock::now() - t0 < settle) {
    if (!window) {
      window = quillet::host::testing::windowOfProcess(x, pid);
      if (window) windowMs = since(t0);
    }
    if (window) frames.emplace_back(since(t0), sample(x, *window));
    std::this_thread::sleep_for(window ? 15ms : 5ms);
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      std::fprintf(stderr, "window_probe: %s ended early\n", argv[2]);
      return 1;
    }
  }
  if (!window) {
    std::fprintf(stderr, "window_probe: no window from %s\n", argv[2]);
    kill(pid, SIGTERM);
    return 1;
  }
  std::vector<unsigned long> settled = sample(x, *window);
  long paintMs = -1;
  for (const auto& [ms, frame] : frames)
    if (likeness(frame, settled) >= 0.99) {
      paintMs = ms;
      break;
    }

  long total = 0;
  std::vector<pid_t> tree = descendants(pid);
  for (pid_t p : tree) total += pssKb(p);
  std::printf("window_ms=%ld paint_ms=%ld pss_kb=%ld host_pss_kb=%ld processes=%zu\n", windowMs, paintMs, total,
              pssKb(pid), tree.size());
  std::fflush(stdout);

  quillet::host::testing::closeWindow(x, *window);
  for (int i = 0; i < 300; ++i) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    std::this_thread::sleep_for(50ms);
  }
  // Nothing of the program may outlive the probe: what is left of it is
  // this process's child now.
  for (pid_t p : tree)
    if (p == pid || parentOf(p) == getpid()) kill(p, SIGKILL);
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  XCloseDisplay(x);
  return 0;
}
