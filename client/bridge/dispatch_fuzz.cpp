// Bridge calls: the input is one call text as a page might send it, given to
// a real EngineHost (the engine on a scratch profile, the service a closed
// local port, no Tor). Whatever the text, exactly one reply comes, and it is
// a JSON object with the call's id and either a result or an error. The
// engine keeps its state from call to call (an account the seeds create, a
// vault they lock), so later inputs meet an unlocked engine too.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include "client/bridge/bridge.h"
#include "client/engine/engine.h"

using namespace quillet;
using nlohmann::json;

namespace {

struct Host {
  std::filesystem::path dir;
  std::unique_ptr<bridge::EngineHost> host;
  Host() {
    char scratch[] = "/tmp/quillet-dispatch-fuzz-XXXXXX";
    if (!::mkdtemp(scratch)) std::abort();
    dir = scratch;
    bridge::EngineHostOptions o;
    o.profileDir = dir;
    o.serviceUrl = "http://127.0.0.1:9";  // nothing listens: every request fails at once
    o.adjustEngine = [](engine::EngineOptions& e) {
      e.vault.scryptN = 1024;
      e.powThreads = 1;
    };
    host = std::make_unique<bridge::EngineHost>(std::move(o));
  }
  ~Host() {
    host.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Host& host() {
  static Host h;
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string call(reinterpret_cast<const char*>(data), size);
  auto replied = std::make_shared<std::promise<std::string>>();
  auto count = std::make_shared<int>(0);
  std::future<std::string> reply = replied->get_future();
  host().host->call(call, [replied, count](std::string text) {
    if (++*count == 1)
      replied->set_value(std::move(text));
    else
      std::abort();  // a second reply to one call
  });
  if (reply.wait_for(std::chrono::seconds(60)) != std::future_status::ready) std::abort();
  json r = json::parse(reply.get(), nullptr, false);
  if (!r.is_object() || !r.contains("id")) std::abort();
  if (r.contains("result") == r.contains("error")) std::abort();
  if (r.contains("error") && !r["error"].value("message", json()).is_string()) std::abort();
  return 0;
}
