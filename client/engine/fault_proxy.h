// A loopback HTTP proxy in front of a service for engine tests: it forwards
// every request to the target unless the test's fault function answers it
// first, and can lose the answer of a request the target already took.
#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "client/platform/test_support.h"

namespace quillet::engine::testing {

class FaultProxy {
 public:
  using Request = platform::testing::FixedServer::Request;
  using Answer = platform::testing::FixedServer::Answer;
  // Before forwarding: an answer to give instead, or nothing to forward.
  using Fault = std::function<std::optional<Answer>(const Request&)>;
  // After forwarding: true to lose the target's answer (the client gets a
  // 502 although the target acted on the request).
  using Lose = std::function<bool(const Request&, const Answer&)>;

  // `target`: "http://127.0.0.1:PORT".
  explicit FaultProxy(const std::string& target)
      : port_(std::stoi(target.substr(target.rfind(':') + 1))),
        server_([this](const Request& r) { return handle(r); }) {}

  std::string url() const { return server_.url(); }
  void fault(Fault f) {
    std::lock_guard lock(mutex_);
    fault_ = std::move(f);
  }
  void lose(Lose l) {
    std::lock_guard lock(mutex_);
    lose_ = std::move(l);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    fault_ = nullptr;
    lose_ = nullptr;
  }
  // Requests forwarded whose target contains `part` and that succeeded there.
  int succeeded(const std::string& part) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& t : done_)
      if (t.find(part) != std::string::npos) ++n;
    return n;
  }

 private:
  Answer handle(const Request& r) {
    Fault f;
    Lose l;
    {
      std::lock_guard lock(mutex_);
      f = fault_;
      l = lose_;
    }
    if (f)
      if (auto a = f(r)) return *a;
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    httplib::Headers headers;
    for (const auto& [k, v] : r.headers)
      if (k == "authorization") headers.emplace(k, v);
    auto type = r.headers.count("content-type") ? r.headers.at("content-type") : "application/json";
    auto res = r.method == "GET" ? c.Get(r.target, headers) : c.Post(r.target, headers, r.body, type);
    if (!res) return Answer{502, "{\"error\":\"proxy: no answer\"}"};
    Answer a{res->status, res->body, res->get_header_value("Content-Type")};
    if (res->status >= 200 && res->status < 300) {
      std::lock_guard lock(mutex_);
      done_.push_back(r.target);
    }
    if (l && l(r, a)) return Answer{502, "{\"error\":\"proxy: answer lost\"}"};
    return a;
  }

  int port_;
  mutable std::mutex mutex_;
  Fault fault_;
  Lose lose_;
  std::vector<std::string> done_;
  platform::testing::FixedServer server_;
};

}  // namespace quillet::engine::testing
