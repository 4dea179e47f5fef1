// Helpers for the window tests and the window footprint probe: a private X
// server (Xvfb), the window of a process, closing it, a look at its pixels.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quillet::host::testing {

// Every running process with its parent, as (pid, parent), read from /proc.
inline std::vector<std::pair<pid_t, pid_t>> processParents() {
  std::vector<std::pair<pid_t, pid_t>> all;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(e.path() / "status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("PPid:", 0) == 0) all.emplace_back(std::stoi(name), std::stoi(line.substr(5)));
  }
  return all;
}

// Starts a helper server (`argv`, looked up on PATH) whose standard streams
// go nowhere and which writes one line to file descriptor 3 once it is
// ready; returns its pid, and that line in `ready` (empty: it did not start).
// The server ends with the test even when the test dies.
inline pid_t startReporting(std::vector<std::string> argv, std::string& ready) {
  // Built before fork: the child only makes system calls.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    dup2(fds[1], 3);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  ready.clear();
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') ready += c;
  close(fds[0]);
  return pid;
}

// An Xvfb on a free display number, ended with the object. The number is
// the one Xvfb reports through -displayfd, so parallel tests never collide.
class Xvfb {
 public:
  Xvfb() {
    std::string number;
    pid_ = startReporting({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"},
                          number);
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

// A private D-Bus session bus, ended with the object. It starts no services
// of its own (no service directories), so a program on it finds only what
// the test puts there.
class SessionBus {
 public:
  SessionBus() {
    char tmpl[] = "/tmp/quillet-bus-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    std::ofstream(dir_ / "bus.conf")
        << "<busconfig><type>session</type><listen>unix:dir=" << dir_.string() << "</listen>"
        << "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
        << "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    pid_ = startReporting(
        {"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--print-address=3"}, address_);
    if (address_.empty()) throw std::runtime_error("dbus-daemon did not start (is it installed?)");
  }
  ~SessionBus() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::filesystem::path dir_;
  std::string address_;
};

// Makes X errors non-fatal for this process's own Xlib connections: a window
// that disappears between a listing and a look at it is no failure.
inline void ignoreXErrors() {
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

// The mapped top-level window of process `pid` (by _NET_WM_PID), if it
// shows one now.
inline std::optional<Window> windowOfProcess(Display* x, pid_t pid) {
  Atom netWmPid = XInternAtom(x, "_NET_WM_PID", False);
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  std::optional<Window> found;
  if (!XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) return found;
  for (unsigned i = 0; i < count && !found; ++i) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    XWindowAttributes a;
    if (XGetWindowProperty(x, children[i], netWmPid, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
            Success &&
        data && n == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid &&
        XGetWindowAttributes(x, children[i], &a) && a.map_state == IsViewable)
      found = children[i];
    if (data) XFree(data);
  }
  if (children) XFree(children);
  return found;
}

// Whether `upper` is stacked above `lower`, both children of the root window.
inline bool stackedAbove(Display* x, Window upper, Window lower) {
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) return false;
  int up = -1, low = -1;  // children come bottom first
  for (unsigned i = 0; i < count; ++i) {
    if (children[i] == upper) up = static_cast<int>(i);
    if (children[i] == lower) low = static_cast<int>(i);
  }
  if (children) XFree(children);
  return up >= 0 && low >= 0 && up > low;
}

// Asks `window` to close, as a window manager's close button does.
inline void closeWindow(Display* x, Window window) {
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = window;
  close.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(x, window, False, NoEventMask, &close);
  XFlush(x);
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
