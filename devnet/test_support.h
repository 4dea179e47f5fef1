// Shared by the devnet's tests and its load program: a temporary directory, an
// in-process devnet on a free loopback port, a small libcurl JSON client, and
// the client-side steps a real client takes (solving puzzles, getting tokens).
#pragma once

#include <curl/curl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/protocol/bytes.h"
#include "client/protocol/crypto.h"
#include "client/protocol/poprf.h"
#include "client/protocol/slot.h"
#include "devnet/devnet.h"
#include "devnet/pow.h"

namespace quillet::devnet::testing {

using Json = nlohmann::json;
namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "quillet-devnet-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct Reply {
  long status = 0;
  std::string body;
  Json json;  // discarded when the body is not JSON
  std::string error() const {
    return json.is_object() && json.contains("error") ? json["error"].get<std::string>() : "";
  }
};

// One libcurl handle; each Client is used by one thread at a time and keeps
// its connection alive between requests.
class Client {
 public:
  explicit Client(int port, std::optional<std::string> authorization = std::nullopt)
      : base_("http://127.0.0.1:" + std::to_string(port)), auth_(std::move(authorization)) {
    static const bool once = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)once;
    h_ = curl_easy_init();
    if (!h_) throw std::runtime_error("curl_easy_init failed");
  }
  ~Client() { curl_easy_cleanup(h_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Reply get(const std::string& path) { return request("GET", path, nullptr); }
  Reply post(const std::string& path, const Json& body) {
    std::string text = body.dump();
    return request("POST", path, &text);
  }
  Reply postRaw(const std::string& path, const std::string& body) { return request("POST", path, &body); }
  Reply request(const std::string& method, const std::string& path, const std::string* body) {
    Reply r;
    std::string url = base_ + path;
    curl_easy_reset(h_);
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &Client::collect);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &r.body);
    struct curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Expect:");
    if (body) {
      headers = curl_slist_append(headers, "Content-Type: application/json");
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    std::string authHeader;
    if (auth_) {
      authHeader = "Authorization: " + *auth_;
      headers = curl_slist_append(headers, authHeader.c_str());
    }
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers);
    CURLcode rc = curl_easy_perform(h_);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) throw std::runtime_error(std::string("curl: ") + curl_easy_strerror(rc) + " for " + path);
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
    r.json = Json::parse(r.body, nullptr, false);
    return r;
  }

 private:
  static size_t collect(char* p, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
  }
  CURL* h_ = nullptr;
  std::string base_;
  std::optional<std::string> auth_;
};

// A clock the test can move: the system time plus an offset.
struct TestClock {
  std::atomic<std::int64_t> offsetMs{0};
  std::int64_t now() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
               .count() +
           offsetMs.load();
  }
};

// Settings for tests: a free port, easy puzzles, quick order settlement.
inline Options testOptions(const fs::path& dir, TestClock* clock = nullptr) {
  Options o;
  o.port = 0;
  o.dataDir = dir;
  o.powBits = 8;
  o.coverPowBits = 4;
  o.settleMs = 50;
  o.threads = 8;
  if (clock) o.clock = [clock] { return clock->now(); };
  return o;
}

// A devnet running in this process.
struct Running {
  std::unique_ptr<Devnet> devnet;
  int port = 0;
  explicit Running(Options o) : devnet(std::make_unique<Devnet>(std::move(o))) { port = devnet->start(); }
  void stop() {
    if (devnet) devnet->stop();
    devnet.reset();
  }
};

// The client's search: the first counter whose lowercase hex text solves it.
inline std::string solvePuzzle(const std::string& challengeHex, unsigned bits) {
  protocol::Bytes c = protocol::fromHex(challengeHex);
  for (std::uint64_t r = 0;; ++r) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(r));
    if (solves(c, buf, bits)) return buf;
  }
}

// GET a puzzle of this path and return the `pow` object that solves it.
inline Json solvedPow(Client& c, const std::string& path = "/api/relay/v1/pow") {
  Reply p = c.get(path);
  if (p.status != 200) throw std::runtime_error("puzzle: " + p.body);
  std::string challenge = p.json["challenge"];
  return {{"challenge", challenge}, {"nonce", solvePuzzle(challenge, p.json["bits"].get<unsigned>())}};
}

inline std::string hexOf(const protocol::Bytes& b) { return protocol::toHex(b); }
inline protocol::Bytes randomBytes(std::size_t n) { return protocol::randomBytes(n); }

// A random message slot (version 1) whose tag lies in `bucket`.
inline protocol::Bytes slotIn(unsigned bucket) {
  protocol::Bytes slot = protocol::randomBytes(protocol::kSlotBytes);
  slot[0] = protocol::kSlotVersion;
  slot[1] = static_cast<std::uint8_t>(bucket >> 4);
  slot[2] = static_cast<std::uint8_t>((slot[2] & 0x0f) | ((bucket & 0x0f) << 4));
  return slot;
}

struct ClientToken {
  std::string info;
  protocol::Bytes input, output;
  Json json() const { return {{"info", info}, {"input", protocol::toHex(input)}, {"output", protocol::toHex(output)}}; }
};

struct TokenBatch {
  std::vector<ClientToken> tokens;
  Reply reply;
};

// What a client does to buy tokens: ask the account's info, blind `count`
// random inputs, POST /v1/tokens, and verify the batched proof while
// finalizing. Tokens stay empty when the request or the proof fails.
inline TokenBatch getTokens(Client& c, const std::string& accountHex, const protocol::Bytes& serverKey,
                            std::size_t count = 20) {
  TokenBatch out;
  Reply acct = c.post("/api/relay/v1/account", {{"account", accountHex}});
  if (acct.status != 200) {
    out.reply = acct;
    return out;
  }
  std::string info = acct.json["info"];
  std::vector<protocol::Bytes> inputs, blinds, blinded;
  protocol::Bytes tweaked;
  Json blindedHex = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    protocol::Bytes input = protocol::randomBytes(32);
    auto b = protocol::poprf::blind(input, protocol::view(info), serverKey);
    if (!b) throw std::runtime_error("blind failed");
    inputs.push_back(input);
    blinds.push_back(b->blind);
    blinded.push_back(b->blindedElement);
    blindedHex.push_back(protocol::toHex(b->blindedElement));
    tweaked = b->tweakedKey;
  }
  out.reply = c.post("/api/relay/v1/tokens", {{"account", accountHex}, {"blinded", blindedHex}});
  if (out.reply.status != 200) return out;
  const Json& r = out.reply.json;
  std::vector<protocol::Bytes> evaluated;
  for (const auto& e : r["evaluated"]) evaluated.push_back(protocol::fromHex(e.get<std::string>()));
  std::size_t k = evaluated.size();
  if (k == 0 || k > count) return out;
  inputs.resize(k);
  blinds.resize(k);
  blinded.resize(k);
  std::string gotInfo = r["info"];
  auto outputs = protocol::poprf::finalizeBatch(inputs, blinds, evaluated, blinded,
                                                protocol::fromHex(r["proof"].get<std::string>()),
                                                protocol::view(gotInfo), tweaked);
  if (!outputs) return out;
  for (std::size_t i = 0; i < k; ++i) out.tokens.push_back(ClientToken{gotInfo, inputs[i], (*outputs)[i]});
  return out;
}

}  // namespace quillet::devnet::testing
