// The engine's serial queue: tasks run one at a time, in the order they were
// submitted, each to its very end including all its waits. A failed task
// reports to its submitter and does not hold up the ones behind it.
//
// A task must never wait for another task that it submits itself: it would
// wait for ever. Operations called from inside tasks therefore never submit.
//
// Functions that must run inside a task take an InQueue, which only the
// queue makes: a call from outside a task does not compile.
//
// Thread: the engine thread only.
#pragma once

#include <deque>
#include <functional>
#include <memory>

#include "client/engine/async.h"

namespace quillet::engine {

class ClientEngine;

// InQueue: the proof that the code holding it runs inside a task of the
// serial queue (its turn, to its end). Only SerialQueue makes one; a function
// that must run inside the queue takes one as its first parameter and passes
// it on to the functions it calls. Holding one across the end of its task (a
// copy kept in a detached coroutine or in a member) defeats the check: never
// store one.
class InQueue {
 public:
  InQueue(const InQueue&) = default;
  InQueue& operator=(const InQueue&) = default;

 private:
  friend class SerialQueue;
  InQueue() = default;
};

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
  // The same for a task that calls functions of the queue: it gets the token.
  template <class T>
  Task<T> run(std::function<Task<T>(InQueue)> task) {
    co_await acquire();
    Releaser release{this};
    co_return co_await task(InQueue{});
  }

  // Submits without waiting for the result; an error is dropped.
  template <class T>
  void submit(std::function<Task<T>()> task) {
    asio::co_spawn(ex_, run<T>(std::move(task)), asio::detached);
  }
  template <class T>
  void submit(std::function<Task<T>(InQueue)> task) {
    asio::co_spawn(ex_, run<T>(std::move(task)), asio::detached);
  }

  bool busy() const { return busy_; }
  std::size_t waiting() const { return waiters_.size(); }

 private:
  // The engine's front keeps entry points that tests and tools call while
  // they hold the queue through run() without a token (or on an engine with
  // nothing queued); those vouch for themselves here. Nothing else may.
  friend class ClientEngine;
  static InQueue vouch() { return InQueue{}; }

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
