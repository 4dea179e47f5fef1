// The devnet as an onion service, for `quillet-devnet --onion DIR`.
//
// OnionService starts a tor child (tor/tor_process.h) with its state under
// DIR, adds an onion service whose port 80 leads to the devnet's
// 127.0.0.1:PORT, and waits until tor has uploaded the service's descriptor,
// so that clients can reach the address as soon as it is printed. The
// service's private key is kept in DIR/onion_key (owner only), so the
// address stays the same from run to run. Tor stops when the OnionService is
// destroyed, and also exits with this process.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quillet::devnet {

struct OnionOptions {
  std::filesystem::path dir;  // tor's state and the service key
  int port = 0;               // the devnet's port on 127.0.0.1
  // Further tor options (e.g. from --tor-config: a private test network).
  std::vector<std::pair<std::string, std::string>> torOptions;
  std::chrono::milliseconds timeout{std::chrono::minutes(3)};  // bootstrap, then publication
};

class OnionService {
 public:
  // Throws tor::TorError (bootstrap, control port, publication time-out) or
  // std::runtime_error (the key file).
  explicit OnionService(OnionOptions options);
  ~OnionService();
  OnionService(const OnionService&) = delete;
  OnionService& operator=(const OnionService&) = delete;

  // "<56 letters and digits>.onion".
  const std::string& host() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillet::devnet
