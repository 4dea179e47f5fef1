/*
 * Lets a second start on a profile reach the program already running on it, over a Unix stream
 * socket in the profile directory. presentRunning is the client side: it connects, sends one
 * "present" line (with a checked startup id when there is one) and waits until a deadline for
 * "ok". PresentListener is the server side: its constructor removes any old socket file, binds and
 * listens, then starts a thread running serve. That thread polls the listening socket together
 * with a stop pipe and handles each connection in turn through answer. The destructor writes to
 * that pipe, joins the thread, then closes every descriptor and removes the socket file.
 */
#include "src/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace quillet::host {
namespace {

constexpr const char* kSocketName = "quillet.sock";
constexpr std::size_t kMaxStartupId = 256;
// "present " + id + "\n".
constexpr std::size_t kMaxRequest = 8 + kMaxStartupId + 1;
// How long the listener waits for one request line.
constexpr int kRequestTimeoutMs = 2000;

using Clock = std::chrono::steady_clock;

// The socket's address: its path in the profile, or the same file through
// the profile's open directory (`dirFd`) when the path is too long for it.
std::optional<sockaddr_un> socketAddress(const std::filesystem::path& dir, int dirFd) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (dir / kSocketName).string();
  // sun_path needs room for the terminating NUL, so a path of sizeof sun_path characters or more
  // switches to the /proc/self/fd form, which resolves through the directory descriptor held open
  // here.
  if (path.size() >= sizeof addr.sun_path) path = "/proc/self/fd/" + std::to_string(dirFd) + "/" + kSocketName;
  if (path.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// O_PATH gives a handle good only as a base for *at calls and /proc/self/fd lookups, which is all
// it is used for here.
int openDir(const std::filesystem::path& dir) { return ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }

// Clamped at 0 because a negative timeout makes poll wait forever; a passed deadline must give a
// poll that returns at once.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Reads from `fd` into `out` until a newline, `max` bytes, the peer's end or
// the deadline. True when a newline ended it.
bool readLine(int fd, std::string& out, std::size_t max, Clock::time_point deadline) {
  // Bytes after the newline are dropped. Each recv asks for at most max minus what is held; with
  // max 265 and 200 bytes held, at most 65 are read, so out never exceeds max.
  char buf[128];
  while (out.size() < max) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, msLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, max - out.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
    if (auto nl = out.find('\n'); nl != std::string::npos) {
      out.resize(nl);
      return true;
    }
  }
  // max bytes arrived without a newline, so an overlong request counts as no line at all.
  return false;
}

bool sendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL turns a peer that has closed into an EPIPE failure instead of a SIGPIPE.
    // Partial sends loop until the whole text is gone.
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// With a signed char, bytes of 0x80 and above are negative and fail the first test; with an
// unsigned char they fail the second. Control characters, space and DEL are refused as well, so "a
// b" gives an empty id.
std::string checkedStartupId(std::string_view id) {
  if (id.empty() || id.size() > kMaxStartupId) return {};
  for (char c : id)
    if (c <= ' ' || c > '~') return {};
  return std::string(id);
}

std::string launchStartupId() {
  // The first variable set to a non-empty value decides: an invalid XDG_ACTIVATION_TOKEN gives an
  // empty id without falling back to DESKTOP_STARTUP_ID.
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"})
    if (const char* v = std::getenv(name); v && *v) return checkedStartupId(v);
  return {};
}

bool presentRunning(const std::filesystem::path& profileDir, const std::string& startupId,
                    std::chrono::milliseconds limit) {
  // Only the wait for the reply is bounded by this deadline, not connect. A missing socket, or a
  // stale one (refused), fails connect and gives false at once.
  auto deadline = Clock::now() + limit;
  int dirFd = openDir(profileDir);
  if (dirFd < 0) return false;
  bool answered = false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::optional<sockaddr_un> addr = socketAddress(profileDir, dirFd);
  if (fd >= 0 && addr && ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
    std::string id = checkedStartupId(startupId);
    std::string reply;
    // The id is checked again so the request stays within the listener's kMaxRequest; the reply
    // must be exactly "ok".
    answered = sendAll(fd, id.empty() ? "present\n" : "present " + id + "\n") && readLine(fd, reply, 16, deadline) &&
               reply == "ok";
  }
  if (fd >= 0) ::close(fd);
  ::close(dirFd);
  return answered;
}

PresentListener::PresentListener(std::filesystem::path profileDir, std::function<void(std::string)> present)
    : present_(std::move(present)) {
  // Closing the socket and setting listenFd_ to -1 makes listening() false and stops the
  // destructor from touching the socket. The thread is never started, so there is nothing to join.
  auto fail = [&](const char* what) {
    std::fprintf(stderr, "quillet: a second start cannot reach this window (%s: %s)\n", what, std::strerror(errno));
    if (listenFd_ >= 0) {
      ::close(listenFd_);
      ::unlinkat(dirFd_, kSocketName, 0);
    }
    listenFd_ = -1;
  };
  dirFd_ = openDir(profileDir);
  if (dirFd_ < 0) {
    fail("profile directory");
    return;
  }
  std::optional<sockaddr_un> addr = socketAddress(profileDir, dirFd_);
  if (!addr) {
    // socketAddress sets no errno, so one is supplied for the message.
    errno = ENAMETOOLONG;
    fail("socket address");
    return;
  }
  // This process holds the profile, so a socket left there is stale.
  ::unlinkat(dirFd_, kSocketName, 0);
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) {
    fail("socket");
    return;
  }
  // Linux creates the socket file with the socket's own mode less the umask:
  // for its owner only, without touching the process-wide umask.
  ::fchmod(listenFd_, 0600);
  if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    fail("bind");
    return;
  }
  if (::listen(listenFd_, 8) != 0) {
    fail("listen");
    return;
  }
  // The stop pipe is made last, just before the thread, so serve only ever runs with every
  // descriptor in place.
  if (::pipe2(stopFds_, O_CLOEXEC) != 0) {
    fail("pipe");
    return;
  }
  // The thread uses this object's members, which is why copying is deleted.
  thread_ = std::thread([this] { serve(); });
}

PresentListener::~PresentListener() {
  // The byte on the pipe wakes serve's poll. Joining comes before any close, so serve never polls
  // a closed descriptor.
  if (thread_.joinable()) {
    char stop = 1;
    while (::write(stopFds_[1], &stop, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  for (int fd : stopFds_)
    if (fd >= 0) ::close(fd);
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlinkat(dirFd_, kSocketName, 0);
  }
  if (dirFd_ >= 0) ::close(dirFd_);
}

// Requests are served one at a time, so a client that sends nothing holds the next one back for up
// to kRequestTimeoutMs.
void PresentListener::serve() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopFds_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A stop request is handled before any pending connection.
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    answer(fd);
    ::close(fd);
  }
}

void PresentListener::answer(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  // SO_PEERCRED gives the connecting process's credentials; a connection from another user is
  // closed without a reply.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) return;
  std::string line;
  if (!readLine(fd, line, kMaxRequest, Clock::now() + std::chrono::milliseconds(kRequestTimeoutMs))) return;
  std::string id;
  // A bad id (for example "present a b") still presents, only without an id. Any line other than
  // these two forms gets no reply.
  if (line.rfind("present ", 0) == 0)
    id = checkedStartupId(std::string_view(line).substr(8));
  else if (line != "present")
    return;
  // The callback runs on this thread before "ok" is sent, so the client's wait includes it. A
  // failed send is ignored.
  present_(std::move(id));
  sendAll(fd, "ok\n");
}

}  // namespace quillet::host
