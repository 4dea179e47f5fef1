// The desktop program as a whole: the real `quillet` executable on a private
// Xvfb (its window, its pixels, its size limits, closing it, the errors it
// exits with), and the window bridge reaching the real engine.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "client/bridge/bridge.h"
#include "src/gtk_shell.h"
// X11 after everything else: its macros (None, Bool) clash with other names.
#include "src/page_test_support.h"
#include "src/test_support.h"

namespace quillet::host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

testing::Xvfb* xvfb = nullptr;
using testing::page;
using testing::spinFor;
using testing::spinUntil;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/quillet-host-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The program with a home of its own, its error stream in `stderrPath`.
// `display` empty: no display at all.
pid_t startProgram(const std::filesystem::path& home, const std::string& display,
                   const std::filesystem::path& stderrPath) {
  std::vector<std::string> env = {
      "HOME=" + home.string(),
      "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_CACHE_HOME=" + (home / "cache").string(),
      "XDG_CONFIG_HOME=" + (home / "config").string(),
      "PATH=/usr/local/bin:/usr/bin:/bin",
      // Neither the machine's session bus nor its accessibility bus.
      "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/quillet-test-bus",
      "NO_AT_BRIDGE=1",
  };
  if (!display.empty()) {
    env.push_back("DISPLAY=" + display);
    env.push_back("GDK_BACKEND=x11");
  }
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    int err = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err, 2);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>("quillet"), nullptr};
    execve(QUILLET_BIN, argv, envp.data());
    _exit(127);
  }
  return pid;
}

// The exit status (or 128 + the signal) once the process has ended, or
// nothing if it is still running after `limit`.
std::optional<int> waitExit(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// Whether process `pid` has ended within `limit`: reaped here (it came to
// this process as an orphan) or gone already (its parent reaped it).
bool endsWithin(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The processes whose parent is `parent`.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  for (auto [pid, p] : testing::processParents())
    if (p == parent) out.push_back(pid);
  return out;
}

// The window of process `pid`, once it shows.
std::optional<Window> windowOf(Display* x, pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (auto w = testing::windowOfProcess(x, pid)) return w;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

class HostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Orphans of the program (the web engine's processes) come to this
    // process, which can then see them end.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    xvfb = new testing::Xvfb();
    xvfb->useInThisProcess();
  }
  static void TearDownTestSuite() {
    delete xvfb;
    xvfb = nullptr;
  }
};

TEST_F(HostTest, ProgramShowsItsWindowAndEndsWithIt) {
  TempDir home;
  pid_t pid = startProgram(home.path(), xvfb->display(), home.path() / "stderr");
  testing::ignoreXErrors();  // GDK may have set a handler of its own meanwhile
  Display* x = XOpenDisplay(xvfb->display().c_str());
  ASSERT_TRUE(x);
  std::optional<Window> window = windowOf(x, pid, 60s);
  ASSERT_TRUE(window) << "no window; stderr: " << readFile(home.path() / "stderr");

  char* name = nullptr;
  ASSERT_TRUE(XFetchName(x, *window, &name));
  EXPECT_STREQ(name, "Quillet");
  XFree(name);
  XWindowAttributes a;
  ASSERT_TRUE(XGetWindowAttributes(x, *window, &a));
  EXPECT_EQ(a.width, 1000);
  EXPECT_EQ(a.height, 720);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(x, *window, &hints, &supplied));
  EXPECT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 380);
  EXPECT_EQ(hints.min_height, 560);

  // The interface gets painted: the window shows more than its background.
  auto deadline = Clock::now() + 60s;
  std::size_t colours = 0;
  while (Clock::now() < deadline && (colours = testing::distinctColours(x, *window)) <= 2)
    std::this_thread::sleep_for(200ms);
  EXPECT_GT(colours, 2u);

  // One profile, one engine: a second start refuses the profile in use.
  {
    pid_t second = startProgram(home.path(), xvfb->display(), home.path() / "stderr2");
    EXPECT_EQ(waitExit(second, 60s), 101);
    EXPECT_EQ(readFile(home.path() / "stderr2").rfind("error while running Quillet: ", 0), 0u)
        << readFile(home.path() / "stderr2");
  }

  // Closing the window ends the program and the web engine's processes.
  std::vector<pid_t> helpers = childrenOf(pid);
  EXPECT_FALSE(helpers.empty());
  testing::closeWindow(x, *window);
  std::optional<int> status = waitExit(pid, 30s);
  if (!status) kill(pid, SIGKILL);
  EXPECT_EQ(status, 0) << readFile(home.path() / "stderr");
  for (pid_t helper : helpers) EXPECT_TRUE(endsWithin(helper, 15s)) << "process " << helper << " outlived the window";
  XCloseDisplay(x);
}

TEST_F(HostTest, ProgramWithoutDisplayExitsWithItsError) {
  TempDir home;
  pid_t pid = startProgram(home.path(), "", home.path() / "stderr");
  EXPECT_EQ(waitExit(pid, 30s), 101);
  EXPECT_EQ(readFile(home.path() / "stderr"), "error while running Quillet: cannot open the display\n");
}



TEST_F(HostTest, WindowBridgeReachesTheEngine) {
  TempDir home;
  bridge::EngineHostOptions eo;
  eo.profileDir = home.path() / "profile";
  auto engine = std::make_unique<bridge::EngineHost>(std::move(eo));

  ShellOptions o;
  o.app.id = "com.orvand.quillet.test";
  o.webDataDir = home.path() / "web";
  o.webCacheDir = home.path() / "cache";
  o.onCall = [&engine](std::string call, std::function<void(std::string)> reply) {
    engine->call(std::move(call), std::move(reply));
  };
  GtkShell* self = nullptr;
  std::string reply;
  o.onWindow = [&] {
    self->post([&] {
      WebKitWebView* view = self->view();
      bool loaded = spinUntil([&] { return testing::pageLoaded(view, kPageUrl); });
      EXPECT_TRUE(loaded);
      page(view, "window.got = []; window.__quilletBridgeReceive = t => window.got.push(t); return 0");
      page(view, "window.quilletHost.postMessage('{\"id\":424242,\"method\":\"ping\"}'); return 0");
      spinUntil([&] {
        reply = page(view, "return window.got.find(t => t.includes('424242')) || ''");
        return reply.rfind("\"{", 0) == 0;
      });
      self->close();
    });
  };
  GtkShell shell(o);
  self = &shell;
  shell.run();
  engine.reset();
  ASSERT_EQ(reply.rfind("\"{", 0), 0u) << "no reply: " << reply;
  EXPECT_EQ(nlohmann::json::parse(nlohmann::json::parse(reply).get<std::string>()),
            (nlohmann::json{{"id", 424242}, {"result", "pong"}}));
}

}  // namespace
}  // namespace quillet::host
