// The window shell: one top-level window holding a web view that shows the
// interface from the asset store, and the page's end of the bridge.
//
// This is the platform seam of the desktop program. The Linux backend
// (gtk_shell.cpp) uses GTK 3 and WebKitGTK 4.1; a Windows backend would
// implement the same class over WebView2. The shell knows nothing of the
// engine: it hands the page's call texts to `onCall` and delivers event texts
// to the page (host.cpp connects both to the bridge::EngineHost).
//
// Threads: create the shell, run() it and call emit()/close() on the main
// thread. post(), notify(), setContentProtection() and openExternal() may be
// called from any thread; they do their work on the main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace quillet::host {

// Who the program is: fixed at build time. The version is the CMake
// project's; the id names the desktop entry (com.orvand.quillet.desktop),
// which desktops use to match the window and its notifications.
struct AppIdentity {
  std::string name = "Quillet";
  std::string version = QUILLET_VERSION;
  std::string id = QUILLET_APP_ID;
  std::string description = "Quillet desktop \u2014 Lumvane protocol by Orvand";
  std::string company = "orvand";
};

struct WindowSpec {
  std::string label = "main";
  std::string title = "Quillet";
  int width = 1000;  // logical pixels
  int height = 720;
  int minWidth = 380;
  int minHeight = 560;
};

struct ShellOptions {
  AppIdentity app;
  WindowSpec window;
  // http(s) links under this base URL (terms, privacy, support, invites) are
  // opened in the system browser; every other navigation away from the
  // private origin is refused.
  std::string siteUrl;
  // Where the web view keeps its own storage and cache (persisting across runs).
  std::filesystem::path webDataDir;
  std::filesystem::path webCacheDir;
  // The web inspector; debug builds only.
  bool devtools = false;
  // One call text from the page. `reply` takes the answer text and may be
  // called once, from any thread. Runs on the main thread.
  std::function<void(std::string call, std::function<void(std::string reply)> reply)> onCall;
  // The window exists and its page load has started (main thread).
  std::function<void()> onWindow;
};

// The event loop could not run (no display, web engine missing).
class ShellError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Runs the event loop until the window is closed. The window is created and
  // starts loading the page once the loop runs. Throws ShellError when the loop
  // cannot be run.
  virtual void run() = 0;
  // Runs `fn` on the main thread, soon. Any thread; dropped once run() returned.
  virtual void post(std::function<void()> fn) = 0;
  // Delivers one event text to the page's listeners. Main thread. Events sent
  // before the page's bridge exists are dropped (the page asks for the
  // current view when it starts).
  virtual void emit(std::string event) = 0;
  // Closes the window, which ends run(). Main thread.
  virtual void close() = 0;
  // Brings the window to the front; `startupId` is the startup id of the
  // launch that asked for it (lets the window take the focus), or empty.
  // Any thread; does nothing before the window exists.
  virtual void present(std::string startupId) = 0;

  // Shows a desktop notification. Any thread.
  virtual void notify(std::string title, std::string body) = 0;
  // Whether this platform can exclude the window from screen capture.
  virtual bool canProtectContent() const = 0;
  // Excludes (or no longer excludes) the window from capture; does nothing
  // where canProtectContent() is false. Any thread.
  virtual void setContentProtection(bool on) = 0;
  // Opens an http(s) URL under the site URL in the system browser; other URLs
  // are refused (returns false). Any thread.
  virtual bool openExternal(std::string url) = 0;
};

// The platform's shell. Creating it needs no display; run() does.
std::unique_ptr<Shell> createShell(ShellOptions options);

// The private origin the page is served from, and the page's URL.
inline constexpr const char* kScheme = "quillet";
inline constexpr const char* kOrigin = "quillet://app";
inline constexpr const char* kPageUrl = "quillet://app/index.html";

// Whether `url` is an http(s) URL whose origin and path lie under `siteUrl`
// (the site's pages and invite links). Pure; used by the shells.
bool isSiteLink(const std::string& url, const std::string& siteUrl);

}  // namespace quillet::host
