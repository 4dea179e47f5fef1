// Small pieces for running engine work on Asio: the awaitable type, and
// offload(), which runs a blocking function on another executor (a thread
// pool for CPU work, the single storage thread for SQLite) and resumes the
// caller on its own executor with the result or the exception.
//
// A rule for every coroutine in the engine: do not pass a lambda (or another
// temporary object with a destructor) directly as an argument inside a
// co_await expression; name it first and pass it with std::move. GCC 12 can
// destroy such temporaries twice, which corrupts the heap.
#pragma once

#include <asio.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace quillet::engine {

template <class T = void>
using Task = asio::awaitable<T>;

// The io_context an engine runs on. When the engine goes, handlers that never
// ran (a task waiting for its turn in the queue, a timer, a finished request)
// still own suspended coroutine frames, and those frames hold guards that
// point into the engine: destroying them after the engine writes to freed
// memory. abandonPending() destroys every pending handler, without running
// it, while the engine still exists; the context runs nothing afterwards.
// Call it after the last thread running the context has stopped.
class EngineIo : public asio::io_context {
 public:
  using asio::io_context::io_context;
  void abandonPending() { shutdown(); }
};

namespace detail {
template <class T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
};
template <>
struct Outcome<void> {
  std::exception_ptr error;
};
}  // namespace detail

// Runs f() on `where` and completes on the awaiting coroutine's executor.
template <class Executor, class F>
auto offload(Executor where, F f) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto home = co_await asio::this_coro::executor;
  auto outcome = std::make_shared<detail::Outcome<R>>();
  // The initiation is a named local: GCC 12 may destroy temporaries of a
  // co_await expression twice.
  auto initiation = [where, home, outcome, f = std::move(f)](auto handler) mutable {
    asio::post(where, [home, outcome, f = std::move(f), handler = std::move(handler)]() mutable {
      try {
        if constexpr (std::is_void_v<R>)
          f();
        else
          outcome->value.emplace(f());
      } catch (...) {
        outcome->error = std::current_exception();
      }
      asio::post(home, std::move(handler));
    });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation), asio::use_awaitable);
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
}

// Runs the task on io (which must not be running elsewhere) until it ends;
// returns its result or rethrows its exception. For a program's main thread
// (the command line) and for tests, never inside the engine. The completion
// runs on io itself, so the loop sees it as soon as it happens.
template <class T>
T runSync(asio::io_context& io, Task<T> task) {
  std::exception_ptr error;
  std::optional<T> result;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
    done = true;
  });
  auto guard = asio::make_work_guard(io);  // keep run_one waiting while work is off-thread
  io.restart();
  while (!done) io.run_one();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void runSync(asio::io_context& io, Task<void> task) {
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  auto guard = asio::make_work_guard(io);
  io.restart();
  while (!done) io.run_one();
  if (error) std::rethrow_exception(error);
}

}  // namespace quillet::engine
