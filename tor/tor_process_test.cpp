// The real tor program, with its networking off: it starts, answers on its
// control port, and its bootstrap cannot finish, so the bounded wait fails
// with tor's own message and the child is gone.
#include "tor/tor_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "tor/test_support.h"
#include "tor/tunnel.h"

namespace quillet::tor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool haveTor() { return std::system("command -v tor >/dev/null 2>&1") == 0; }

struct TempDir {
  TempDir() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("quillet-tor-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// The /proc directories of the processes whose command line mentions `text`.
std::vector<fs::path> processesWith(const std::string& text) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    if (cmdline.find(text) != std::string::npos) found.push_back(entry.path());
  }
  return found;
}
int processesMentioning(const std::string& text) { return static_cast<int>(processesWith(text).size()); }

// The "SigBlk:" line of a process's status.
std::string blockedSignals(const fs::path& proc) {
  std::ifstream in(proc / "status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("SigBlk:")) return line;
  return "";
}

TunnelOptions offlineTor(const fs::path& dataDir, std::chrono::milliseconds bound) {
  TunnelOptions o;
  o.dataDir = dataDir;
  o.bootstrapTimeout = bound;
  o.extraOptions = {{"DisableNetwork", "1"}};
  return o;
}

TEST(TorProcess, BootstrapWithoutNetworkFailsWithinTheBoundWithTorsMessageAndStartsAgain) {
  if (!haveTor()) GTEST_SKIP() << "the tor program is not installed";
  TempDir dir;
  Tunnel tunnel(offlineTor(dir.path, 2s));
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto started = std::chrono::steady_clock::now();
    auto result = tunnel.torStart("example.onion");
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    const std::string& error = std::get<std::string>(result);
    // The status came over the control port: tor's own summary and percentage.
    EXPECT_EQ(error, "Tor did not finish bootstrapping within 2 s: Starting (0 %)");
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 10s);
    EXPECT_FALSE(tunnel.port());
    EXPECT_TRUE(fs::is_directory(dir.path / "tor" / "state"));
    EXPECT_TRUE(fs::is_directory(dir.path / "tor" / "cache"));
    EXPECT_EQ(fs::status(dir.path / "tor").permissions() & fs::perms::all, fs::perms::owner_all);
    // The failed start's tor is gone.
    EXPECT_EQ(processesMentioning((dir.path / "tor" / "state").string()), 0);
  }
}

// The whole success path with the stand-in tor: command line, control-port
// file, cookie authentication, bootstrap polling to 100 %, tor's SOCKS port,
// and a stream through our listener and tor's port to a target.
TEST(TorProcess, StartedTunnelRelaysThroughTorsSocksPortAndTorEndsWithIt) {
  TempDir dir;
  testing::IoThread targetIo;
  std::uint16_t target = testing::startTargetServer(targetIo.executor());
  TunnelOptions o;
  o.dataDir = dir.path;
  o.program = QUILLET_FAKE_TOR;
  o.bootstrapTimeout = 20s;
  o.extraOptions = {{"FakeTargetPort", std::to_string(target)}};
  const std::string onion = "abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrstuvw.onion";
  // Programs that sigwait() for SIGTERM block it in every thread; tor must
  // still get it.
  sigset_t term, before;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &before);
  {
    Tunnel tunnel(o);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    auto result = tunnel.torStart(onion);
    ASSERT_TRUE(std::holds_alternative<std::uint16_t>(result)) << std::get<std::string>(result);
    std::uint16_t port = std::get<std::uint16_t>(result);
    EXPECT_EQ(tunnel.torStart("other.onion"), result);

    testing::Client client(port);
    client.send(testing::kGreeting + testing::connectRequest(onion, 80));
    EXPECT_EQ(client.read(12), testing::kAccepted + testing::kConnectedReply);
    client.send("ping");
    client.halfClose();
    EXPECT_EQ(client.readAll(), "got:ping");
    auto tor = processesWith((dir.path / "tor" / "state").string());
    ASSERT_EQ(tor.size(), 1u);
    EXPECT_EQ(blockedSignals(tor[0]), "SigBlk:\t0000000000000000");
  }
  EXPECT_EQ(processesMentioning((dir.path / "tor" / "state").string()), 0);
}

TEST(TorProcess, TorThatExitsAtOnceReportsItsOwnError) {
  if (!haveTor()) GTEST_SKIP() << "the tor program is not installed";
  TempDir dir;
  asio::io_context io;
  TorOptions o;
  o.baseDir = dir.path / "tor";
  o.bootstrapTimeout = 20s;
  o.extraOptions = {{"NoSuchOption", "1"}};
  std::string error;
  auto launch = launchTor(o);
  asio::co_spawn(io, std::move(launch), [&](std::exception_ptr e, std::shared_ptr<TorProcess>) {
    try {
      if (e) std::rethrow_exception(e);
    } catch (const std::exception& x) {
      error = x.what();
    }
  });
  auto started = std::chrono::steady_clock::now();
  io.run();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(error.starts_with("tor exited with status 1: ")) << error;
  EXPECT_NE(error.find("NoSuchOption"), std::string::npos) << error;
}

TEST(TorProcess, MissingProgramIsAnError) {
  TempDir dir;
  TunnelOptions o = offlineTor(dir.path, 2s);
  o.program = (dir.path / "no-such-tor").string();
  Tunnel tunnel(o);
  auto result = tunnel.torStart("example.onion");
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_EQ(std::get<std::string>(result), "cannot start " + o.program + ": No such file or directory");
}

}  // namespace
}  // namespace quillet::tor
