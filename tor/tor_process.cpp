/*
 * Starts a private tor child and talks to it. launchTor prepares the base directory and clears the
 * files of earlier runs. spawnTor starts tor with its output piped into a LogTail, which readLog
 * fills as the text arrives. bootstrap waits for the control-port file and cookie, then
 * authenticates, takes ownership, polls the bootstrap phase to 100 % and reads the SOCKS port, all
 * raced against a deadline. Parts holds the pid, control socket and the pending read buffer that
 * command and awaitEvent share, and its destructor stops tor.
 */
#include "tor/tor_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <thread>

#include "tor/tor_control.h"

extern char** environ;

namespace quillet::tor {

using asio::use_awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
// Completion token that reports errors as a tuple value instead of throwing; used where an error
// is an expected outcome, such as pipe end of file.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

namespace {

// The child's output, read as it comes (so tor never blocks on a full pipe);
// the last lines are kept for error texts.
struct LogTail {
  explicit LogTail(asio::posix::stream_descriptor p) : pipe(std::move(p)) {}
  asio::posix::stream_descriptor pipe;
  std::deque<std::string> lines;
  std::string partial;
  bool ended = false;

  void add(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // "Dec 16 08:47:11.178 [warn] …": the time stamp is dropped.
    if (auto bracket = line.find(" ["); bracket != std::string::npos && bracket < 24) line.erase(0, bracket + 1);
    // Each line is capped at 400 bytes and at most 40 lines are kept, bounding memory however much
    // tor writes.
    if (line.size() > 400) line.resize(400);
    lines.push_back(std::move(line));
    if (lines.size() > 40) lines.pop_front();
  }

  // The last warnings and errors (or the last line), for a failure text.
  std::string problem() const {
    std::vector<std::string> picked;
    // Walks newest first and collects at most 3 err/warn lines; inserting at the front restores
    // their original order.
    for (auto it = lines.rbegin(); it != lines.rend() && picked.size() < 3; ++it)
      if (it->starts_with("[err]") || it->starts_with("[warn]")) picked.insert(picked.begin(), *it);
    if (picked.empty() && !lines.empty()) picked.push_back(lines.back());
    std::string out;
    for (const auto& p : picked) out += (out.empty() ? "" : " / ") + p;
    return out;
  }
};

asio::awaitable<void> readLog(std::shared_ptr<LogTail> log) {
  std::array<char, 4096> buffer;
  for (;;) {
    auto [ec, n] = co_await log->pipe.async_read_some(asio::buffer(buffer), kTuple);
    // Reads arrive in any chunking; partial carries an unfinished line over to the next read.
    log->partial.append(buffer.data(), n);
    std::size_t nl;
    while ((nl = log->partial.find('\n')) != std::string::npos) {
      log->add(log->partial.substr(0, nl));
      log->partial.erase(0, nl + 1);
    }
    // A line longer than 4096 bytes without a newline is thrown away, so partial cannot grow
    // without bound.
    if (log->partial.size() > 4096) log->partial.clear();
    if (ec) {
      // Set once the pipe reports an error or end of file, which bootstrap waits on before
      // building its failure text.
      log->ended = true;
      co_return;
    }
  }
}

std::string readSmallFile(const std::filesystem::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file yields an empty string; at most limit bytes are read.
  if (!in) return {};
  std::string data(limit, '\0');
  in.read(data.data(), static_cast<std::streamsize>(limit));
  data.resize(static_cast<std::size_t>(in.gcount()));
  return data;
}

// One control command and its reply lines ("250-…", "250 OK"). A reply
// that does not start with 2 is an error.
asio::awaitable<std::vector<std::string>> control(tcp::socket& socket, std::string& pending, std::string command) {
  command += "\r\n";
  auto write = asio::async_write(socket, asio::buffer(command), use_awaitable);
  co_await std::move(write);
  ControlReply reply;
  for (;;) {
    // pending lives in Parts because async_read_until may read past the CRLF; those extra bytes
    // start the next line. A line beyond 64 KiB makes the read fail and throw.
    auto buffer = asio::dynamic_buffer(pending, 1 << 16);
    auto read = asio::async_read_until(socket, buffer, "\r\n", use_awaitable);
    std::size_t n = co_await std::move(read);
    // n counts the "\r\n", hence the two bytes taken off.
    std::string line = pending.substr(0, n - 2);
    pending.erase(0, n);
    if (reply.add(std::move(line))) break;
  }
  co_return reply.take();
}

}  // namespace

struct TorProcess::Parts {
  explicit Parts(asio::any_io_executor ex) : control(ex) {}
  // The control socket is closed first; tor then gets SIGTERM and is polled 200 times at 10 ms,
  // about 2 s, before SIGKILL and a blocking wait.
  ~Parts() {
    asio::error_code ignored;
    control.close(ignored);
    if (pid > 0 && !reaped) {
      ::kill(pid, SIGTERM);
      int status = 0;
      for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return;
        std::this_thread::sleep_for(10ms);
      }
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }
  // True (and reaped) when the child has exited; `status` tells how.
  bool exited(std::string& how) {
    if (reaped) return true;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while tor still runs.
    if (::waitpid(pid, &status, WNOHANG) != pid) return false;
    reaped = true;
    how = WIFEXITED(status) ? "tor exited with status " + std::to_string(WEXITSTATUS(status))
                            : "tor ended by signal " + std::to_string(WTERMSIG(status));
    return true;
  }

  pid_t pid = -1;
  bool reaped = false;
  std::shared_ptr<LogTail> log;
  tcp::socket control;
  std::string pending;
  std::uint16_t socksPort = 0;
  std::uint16_t controlPort = 0;
};

TorProcess::TorProcess(std::unique_ptr<Parts> parts)
    : parts_(std::move(parts)), pid_(parts_->pid), socksPort_(parts_->socksPort), controlPort_(parts_->controlPort) {}

TorProcess::~TorProcess() = default;

namespace {

void spawnTor(TorProcess::Parts& parts, const TorOptions& o, const std::filesystem::path& portFile) {
  const auto& base = o.baseDir;
  // A configuration file that does not exist (and is allowed not to): tor's
  // own defaults, nothing from /etc/tor.
  const std::string noFile = (base / "torrc-none").string();
  std::vector<std::string> args = {
      o.program,
      "--ignore-missing-torrc",
      "-f",
      noFile,
      "--defaults-torrc",
      noFile,
      "--DataDirectory",
      (base / "state").string(),
      "--CacheDirectory",
      (base / "cache").string(),
      "--SocksPort",
      "127.0.0.1:auto OnionTrafficOnly",
      "--ControlPort",
      "127.0.0.1:auto",
      "--ControlPortWriteToFile",
      portFile.string(),
      "--CookieAuthentication",
      "1",
      "--__OwningControllerProcess",
      std::to_string(::getpid()),
      "--RunAsDaemon",
      "0",
      "--Log",
      "notice stdout",
  };
  // Extra options are appended after the fixed ones as --key value pairs.
  for (const auto& [key, value] : o.extraOptions) {
    args.push_back("--" + key);
    args.push_back(value);
  }
  std::vector<char*> argv;
  // argv points into the strings of args, which must stay alive until the spawn call returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  // Both pipe ends are close-on-exec; the child gets the write end only through the dup2 actions
  // onto stdout and stderr.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw TorError(std::string("cannot start tor: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // none of our sockets reach tor
  // Programs that wait for SIGINT/SIGTERM with sigwait() block them in every
  // thread, and a child inherits that mask: tor would never see the SIGTERM
  // that stops it. It starts with no signal blocked and the usual handlers.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // A program name without '/' is looked up in PATH; otherwise it is used as a path.
  int rc = o.program.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, o.program.c_str(), &actions, &attr, argv.data(), environ)
               : ::posix_spawn(&pid, o.program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw TorError("cannot start " + o.program + ": " + std::strerror(rc));
  }
  parts.pid = pid;
  // The log reader runs on the control socket's executor, the same one bootstrap uses.
  parts.log = std::make_shared<LogTail>(asio::posix::stream_descriptor(parts.control.get_executor(), fds[0]));
  auto reader = readLog(parts.log);
  asio::co_spawn(parts.control.get_executor(), std::move(reader), asio::detached);
}

// Waits for the control port, authenticates, takes ownership, then polls the
// bootstrap phase until 100 % and reads the SOCKS port.
asio::awaitable<void> bootstrap(TorProcess::Parts& parts, const TorOptions& o, const std::filesystem::path& portFile,
                                BootstrapProgress& progress) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  std::string how;
  std::string cookie;
  for (;;) {
    // Checked before the files each round, so a tor that dies early is reported with its exit
    // status and log lines instead of running into the deadline.
    if (parts.exited(how)) {
      // Give the log reader a moment to take in tor's last words.
      for (int i = 0; i < 20 && !parts.log->ended; ++i) {
        pause.expires_after(25ms);
        co_await pause.async_wait(kTuple);
      }
      std::string problem = parts.log->problem();
      throw TorError(problem.empty() ? how : how + ": " + problem);
    }
    std::string text = readSmallFile(portFile, 64);
    cookie = readSmallFile(o.baseDir / "state" / "control_auth_cookie", 64);
    if (text.starts_with("PORT=") && text.ends_with("\n") && cookie.size() == 32) {
      parts.controlPort = parseAddressPort(std::string_view(text).substr(0, text.size() - 1));
      if (parts.controlPort != 0) break;
    }
    pause.expires_after(50ms);
    co_await pause.async_wait(kTuple);
  }

  tcp::endpoint at(asio::ip::address_v4::loopback(), parts.controlPort);
  auto connect = parts.control.async_connect(at, use_awaitable);
  co_await std::move(connect);
  static const char* hex = "0123456789abcdef";
  std::string auth = "AUTHENTICATE ";
  // Hex-encodes the cookie, high nibble first: 32 bytes become 64 characters, and byte 0xA3
  // becomes "a3".
  for (unsigned char c : cookie) (auth += hex[c >> 4]) += hex[c & 15];
  auto authenticate = control(parts.control, parts.pending, std::move(auth));
  co_await std::move(authenticate);
  auto own = control(parts.control, parts.pending, "TAKEOWNERSHIP");
  co_await std::move(own);

  for (;;) {
    auto query = control(parts.control, parts.pending, "GETINFO status/bootstrap-phase");
    std::vector<std::string> reply = co_await std::move(query);
    readBootstrapPhase(reply, progress);
    // percent starts at -1 and changes only when a reply carries PROGRESS, so polling every 200 ms
    // goes on until 100 or the deadline.
    if (progress.percent >= 100) break;
    pause.expires_after(200ms);
    co_await pause.async_wait(kTuple);
  }

  auto listeners = control(parts.control, parts.pending, "GETINFO net/listeners/socks");
  std::vector<std::string> reply = co_await std::move(listeners);
  parts.socksPort = socksListenerPort(reply);
  if (parts.socksPort == 0) throw TorError("tor opened no SOCKS port");
}

// bootstrap() with its failure as a value: the race against the deadline
// below ends at the first completion, and a thrown error would not count as one.
asio::awaitable<std::optional<std::string>> attempt(TorProcess::Parts& parts, const TorOptions& o,
                                                    const std::filesystem::path& portFile,
                                                    BootstrapProgress& progress) {
  try {
    auto work = bootstrap(parts, o, portFile, progress);
    co_await std::move(work);
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<std::shared_ptr<TorProcess>> launchTor(TorOptions options) {
  auto ex = co_await asio::this_coro::executor;
  std::error_code fsError;
  // Creates the directory and replaces its permissions with owner-only access; an error from
  // either step throws.
  std::filesystem::create_directories(options.baseDir, fsError);
  if (!fsError)
    std::filesystem::permissions(options.baseDir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, fsError);
  if (fsError) throw TorError(options.baseDir.string() + ": " + fsError.message());
  const auto portFile = options.baseDir / "control-port";
  // Files of an earlier run must not be taken for this run's.
  std::filesystem::remove(portFile, fsError);
  std::filesystem::remove(options.baseDir / "state" / "control_auth_cookie", fsError);

  auto parts = std::make_unique<TorProcess::Parts>(ex);
  spawnTor(*parts, options, portFile);
  BootstrapProgress progress;
  asio::steady_timer deadline(ex, options.bootstrapTimeout);
  auto work = attempt(*parts, options, portFile, progress);
  auto expiry = deadline.async_wait(use_awaitable);
  // Both run concurrently; when one completes the other is cancelled, and the variant's index
  // tells which finished: 0 for attempt, 1 for the deadline.
  auto race = std::move(work) || std::move(expiry);
  auto outcome = co_await std::move(race);
  // The port file is removed whatever the outcome.
  std::filesystem::remove(portFile, fsError);
  if (outcome.index() == 1) {
    using namespace std::chrono;
    auto secs = duration_cast<duration<double>>(options.bootstrapTimeout).count();
    char within[32];
    std::snprintf(within, sizeof within, "%g s", secs);
    // With a 60 s timeout and the phase last read at 45 %, the message ends "within 60 s:
    // <summary> (45 %)"; if no phase was ever read, tor's log lines are used instead.
    std::string last = progress.percent >= 0 ? progress.message() + " (" + std::to_string(progress.percent) + " %)"
                                             : parts->log->problem();
    throw TorError("Tor did not finish bootstrapping within " + std::string(within) +
                   (last.empty() ? std::string() : ": " + last));
  }
  if (auto& failure = std::get<0>(outcome)) throw TorError(*failure);
  // Parts moves into TorProcess, so tor lives exactly as long as it does and is stopped by Parts'
  // destructor.
  co_return std::make_shared<TorProcess>(std::move(parts));
}

asio::awaitable<std::vector<std::string>> TorProcess::command(std::string line) {
  // Shares the control socket and pending buffer with awaitEvent; asio allows only one read on a
  // stream at a time, so the two must not run at once.
  auto op = control(parts_->control, parts_->pending, std::move(line));
  co_return co_await std::move(op);
}

asio::awaitable<std::string> TorProcess::awaitEvent(std::string prefix) {
  // Events are "650" lines; every other line read here, replies included, is discarded.
  const std::string wanted = "650 " + prefix;
  for (;;) {
    auto buffer = asio::dynamic_buffer(parts_->pending, 1 << 16);
    auto read = asio::async_read_until(parts_->control, buffer, "\r\n", use_awaitable);
    std::size_t n = co_await std::move(read);
    std::string line = parts_->pending.substr(0, n - 2);
    parts_->pending.erase(0, n);
    if (line.starts_with(wanted)) co_return line;
  }
}

std::vector<std::pair<std::string, std::string>> readTorConfig(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) throw TorError("cannot read " + file.string());
  std::vector<std::pair<std::string, std::string>> out;
  std::string line;
  // The first word is the key and the trimmed rest is the value: "  SocksPort  9050 \r" gives
  // ("SocksPort", "9050"), and a lone key gets an empty value. Blank lines and lines starting with
  // '#' are skipped.
  while (std::getline(in, line)) {
    auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    auto end = line.find_first_of(" \t", first);
    std::string key = line.substr(first, end == std::string::npos ? std::string::npos : end - first);
    std::string value;
    if (end != std::string::npos) {
      auto v = line.find_first_not_of(" \t", end);
      auto last = line.find_last_not_of(" \t\r");
      if (v != std::string::npos && last != std::string::npos && last >= v) value = line.substr(v, last - v + 1);
    }
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

asio::awaitable<tcp::socket> socksConnect(std::uint16_t proxyPort, std::string host, std::uint16_t port) {
  // A SOCKS5 domain name carries its length in one byte, so 1 to 255 bytes.
  if (host.empty() || host.size() > 255) throw TorError("host name too long for SOCKS5");
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  tcp::endpoint at(asio::ip::address_v4::loopback(), proxyPort);
  auto connect = s.async_connect(at, use_awaitable);
  co_await std::move(connect);
  // Greeting and request go out in one write: 5, 1, 0 offers only no-auth, then 5, 1, 0, 3 is a
  // CONNECT by domain name followed by the length byte, the name and the port in network order.
  std::string request = {'\x05', '\x01', '\x00', '\x05', '\x01', '\x00', '\x03', static_cast<char>(host.size())};
  request += host;
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xFF);
  auto send = asio::async_write(s, asio::buffer(request), use_awaitable);
  co_await std::move(send);
  // Six bytes: the 2-byte method choice followed by the first 4 bytes of the connect reply, the
  // last being the address type.
  std::array<unsigned char, 6> head;
  auto readHead = asio::async_read(s, asio::buffer(head), use_awaitable);
  co_await std::move(readHead);
  if (head[0] != 5 || head[1] != 0) throw TorError("tor's SOCKS port refused the method");
  if (head[2] != 5 || head[3] != 0)
    throw TorError("tor could not open a stream to " + host + " (SOCKS reply " + std::to_string(head[3]) + ")");
  // Address type 1 leaves 4 + 2 bytes, type 4 leaves 16 + 2, and type 3 a length byte and then
  // length + 2; any other type leaves 0 and is refused. The longest case, 255 + 2, fits the
  // 260-byte buffer.
  std::size_t rest = head[5] == 1 ? 4 + 2 : head[5] == 4 ? 16 + 2 : 0;
  if (head[5] == 3) {
    unsigned char length = 0;
    auto readLength = asio::async_read(s, asio::buffer(&length, 1), use_awaitable);
    co_await std::move(readLength);
    rest = length + 2u;
  }
  if (rest == 0) throw TorError("tor's SOCKS port sent a malformed reply");
  std::array<unsigned char, 260> bound;
  auto readBound = asio::async_read(s, asio::buffer(bound.data(), rest), use_awaitable);
  co_await std::move(readBound);
  co_return s;
}

asio::awaitable<tcp::socket> TorSocksUpstream::open(std::string host, std::uint16_t port) {
  // Connects through the SOCKS port that tor reported during bootstrap.
  auto op = socksConnect(tor_->socksPort(), std::move(host), port);
  co_return co_await std::move(op);
}

}  // namespace quillet::tor
