// Completions for asynchronous operations whose work finishes on another
// thread (the HTTP worker, proof-of-work threads, the Tor tunnel).
//
// An operation written with asio::async_initiate turns its handler into a
// Completion<T>. The Completion may be finished from any thread, exactly
// once; it posts the handler with (error, value) to the handler's associated
// executor (or the fallback executor given when it was made), so the handler
// always runs on the caller's executor, never on the finishing thread. Until
// then it keeps that executor's work count up, so an io_context running the
// caller does not run out of work while the operation is pending.
//
// A Completion that is destroyed without being finished posts an
// operation_aborted error instead, so a handler (and a coroutine frame behind
// it) is never destroyed on a foreign thread.
#pragma once

#include <asio.hpp>
#include <exception>
#include <memory>
#include <utility>

namespace quillet::platform::detail {

template <class T>
class Completion {
 public:
  virtual ~Completion() = default;
  // Posts the handler with the outcome. Any thread; at most once.
  virtual void finish(std::exception_ptr error, T value) = 0;
  void fail(std::exception_ptr error) { finish(std::move(error), T{}); }
  void succeed(T value) { finish(nullptr, std::move(value)); }
};

inline std::exception_ptr abortedError() {
  return std::make_exception_ptr(asio::system_error(asio::error::operation_aborted));
}

template <class T, class Handler>
class CompletionFor final : public Completion<T> {
 public:
  CompletionFor(Handler handler, const asio::any_io_executor& fallback)
      : handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_, fallback),
                           asio::execution::outstanding_work.tracked)) {}

  ~CompletionFor() override {
    if (!finished_) finish(abortedError(), T{});
  }

  void finish(std::exception_ptr error, T value) override {
    if (finished_) return;
    finished_ = true;
    asio::any_io_executor ex = std::move(work_);
    asio::post(ex, [h = std::move(handler_), error = std::move(error), value = std::move(value)]() mutable {
      // The operation is over: a later cancellation request must not reach it.
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(std::move(error), std::move(value));
    });
  }

 private:
  Handler handler_;
  asio::any_io_executor work_;
  bool finished_ = false;
};

template <class T, class Handler>
std::unique_ptr<Completion<T>> makeCompletion(Handler&& handler, const asio::any_io_executor& fallback) {
  return std::make_unique<CompletionFor<T, std::decay_t<Handler>>>(std::forward<Handler>(handler), fallback);
}

}  // namespace quillet::platform::detail
