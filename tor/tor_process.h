// The tor program as a child process, and streams through its SOCKS port.
//
// launchTor() starts `tor` with its own DataDirectory (<base>/state) and
// CacheDirectory (<base>/cache), a SOCKS port and a control port on
// 127.0.0.1 chosen at start, cookie authentication, and
// __OwningControllerProcess (plus TAKEOWNERSHIP on the control connection),
// so tor exits with this process. It waits on the control port until
// bootstrap reaches 100 %, within a bounded time; on failure it throws
// TorError with tor's last bootstrap message (or its last log line if it
// exited), and the child is stopped.
#pragma once

#include <sys/types.h>

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tor/socks_listener.h"

namespace quillet::tor {

struct TorError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct TorOptions {
  std::filesystem::path baseDir;  // <data dir>/tor; "state" and "cache" go under it
  std::string program = "tor";    // looked up in PATH unless it has a slash
  std::chrono::milliseconds bootstrapTimeout{std::chrono::seconds(120)};
  // Further configuration lines as (option, value), e.g. {"DisableNetwork", "1"}.
  std::vector<std::pair<std::string, std::string>> extraOptions;
};

class TorProcess {
 public:
  ~TorProcess();
  TorProcess(const TorProcess&) = delete;
  TorProcess& operator=(const TorProcess&) = delete;

  std::uint16_t socksPort() const { return socksPort_; }
  std::uint16_t controlPort() const { return controlPort_; }
  pid_t pid() const { return pid_; }

  // One command on tor's control connection (authenticated and owned by this
  // process); returns the reply lines ("250-…", "250 OK"). Throws TorError on
  // an error reply. On the executor launchTor ran on, one at a time.
  asio::awaitable<std::vector<std::string>> command(std::string line);
  // Waits for the first event line that begins "650 " + `prefix`, after a
  // command("SETEVENTS …") subscribed to it; other lines are skipped. Once
  // events flow, command() must not be used (they would interleave with its
  // reply).
  asio::awaitable<std::string> awaitEvent(std::string prefix);

  struct Parts;
  explicit TorProcess(std::unique_ptr<Parts> parts);

 private:
  std::unique_ptr<Parts> parts_;
  pid_t pid_ = -1;
  std::uint16_t socksPort_ = 0;
  std::uint16_t controlPort_ = 0;
};

// The options of a torrc-style file as (option, value) pairs, for
// TorOptions::extraOptions: one "Option value" a line; blank lines and lines
// starting with '#' are skipped. Throws TorError when the file cannot be read.
std::vector<std::pair<std::string, std::string>> readTorConfig(const std::filesystem::path& file);

// Starts tor and waits for its bootstrap; runs on the caller's executor.
asio::awaitable<std::shared_ptr<TorProcess>> launchTor(TorOptions options);

// Streams through tor's SOCKS port (SOCKS5, host name resolved by tor).
class TorSocksUpstream final : public StreamUpstream {
 public:
  explicit TorSocksUpstream(std::shared_ptr<TorProcess> tor) : tor_(std::move(tor)) {}
  asio::awaitable<asio::ip::tcp::socket> open(std::string host, std::uint16_t port) override;

 private:
  std::shared_ptr<TorProcess> tor_;
};

// One SOCKS5 CONNECT by domain name through the proxy at 127.0.0.1:proxyPort.
asio::awaitable<asio::ip::tcp::socket> socksConnect(std::uint16_t proxyPort, std::string host, std::uint16_t port);

}  // namespace quillet::tor
