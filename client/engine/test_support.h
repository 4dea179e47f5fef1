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

// Runs a task to its end on io (async.h).
using engine::runSync;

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
