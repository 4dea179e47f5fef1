// Helpers for engine tests that meet a service: an engine on a profile
// directory pointed at a service URL (the real devnet, or a loopback server
// with scripted answers), and a phrase for a fresh account.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/engine/engine.h"
#include "client/engine/test_support.h"
#include "client/platform/test_support.h"
#include "client/protocol/bip39.h"
#include "client/protocol/value.h"

namespace quillet::engine::testing {

using platform::testing::FixedServer;
using platform::testing::runUntil;
#ifdef QUILLET_DEVNET_BIN
using platform::testing::DevnetProcess;
#endif

inline SecretText phraseOf(std::uint8_t fill) { return protocol::bip39::entropyToMnemonic(Bytes(32, fill)); }

inline EngineOptions engineOptions(const std::filesystem::path& dir, const std::string& serviceUrl) {
  EngineOptions o;
  o.profileDir = dir;
  o.vault.scryptN = 1024;
  o.vault.checkSaves = true;  // every write is checked against the whole state
  o.endpoints = platform::Endpoints{serviceUrl, "", "", serviceUrl};
  o.powThreads = 2;
  o.testCreditsInterval = std::chrono::milliseconds(200);
  return o;
}

// An engine with a fresh account on `dir`.
inline std::unique_ptr<ClientEngine> freshEngine(asio::io_context& io, const std::filesystem::path& dir,
                                                 const std::string& serviceUrl, std::uint8_t fill = 0x11) {
  auto e = std::make_unique<ClientEngine>(io, engineOptions(dir, serviceUrl));
  runSync(io, e->create(phraseOf(fill), "passcode"));
  return e;
}

// A scripted answer: status and a JSON body.
inline FixedServer::Answer json(int status, const protocol::Value& body) {
  return FixedServer::Answer{status, protocol::toJson(body), "application/json"};
}
inline FixedServer::Answer error(int status, const std::string& message) {
  return json(status, protocol::Value::record({{"error", message}}));
}

// The relay path of a request target ("/api/relay/v1/x" -> "/v1/x"), or "".
inline std::string relayPath(const FixedServer::Request& r) {
  const std::string base = "/api/relay";
  return r.target.rfind(base, 0) == 0 ? r.target.substr(base.size()) : "";
}
inline std::string indexPath(const FixedServer::Request& r) {
  const std::string base = "/api/index";
  return r.target.rfind(base, 0) == 0 ? r.target.substr(base.size()) : "";
}

// The text of a field of a request body.
inline std::string bodyText(const FixedServer::Request& r, const char* field) {
  auto v = protocol::parseJson(r.body);
  if (!v) return "";
  const protocol::Value* f = v->get(field);
  auto t = f ? f->getText() : std::nullopt;
  return t ? std::string(*t) : "";
}

template <class T>
std::string failureOf(asio::io_context& io, Task<T> task) {
  try {
    runSync(io, std::move(task));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace quillet::engine::testing
