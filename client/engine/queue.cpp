#include "client/engine/queue.h"

#include <type_traits>

namespace quillet::engine {

// Only the queue makes the token: code outside it can neither make one nor
// call what takes one.
static_assert(!std::is_default_constructible_v<InQueue>);

Task<void> SerialQueue::acquire() {
  auto initiation = [this](auto handler) {
    // Handlers are move-only; the queue holds them through a shared pointer.
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    auto resume = [h]() mutable { (*h)(); };
    if (!busy_) {
      busy_ = true;
      asio::post(ex_, std::move(resume));
    } else {
      waiters_.push_back(std::move(resume));
    }
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation), asio::use_awaitable);
}

void SerialQueue::release() {
  if (waiters_.empty()) {
    busy_ = false;
    return;
  }
  // The turn passes straight to the next task; busy_ stays set.
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  asio::post(ex_, std::move(next));
}

}  // namespace quillet::engine
