// EngineHost: the engine thread, the call dispatcher and the event fan-out.
//
// Every call is parsed and checked here, then runs as a coroutine on the
// engine's io_context; its reply (result or error) is written on the engine
// thread. Views go out coalesced: a change arms one timer that fires at least
// 50 ms after the previous view, and the view is built when it fires, so a
// burst of changes gives one view that includes the last of them.
#include <asio.hpp>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "client/bridge/bridge.h"
#include "client/bridge/methods.h"
#include "client/bridge/params.h"
#include "client/bridge/qr.h"
#include "client/bridge/session.h"
#include "client/bridge/views.h"
#include "client/engine/account_setup.h"
#include "client/service/service_error.h"

namespace quillet::bridge {

using nlohmann::json;

namespace {

// The longest request text (a picture for qrDecode fits).
constexpr std::size_t kMaxRequest = 16u << 20;
// The deepest nesting of arrays and objects a request may have.
constexpr int kMaxDepth = 32;
// Views go out at most this often.
constexpr auto kViewGap = std::chrono::milliseconds(50);
// The longest wait for the last vault write when the host closes.
constexpr auto kCloseFlush = std::chrono::seconds(10);

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Whether the text nests arrays and objects deeper than `limit` (strings are
// skipped). Checked before parsing so that no parser or destructor recursion
// depends on what the page sent.
bool tooDeep(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"')
      inString = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}')
      --depth;
  }
  return false;
}

json errorReply(const json& id, const std::string& message, std::optional<int> status = std::nullopt) {
  json error{{"message", message}};
  if (status) error["status"] = *status;
  return json{{"id", id}, {"error", std::move(error)}};
}

// A call's id: a number or a short text; anything else is answered as null.
json idOf(const json& request) {
  if (!request.is_object()) return nullptr;
  auto it = request.find("id");
  if (it == request.end()) return nullptr;
  if (it->is_number()) return *it;
  if (it->is_string() && it->get_ref<const std::string&>().size() <= 256) return *it;
  return nullptr;
}

struct Sinks {
  std::mutex mu;
  std::map<std::uint64_t, std::function<void(std::string)>> map;
  std::uint64_t next = 0;
};

}  // namespace

struct EngineHost::Impl {
  engine::EngineIo io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  std::shared_ptr<Sinks> sinks = std::make_shared<Sinks>();
  Session session;
  asio::steady_timer viewTimer{io};
  bool viewPending = false;
  std::chrono::steady_clock::time_point lastView{};
  // The view text last sent: an equal view (a poll that found nothing) is
  // not sent again, except to a new subscriber.
  std::string lastViewText;
  bool resendView = false;
  platform::TorState lastTor;
  bool closing = false;

  void send(const json& event) { sendText(dump(event)); }

  void sendText(const std::string& text) {
    std::vector<std::function<void(std::string)>> targets;
    {
      std::lock_guard lock(sinks->mu);
      for (auto& [_, sink] : sinks->map) targets.push_back(sink);
    }
    for (auto& sink : targets) {
      try {
        sink(text);
      } catch (...) {
        // A failing sink must not stop the engine thread or the other sinks.
      }
    }
  }

  bool anySink() {
    std::lock_guard lock(sinks->mu);
    return !sinks->map.empty();
  }

  void changed() {
    if (viewPending || closing) return;
    viewPending = true;
    viewTimer.expires_at(std::max(std::chrono::steady_clock::now(), lastView + kViewGap));
    viewTimer.async_wait([this](std::error_code ec) {
      viewPending = false;
      if (ec || closing) return;
      lastView = std::chrono::steady_clock::now();
      if (!anySink()) return;
      try {
        std::string text = dump(json{{"event", "view"}, {"view", summaryView(session)}});
        if (text == lastViewText && !resendView) return;
        resendView = false;
        sendText(text);
        lastViewText = std::move(text);
      } catch (const std::exception&) {
        // A view that cannot be built is skipped; the next change tries again.
      }
    });
  }

  void torChanged() {
    platform::TorState now = session.e().transport().torState();
    if (!(now == lastTor)) {
      lastTor = now;
      json event = torView(session);
      event["event"] = "tor";
      send(event);
    }
    changed();
  }

  void incoming(const engine::IncomingMessage& m) {
    bool request = false;
    if (engine::State* st = session.e().st())
      if (const engine::Conversation* c = st->convos.find(m.convo)) request = c->request.value_or(false);
    send(json{{"event", "incoming"},
              {"convo", m.convo.text()},
              {"from", m.from.hex()},
              {"name", m.name},
              {"request", request}});
  }

  void makeEngine(EngineHostOptions& options) {
    engine::EngineOptions eo = engine::optionsForProfile(options.profileDir, options.serviceUrl);
    eo.tunnel = options.tunnel;
    if (options.adjustEngine) options.adjustEngine(eo);
    session.engine = std::make_unique<engine::ClientEngine>(io, std::move(eo));
    session.host = std::move(options.host);
    session.sendEvent = [this](const json& event) { send(event); };
    session.changed = [this] { changed(); };
    session.e().subscribe([this] { changed(); });
    session.e().transport().subscribe([this] { torChanged(); });
    session.e().onIncoming = [this](const engine::IncomingMessage& m) { incoming(m); };
    lastTor = session.e().transport().torState();
    asio::co_spawn(io, checkVault(), asio::detached);
  }

  engine::Task<void> checkVault() {
    try {
      auto checking = session.e().vault().exists();
      bool exists = co_await std::move(checking);
      if (!session.hasVault) session.hasVault = exists;
    } catch (const std::exception&) {
      // The phase stays "loading": the page keeps showing that.
    }
    changed();
  }

  void handle(std::string text, std::function<void(std::string)> reply) {
    auto answer = [&reply](const json& r) {
      try {
        reply(dump(r));
      } catch (...) {
        // The front end's reply function failing is its own affair.
      }
    };
    if (text.size() > kMaxRequest) return answer(errorReply(nullptr, "the call is too large"));
    if (tooDeep(text, kMaxDepth)) return answer(errorReply(nullptr, "not a bridge call"));
    json request = json::parse(text, nullptr, false);
    json id = idOf(request);
    if (request.is_discarded() || !request.is_object()) return answer(errorReply(id, "not a bridge call"));
    auto m = request.find("method");
    if (m == request.end() || !m->is_string()) return answer(errorReply(id, "not a bridge call"));
    const std::string& name = m->get_ref<const std::string&>();
    Handler handler = findMethod(name);
    if (!handler) return answer(errorReply(id, "unknown method: " + cutText(name, 64)));
    json params = request.contains("params") ? std::move(request["params"]) : json();
    asio::co_spawn(io, serve(handler, std::move(id), std::move(params), std::move(reply)), asio::detached);
  }

  engine::Task<void> serve(Handler handler, json id, json params, std::function<void(std::string)> reply) {
    json out;
    try {
      Params p(&params);
      auto running = handler(session, p);
      json result = co_await std::move(running);
      out = json{{"id", id}, {"result", std::move(result)}};
    } catch (const service::ServiceError& e) {
      out = errorReply(id, e.message, e.status);
    } catch (const std::exception& e) {
      // EngineError, BadParams, QrError and the store's and transport's
      // errors carry texts for the user.
      out = errorReply(id, e.what());
    } catch (...) {
      out = errorReply(id, "internal error");
    }
    try {
      reply(dump(out));
    } catch (...) {
    }
    if (!closing) changed();
  }

  // The engine thread stops with work still queued (requests in flight).
  // What it left is dropped while the engine still exists, and only then is
  // the engine destroyed.
  void stopThread() {
    work.reset();
    io.stop();
    thread.join();
    if (session.engine) session.engine->halt();
    io.abandonPending();
    session.engine.reset();
  }

  engine::Task<void> close() {
    closing = true;
    viewTimer.cancel();
    if (!session.engine) co_return;
    session.e().onIncoming = nullptr;
    session.e().stop();
    if (session.e().st()) {
      try {
        auto flushing = session.e().vault().flush();
        co_await std::move(flushing);
      } catch (const std::exception&) {
        // Nothing more can be done for the write while closing.
      }
    }
  }
};

EngineHost::EngineHost(EngineHostOptions options) : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  impl->thread = std::thread([impl] { impl->io.run(); });
  std::promise<void> made;
  asio::post(impl->io, [impl, &options, &made] {
    try {
      impl->makeEngine(options);
      made.set_value();
    } catch (...) {
      made.set_exception(std::current_exception());
    }
  });
  try {
    made.get_future().get();
  } catch (...) {
    impl->stopThread();
    throw;
  }
}

EngineHost::~EngineHost() {
  Impl* impl = impl_.get();
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  asio::co_spawn(impl->io, impl->close(), [closed](std::exception_ptr) { closed->set_value(); });
  done.wait_for(kCloseFlush);
  impl->stopThread();
}

void EngineHost::call(std::string request, std::function<void(std::string reply)> reply) {
  Impl* impl = impl_.get();
  asio::post(impl->io, [impl, request = std::move(request), reply = std::move(reply)]() mutable {
    impl->handle(std::move(request), std::move(reply));
  });
}

std::function<void()> EngineHost::subscribe(std::function<void(std::string event)> sink) {
  std::shared_ptr<Sinks> sinks = impl_->sinks;
  std::uint64_t key;
  {
    std::lock_guard lock(sinks->mu);
    key = sinks->next++;
    sinks->map.emplace(key, std::move(sink));
  }
  // A new subscriber gets the current view soon.
  Impl* impl = impl_.get();
  asio::post(impl->io, [impl] {
    impl->resendView = true;
    impl->changed();
  });
  std::weak_ptr<Sinks> weak = sinks;
  return [weak, key] {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mu);
      s->map.erase(key);
    }
  };
}

}  // namespace quillet::bridge
