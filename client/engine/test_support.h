// Helpers for engine tests: run a coroutine to completion on an io_context,
// and temporary profile directories.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <string>

#include "client/engine/async.h"

namespace quillet::engine::testing {

// Runs the task on io (which must not be running elsewhere) until it ends;
// returns its result or rethrows its exception.
template <class T>
T runSync(asio::io_context& io, Task<T> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  auto guard = asio::make_work_guard(io);  // keep run_one waiting while work is off-thread
  io.restart();
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  return future.get();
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
