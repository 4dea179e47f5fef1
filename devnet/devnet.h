// quillet-devnet as an object: a local relay, indexer and simulated chain
// served over HTTP from one SQLite database. Tests start one on port 0.
#pragma once

#include <memory>

#include "devnet/options.h"

namespace quillet::devnet {

class Devnet {
 public:
  // Opens the data directory, the database and the token key. Throws
  // std::runtime_error when any of them cannot be had.
  explicit Devnet(Options options);
  ~Devnet();
  Devnet(const Devnet&) = delete;
  Devnet& operator=(const Devnet&) = delete;

  // Starts serving on the configured host and port; returns the bound port.
  int start();
  // Stops serving and the order clock; the database stays consistent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillet::devnet
