// Helpers for the window tests: a private X server (Xvfb) and a look at the
// pixels of a window.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace quillet::host::testing {

// An Xvfb on a free display number, ended with the object. The number is
// the one Xvfb reports through -displayfd, so parallel tests never collide.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      // Ends with the test even when the test dies, and keeps none of its
      // output pipes open.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      dup2(fds[1], 3);
      execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start (is it installed?)");
    display_ = ":" + number;
  }
  ~Xvfb() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }

  // Points this process's GUI libraries at this server only: no Wayland, no
  // session bus or accessibility bus of the machine the tests run on.
  void useInThisProcess() const {
    setenv("DISPLAY", display_.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("GDK_BACKEND", "x11", 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillet-test-bus", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Makes X errors non-fatal for this process's own Xlib connections: a window
// that disappears between a listing and a look at it is no failure.
inline void ignoreXErrors() {
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

// How many different colours a window of `display` shows (0 when it cannot
// be read). A blank or unpainted window shows one.
inline std::size_t distinctColours(Display* display, Window window) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(display, window, &a) || a.width <= 0 || a.height <= 0) return 0;
  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                            AllPlanes, ZPixmap);
  if (!image) return 0;
  std::set<unsigned long> colours;
  for (int y = 0; y < a.height; y += 2)
    for (int x = 0; x < a.width; x += 2) colours.insert(XGetPixel(image, x, y));
  XDestroyImage(image);
  return colours.size();
}

}  // namespace quillet::host::testing
