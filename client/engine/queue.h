// The engine's serial queue: tasks run one at a time, in the order they were
// submitted, each to its very end including all its waits. A failed task
// reports to its submitter and does not hold up the ones behind it.
//
// A task must never wait for another task that it submits itself: it would
// wait for ever. Operations called from inside tasks therefore never submit.
//
// Thread: the engine thread only.
#pragma once

#include <deque>
#include <functional>
#include <memory>

#include "client/engine/async.h"

namespace quillet::engine {

class SerialQueue {
 public:
  explicit SerialQueue(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  // Runs task() after every task submitted before it; returns its result or
  // rethrows its error.
  template <class T>
  Task<T> run(std::function<Task<T>()> task) {
    co_await acquire();
    Releaser release{this};
    co_return co_await task();
  }

  // Submits without waiting for the result; an error is dropped.
  template <class T>
  void submit(std::function<Task<T>()> task) {
    asio::co_spawn(ex_, run<T>(std::move(task)), asio::detached);
  }

  bool busy() const { return busy_; }
  std::size_t waiting() const { return waiters_.size(); }

 private:
  struct Releaser {
    SerialQueue* q;
    ~Releaser() { q->release(); }
  };
  Task<void> acquire();
  void release();

  asio::any_io_executor ex_;
  bool busy_ = false;
  std::deque<std::function<void()>> waiters_;
};

}  // namespace quillet::engine
