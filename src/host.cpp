#include "src/host.h"

#include <glib.h>
#include <pthread.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "client/bridge/bridge.h"
#include "client/engine/vault.h"
#include "client/platform/endpoints.h"
#include "client/platform/private_dir.h"
#include "src/assets/store.h"
#include "src/instance.h"
#include "src/shell.h"
#include "tor/tunnel.h"

namespace quillet::host {
namespace {

using platform::makePrivateDir;

constexpr std::size_t kContextStack = 8u << 20;
// How long a start on a profile held by another process keeps asking it to
// show its window: a quillet starting up answers once its engine runs.
constexpr auto kBusyProfileWait = std::chrono::seconds(3);

class ThreadNotCreated : public std::runtime_error {
 public:
  ThreadNotCreated() : std::runtime_error("unable to create thread with 8MiB stack") {}
};

// Runs `job` on a new thread with an 8 MiB stack and joins it; rethrows what
// the job threw.
void onLargeStack(const std::function<void()>& job) {
  struct Run {
    const std::function<void()>* job;
    std::exception_ptr error;
  } run{&job, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* r = static_cast<Run*>(p);
        try {
          (*r->job)();
        } catch (...) {
          r->error = std::current_exception();
        }
        return nullptr;
      },
      &run);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw ThreadNotCreated();
  pthread_join(thread, nullptr);
  if (run.error) std::rethrow_exception(run.error);
}

// What the window needs besides itself, built off the main thread.
struct Context {
  std::unique_ptr<tor::Tunnel> tunnel;  // only when the service has an onion host
  std::unique_ptr<bridge::EngineHost> engine;
  std::function<void()> unsubscribe;
  std::unique_ptr<PresentListener> listener;  // while this process holds the profile

  ~Context() {
    listener.reset();
    if (unsubscribe) unsubscribe();
    engine.reset();  // joins the engine thread before the tunnel goes
    tunnel.reset();  // stops tor and every relay
  }
};

}  // namespace

std::filesystem::path dataDirectory() {
  return makePrivateDir(std::filesystem::path(g_get_user_data_dir()) / AppIdentity{}.id);
}

int runDesktop(const DesktopOptions& desktop) {
  try {
    platform::Endpoints endpoints = platform::endpointsForService(desktop.service);
    if (auto problem = platform::endpointsProblem(endpoints)) throw std::runtime_error(*problem);
    std::filesystem::path dataDir =
        desktop.profile.empty() ? dataDirectory() : makePrivateDir(std::filesystem::absolute(desktop.profile));
    // A quillet already running on this profile shows its window instead.
    const std::string startupId = launchStartupId();
    if (presentRunning(dataDir, startupId)) return 0;

    // 1. The shell (the application builder); no window yet.
    ShellOptions options;
    options.siteUrl = endpoints.siteUrl;
    options.webDataDir = makePrivateDir(dataDir / "webview");
    // The default profile keeps the web view's cache in the per-user cache
    // directory; another profile keeps its own, so that two never share one.
    options.webCacheDir = desktop.profile.empty()
                              ? makePrivateDir(std::filesystem::path(g_get_user_cache_dir()) / options.app.id)
                              : makePrivateDir(dataDir / "webcache");
#ifdef QUILLET_DEVTOOLS
    options.devtools = true;
#endif
    // The shell is declared first so that it is destroyed last: the engine
    // and the tunnel post into it until they have stopped.
    std::unique_ptr<Shell> shell;
    auto context = std::make_unique<Context>();
    // 3. The call handler: page call texts go to the engine; its replies come
    // back on the engine thread and the shell carries them to the page.
    options.onCall = [ctx = context.get()](std::string call, std::function<void(std::string)> reply) {
      ctx->engine->call(std::move(call), std::move(reply));
    };
    shell = createShell(std::move(options));

    // 2. The host facilities the engine may use.
    bridge::HostFacilities facilities;
    facilities.notify = [s = shell.get()](const std::string& title, const std::string& body) {
      s->notify(title, body);
    };
    // Desktop notifications need no permission here.
    facilities.requestNotifications = [] { return true; };
    if (shell->canProtectContent())
      facilities.setContentProtection = [s = shell.get()](bool on) { s->setContentProtection(on); };
    facilities.openExternal = [s = shell.get()](const std::string& url) { s->openExternal(url); };

    // 4. The context, on a thread of its own with a large stack.
    try {
      onLargeStack([&] {
        auto page = assets::find("/index.html");
        if (!page || !assets::decompress(*page)) throw std::runtime_error("the asset store has no page");
        context->tunnel = tor::tunnelFor(endpoints, dataDir);
        bridge::EngineHostOptions eo;
        eo.profileDir = dataDir;
        eo.serviceUrl = desktop.service;
        eo.tunnel = context->tunnel.get();
        eo.host = facilities;
        context->engine = std::make_unique<bridge::EngineHost>(std::move(eo));
        context->unsubscribe = context->engine->subscribe([s = shell.get()](std::string event) {
          s->post([s, event = std::move(event)]() mutable { s->emit(std::move(event)); });
        });
        // This process holds the profile now: a second start reaches it here.
        context->listener = std::make_unique<PresentListener>(
            dataDir, [s = shell.get()](std::string startupId) { s->present(std::move(startupId)); });
      });
    } catch (const engine::ProfileBusy&) {
      // Held by another process. A quillet that is still starting answers
      // once its engine runs; quillet-cli never does.
      context.reset();
      auto deadline = std::chrono::steady_clock::now() + kBusyProfileWait;
      do {
        if (presentRunning(dataDir, startupId, std::chrono::milliseconds(500))) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      } while (std::chrono::steady_clock::now() < deadline);
      throw;
    }

    // 5. The event loop, until the window closes.
    shell->run();
    // 6. Engine and tunnel stop (Context's destructor) before the shell goes.
    context.reset();
    return 0;
  } catch (const ThreadNotCreated& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 101;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while running Quillet: %s\n", e.what());
    return 101;
  }
}

}  // namespace quillet::host
