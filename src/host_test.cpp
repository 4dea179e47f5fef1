// The desktop program as a whole: the real `quillet` executable on a private
// Xvfb (its window, its pixels, its size limits, closing it, the errors it
// exits with), and the window bridge reaching the real engine.
#include <gtest/gtest.h>
#include <sys/file.h>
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
// `display` empty: no display at all. `args` follow the program name;
// `extraEnv` ("NAME=value") adds to or replaces the environment below.
pid_t startProgram(const std::filesystem::path& home, const std::string& display,
                   const std::filesystem::path& stderrPath, const std::vector<std::string>& args = {},
                   const std::vector<std::string>& extraEnv = {},
                   const std::filesystem::path& stdoutPath = "/dev/null") {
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
  for (const std::string& e : extraEnv) {
    std::string name = e.substr(0, e.find('=') + 1);
    std::erase_if(env, [&](const std::string& have) { return have.rfind(name, 0) == 0; });
    env.push_back(e);
  }
  std::vector<std::string> argStrings = {"quillet"};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  // Built before fork: the child only makes system calls.
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    int err = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int out = open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(QUILLET_BIN, argv.data(), envp.data());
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
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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
  // A session bus of its own, as a desktop session has.
  testing::SessionBus bus;
  const std::vector<std::string> onBus = {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()};
  pid_t pid = startProgram(home.path(), xvfb->display(), home.path() / "stderr", {}, onBus);
  testing::ignoreXErrors();  // GDK may have set a handler of its own meanwhile
  Display* x = XOpenDisplay(xvfb->display().c_str());
  ASSERT_TRUE(x);
  std::optional<Window> window = windowOf(x, pid, 60s);
  ASSERT_TRUE(window) << "no window; stderr: " << readFile(home.path() / "stderr");

  char* name = nullptr;
  ASSERT_TRUE(XFetchName(x, *window, &name));
  EXPECT_STREQ(name, "Quillet");
  XFree(name);
  // The window names the application id, which the desktop entry gives as
  // its window class.
  XClassHint hint{};
  ASSERT_TRUE(XGetClassHint(x, *window, &hint));
  EXPECT_STREQ(hint.res_name, QUILLET_APP_ID);
  XFree(hint.res_name);
  XFree(hint.res_class);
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

  // One profile, one window: a second start on it brings the running
  // window to the front (here: above a window that covers it) and ends.
  {
    Window cover = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1280, 1024, 0, 0, 0);
    XMapRaised(x, cover);
    XSync(x, False);
    ASSERT_TRUE(testing::stackedAbove(x, cover, *window));
    std::vector<std::string> env = onBus;
    env.push_back("DESKTOP_STARTUP_ID=test-launch-2_TIME1000");
    pid_t second = startProgram(home.path(), xvfb->display(), home.path() / "stderr2", {}, env);
    EXPECT_EQ(waitExit(second, 60s), 0) << readFile(home.path() / "stderr2");
    auto until = Clock::now() + 10s;
    while (Clock::now() < until && !testing::stackedAbove(x, *window, cover)) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(testing::stackedAbove(x, *window, cover));
    XDestroyWindow(x, cover);
    XSync(x, False);
  }

  // Another profile is another program, on the same session bus too. Its
  // path is too long for a socket address, which a second start on it
  // reaches all the same.
  {
    std::filesystem::path otherProfile = home.path() / std::string(60, 'o') / std::string(60, 'p');
    pid_t other = startProgram(home.path(), xvfb->display(), home.path() / "stderr3",
                               {"--profile", otherProfile.string()}, onBus);
    std::optional<Window> otherWindow = windowOf(x, other, 60s);
    EXPECT_TRUE(otherWindow) << readFile(home.path() / "stderr3");
    pid_t again = startProgram(home.path(), xvfb->display(), home.path() / "stderr4",
                               {"--profile", otherProfile.string()}, onBus);
    EXPECT_EQ(waitExit(again, 60s), 0) << readFile(home.path() / "stderr4");
    if (otherWindow) testing::closeWindow(x, *otherWindow);
    std::optional<int> status = waitExit(other, 30s);
    if (!status) kill(other, SIGKILL);
    EXPECT_EQ(status, 0) << readFile(home.path() / "stderr3");
    EXPECT_TRUE(std::filesystem::exists(otherProfile / "quillet.db"));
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

TEST_F(HostTest, CommandLine) {
  TempDir home;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // the start of standard output
    std::string err;  // standard error, whole
  } cases[] = {
      {{"--help"}, 0, "Usage: quillet [--profile DIR] [--service URL]\n", ""},
      {{"--profile", "/nowhere", "-h"}, 0, "Usage: quillet", ""},
      {{"--version"}, 0, "quillet " QUILLET_VERSION "\n", ""},
      {{"--bogus"}, 2, "", "quillet: unknown argument '--bogus'\nTry 'quillet --help'.\n"},
      {{"extra"}, 2, "", "quillet: unknown argument 'extra'\nTry 'quillet --help'.\n"},
      {{"--profile"}, 2, "", "quillet: --profile needs a value\nTry 'quillet --help'.\n"},
      {{"--profile="}, 2, "", "quillet: --profile needs a value\nTry 'quillet --help'.\n"},
      {{"--service"}, 2, "", "quillet: --service needs a value\nTry 'quillet --help'.\n"},
      {{"--service=http://example.com"}, 101, "", ""},
  };
  for (const Case& c : cases) {
    std::string what = ::testing::PrintToString(c.args);
    pid_t pid = startProgram(home.path(), "", home.path() / "err", c.args, {}, home.path() / "out");
    EXPECT_EQ(waitExit(pid, 30s), c.status) << what;
    std::string out = readFile(home.path() / "out"), err = readFile(home.path() / "err");
    EXPECT_EQ(out.substr(0, c.out.size()), c.out) << what;
    if (c.status == 101)
      EXPECT_EQ(err.rfind("error while running Quillet: ", 0), 0u) << what << ": " << err;
    else
      EXPECT_EQ(err, c.err) << what;
  }
  // None of them opened a profile.
  EXPECT_FALSE(std::filesystem::exists(home.path() / "data"));
}

TEST_F(HostTest, ProfileOptionPicksTheProfile) {
  TempDir home;
  const std::filesystem::path profile = home.path() / "elsewhere" / "profile";
  // Without a display the program opens the profile, then stops at the window.
  pid_t pid = startProgram(home.path(), "", home.path() / "stderr", {"--profile=" + profile.string()});
  EXPECT_EQ(waitExit(pid, 30s), 101);
  EXPECT_EQ(readFile(home.path() / "stderr"), "error while running Quillet: cannot open the display\n");
  EXPECT_TRUE(std::filesystem::exists(profile / "quillet.db"));
  EXPECT_FALSE(std::filesystem::exists(profile / "quillet.sock"));  // removed on the way out
  EXPECT_EQ(std::filesystem::status(profile).permissions(), std::filesystem::perms::owner_all);
  EXPECT_FALSE(std::filesystem::exists(home.path() / "data" / QUILLET_APP_ID));

  // A profile held by a process that does not answer (as quillet-cli does)
  // is refused with the reason.
  int lock = open((profile / "quillet.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  pid = startProgram(home.path(), "", home.path() / "stderr", {"--profile", profile.string()});
  EXPECT_EQ(waitExit(pid, 30s), 101);
  EXPECT_EQ(readFile(home.path() / "stderr"),
            "error while running Quillet: This profile is already open in another Quillet process (" +
                profile.string() + ").\n");
  close(lock);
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
