// One window per profile. The desktop program that holds a profile listens
// on a Unix socket in it ("quillet.sock"); a second start on the same profile
// asks that program to bring its window to the front and ends, instead of
// stopping at the profile's lock.
//
// The request is one line: "present", or "present " + a startup id (the
// launcher's DESKTOP_STARTUP_ID or XDG_ACTIVATION_TOKEN, which lets the
// running window take the focus); the answer is "ok". Only processes of the
// same user are served. The socket lives in the profile directory, which is
// private to its owner; a path too long for a socket address is reached
// through /proc/self/fd.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace quillet::host {

// Asks the program running on `profileDir` to present its window. True once
// it answered; false when none does within `limit` (no socket, a stale one,
// or a process on the profile that does not serve it, such as quillet-cli).
bool presentRunning(const std::filesystem::path& profileDir, const std::string& startupId,
                    std::chrono::milliseconds limit = std::chrono::seconds(5));

// The startup id this process was launched with (see above), or empty.
std::string launchStartupId();

// A startup id as received: kept when it is 1 to 256 printable ASCII
// characters without spaces, else empty.
std::string checkedStartupId(std::string_view id);

// Serves presentRunning() for a profile this process holds, from a thread
// of its own, until destroyed (which removes the socket). `present` gets the
// request's checked startup id, on that thread. Failing to listen is
// reported on standard error and leaves the program running without it.
class PresentListener {
 public:
  PresentListener(std::filesystem::path profileDir, std::function<void(std::string startupId)> present);
  ~PresentListener();
  PresentListener(const PresentListener&) = delete;
  PresentListener& operator=(const PresentListener&) = delete;

  bool listening() const { return listenFd_ >= 0; }

 private:
  void serve();
  void answer(int fd);

  std::function<void(std::string)> present_;
  int dirFd_ = -1;
  int listenFd_ = -1;
  int stopFds_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace quillet::host
