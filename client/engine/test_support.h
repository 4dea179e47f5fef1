// Helpers for engine tests: run a coroutine to completion on an io_context,
// and temporary profile directories.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "client/engine/async.h"

namespace quillet::engine::testing {

// Runs the task on io (which must not be running elsewhere) until it ends;
// returns its result or rethrows its exception. The completion runs on io
// itself, so the loop sees it as soon as it happens.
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

// Runs io for a while (timers, detached work).
inline void runFor(asio::io_context& io, std::chrono::milliseconds d) {
  io.restart();
  io.run_for(d);
}

// A fresh directory under the system's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("quillet-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quillet::engine::testing
