/*
 * Puts a Service and an HttpServer into one object, mounts every route group on the server when it
 * is built, and runs a background thread that moves orders along on a timer. start() binds the
 * HTTP server, clears the stop flag and launches that thread. stop() stops HTTP, sets the flag
 * under the mutex, wakes the thread and joins it. The destructor calls stop(), so a Devnet that is
 * simply dropped still shuts its thread down.
 */
#include "devnet/devnet.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "devnet/accounts.h"
#include "devnet/http.h"
#include "devnet/misc.h"
#include "devnet/names.h"
#include "devnet/orders.h"
#include "devnet/pow.h"
#include "devnet/service.h"
#include "devnet/slots.h"

namespace quillet::devnet {

struct Devnet::Impl {
  Service svc;
  HttpServer http;
  std::thread ticker;
  std::mutex m;
  std::condition_variable cv;
  bool stopping = false;

  explicit Impl(Options o)
      : svc(std::move(o)),
        http(HttpSettings{svc.opt().threads, 64 * 1024, svc.opt().authorization, svc.opt().logRequests}) {
    mountMisc(http, svc);
    mountPow(http, svc);
    mountAccounts(http, svc);
    mountNames(http, svc);
    mountSlots(http, svc);
    mountOrders(http, svc);
  }

  // Orders move on their own: expiry and settlement happen whether or not
  // anyone asks about them.
  void tick() {
    // The period is settleMs / 4, clamped to 20..500 ms. For example, settleMs 1000 gives 250 ms,
    // settleMs 40 gives 20 ms, and settleMs 4000 gives 500 ms.
    auto period = std::chrono::milliseconds(std::clamp<std::int64_t>(svc.opt().settleMs / 4, 20, 500));
    std::unique_lock lock(m);
    // The predicate is checked before the first wait, so a flag already set ends the loop at once.
    // A timeout returns false, which runs one pass per period.
    while (!cv.wait_for(lock, period, [this] { return stopping; })) {
      // The mutex is released during the pass, so stop() can set the flag without waiting for
      // advanceOrders to finish.
      lock.unlock();
      // A pass that throws is logged, and the clock keeps running on the next period.
      try {
        advanceOrders(svc);
      } catch (const std::exception& e) {
        logLine(std::string("order clock: ") + e.what());
      }
      lock.lock();
    }
  }
};

Devnet::Devnet(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Devnet::~Devnet() { stop(); }

int Devnet::start() {
  int port = impl_->http.start(impl_->svc.opt().host, impl_->svc.opt().port);
  {
    std::lock_guard lock(impl_->m);
    impl_->stopping = false;
  }
  // The raw Impl pointer stays valid because stop(), which the destructor also calls, joins this
  // thread before impl_ is destroyed.
  impl_->ticker = std::thread([impl = impl_.get()] { impl->tick(); });
  return port;
}

void Devnet::stop() {
  if (!impl_) return;
  impl_->http.stop();
  {
    std::lock_guard lock(impl_->m);
    // The flag is set under the same mutex the wait uses, so the ticker cannot check it and then
    // miss the notify.
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  // The joinable check lets stop() run when start() never ran, and run a second time, as when the
  // destructor follows an explicit stop().
  if (impl_->ticker.joinable()) impl_->ticker.join();
}

}  // namespace quillet::devnet
