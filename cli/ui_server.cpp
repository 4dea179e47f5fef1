#include "cli/ui_server.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <httplib.h>
#include <list>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <thread>

#include "client/bridge/bridge.h"
#include "client/platform/endpoints.h"
#include "src/assets/store.h"
#include "tor/tunnel.h"

namespace quillet::cli {
namespace {

constexpr std::size_t kMaxCallBytes = 1 << 20;
// Event streams held open at once; each holds one of the server's threads.
constexpr std::size_t kMaxStreams = 4;
// Events queued for a slow stream before it is closed (the page reconnects
// and asks for the current view).
constexpr std::size_t kMaxQueuedEvents = 256;
constexpr auto kKeepAlive = std::chrono::seconds(15);

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string randomToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random source for the token");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// One text as server-sent event lines: a "data:" line per line of the text,
// so a line break inside it cannot end the event early.
std::string sseEvent(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find_first_of("\r\n", start);
    out += "data: ";
    out.append(text, start, nl == std::string::npos ? std::string::npos : nl - start);
    out += '\n';
    if (nl == std::string::npos) break;
    start = nl + (text.compare(nl, 2, "\r\n") == 0 ? 2 : 1);
  }
  out += '\n';
  return out;
}

// Whether an Accept-Encoding value admits "br" (and not with q=0).
bool acceptsBrotli(const std::string& accept) {
  std::size_t start = 0;
  while (start <= accept.size()) {
    std::size_t end = accept.find(',', start);
    std::string item = accept.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::size_t semi = item.find(';');
    std::string coding = item.substr(0, semi);
    coding.erase(0, coding.find_first_not_of(" \t"));
    coding.erase(coding.find_last_not_of(" \t") + 1);
    if (lower(coding) == "br") {
      if (semi == std::string::npos) return true;
      std::string params = item.substr(semi + 1);
      params.erase(std::remove_if(params.begin(), params.end(), [](char c) { return c == ' ' || c == '\t'; }),
                   params.end());
      return !(params.rfind("q=0", 0) == 0 && params.find_first_not_of("0.", 2) == std::string::npos);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

void refuse(httplib::Response& res, int status, const std::string& why) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(why + "\n", "text/plain; charset=utf-8");
}

}  // namespace

struct UiServer::Impl {
  UiBackend backend;
  std::string token;
  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::function<void()> unsubscribe;

  // The open event streams.
  struct Stream {
    std::deque<std::string> queue;
    bool overflowed = false;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::list<std::shared_ptr<Stream>> streams;
  bool stopping = false;

  bool tokenMatches(const std::string& given) const {
    return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
  }
  bool hasToken(const httplib::Request& req) const {
    if (req.has_header("X-Quillet-Token") && tokenMatches(req.get_header_value("X-Quillet-Token"))) return true;
    return req.has_param("token") && tokenMatches(req.get_param_value("token"));
  }
  // Host names this server; Origin, when sent, is the server's own origin.
  bool fromUs(const httplib::Request& req) const {
    std::string host = lower(req.get_header_value("Host"));
    std::string suffix = ":" + std::to_string(port);
    if (host != "127.0.0.1" + suffix && host != "localhost" + suffix) return false;
    if (!req.has_header("Origin")) return true;
    return lower(req.get_header_value("Origin")) == "http://" + host;
  }

  void publish(const std::string& event) {
    std::lock_guard lock(mutex);
    for (auto& s : streams) {
      if (s->queue.size() >= kMaxQueuedEvents) {
        s->overflowed = true;
        continue;
      }
      s->queue.push_back(event);
    }
    changed.notify_all();
  }

  void routes() {
    server.set_payload_max_length(kMaxCallBytes);
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Referrer-Policy", "no-referrer");
      res.set_header("X-Content-Type-Options", "nosniff");
      if (fromUs(req)) return httplib::Server::HandlerResponse::Unhandled;
      refuse(res, 403, "wrong host or origin");
      return httplib::Server::HandlerResponse::Handled;
    });

    auto call = [this](const httplib::Request& req, httplib::Response& res) {
      if (!hasToken(req)) return refuse(res, 403, "missing or wrong token");
      struct Wait {
        std::mutex m;
        std::condition_variable cv;
        std::optional<std::string> reply;
      };
      auto wait = std::make_shared<Wait>();
      backend.call(req.body, [wait](std::string reply) {
        std::lock_guard lock(wait->m);
        wait->reply = std::move(reply);
        wait->cv.notify_all();
      });
      std::unique_lock lock(wait->m);
      // Engine calls can take long (network, proof of work); wait for the
      // answer, or for the server to stop.
      while (!wait->reply) {
        wait->cv.wait_for(lock, std::chrono::milliseconds(200));
        std::lock_guard state(mutex);
        if (stopping) break;
      }
      if (!wait->reply) return refuse(res, 503, "stopping");
      res.set_header("Cache-Control", "no-store");
      res.set_content(*wait->reply, "application/json");
    };

    auto events = [this](const httplib::Request& req, httplib::Response& res) {
      if (!hasToken(req)) return refuse(res, 403, "missing or wrong token");
      auto stream = std::make_shared<Stream>();
      {
        std::lock_guard lock(mutex);
        if (streams.size() >= kMaxStreams) return refuse(res, 503, "too many event streams");
        streams.push_back(stream);
      }
      res.set_header("Cache-Control", "no-store");
      res.set_chunked_content_provider(
          "text/event-stream",
          [this, stream, first = true](std::size_t, httplib::DataSink& sink) mutable {
            std::string out;
            if (first) {
              // Opens the stream at once, so the page knows it is connected.
              out = ": connected\n\n";
              first = false;
            } else {
              std::unique_lock lock(mutex);
              changed.wait_for(lock, kKeepAlive,
                               [&] { return stopping || stream->overflowed || !stream->queue.empty(); });
              if (stopping || stream->overflowed) return false;
              if (stream->queue.empty()) out = ": keep-alive\n\n";
              for (; !stream->queue.empty(); stream->queue.pop_front()) out += sseEvent(stream->queue.front());
            }
            return sink.write(out.data(), out.size());
          },
          [this, stream](bool) {
            std::lock_guard lock(mutex);
            streams.remove(stream);
          });
    };

    // Both spellings of each path: "/bridge/call" and "/bridge/events" are
    // the ones the interface uses.
    server.Post("/bridge", call);
    server.Post("/bridge/call", call);
    server.Get("/events", events);
    server.Get("/bridge/events", events);

    server.Get(".*", [](const httplib::Request& req, httplib::Response& res) {
      assets::Response r = assets::serve(req.path);
      res.status = r.status;
      for (const auto& [name, value] : r.headers) res.set_header(name, value);
      res.set_header("Vary", "Accept-Encoding");
      // A browser that takes Brotli gets the store's own bytes. The body goes
      // out through a provider of known length, which httplib sends as it is
      // (a plain body it would compress again on every request).
      auto body = std::make_shared<std::string>(std::move(r.body));
      if (r.status == 200 && acceptsBrotli(req.get_header_value("Accept-Encoding"))) {
        if (auto entry = assets::lookup(req.path)) {
          *body = std::string(entry->compressed);
          res.set_header("Content-Encoding", "br");
        }
      }
      res.set_content_provider(body->size(), r.contentType,
                               [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 return sink.write(body->data() + offset, length);
                               });
    });
  }
};

UiServer::UiServer(UiBackend backend, std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->backend = std::move(backend);
  impl_->token = randomToken();
  impl_->routes();
  impl_->port = port == 0 ? impl_->server.bind_to_any_port("127.0.0.1")
                          : (impl_->server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (impl_->port <= 0) throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
  impl_->unsubscribe = impl_->backend.subscribe([impl = impl_.get()](std::string event) { impl->publish(event); });
  impl_->thread = std::thread([impl = impl_.get()] { impl->server.listen_after_bind(); });
  // stop() only reaches a server that is already running.
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

UiServer::~UiServer() {
  if (impl_->unsubscribe) impl_->unsubscribe();
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    impl_->changed.notify_all();
  }
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t UiServer::port() const { return static_cast<std::uint16_t>(impl_->port); }
const std::string& UiServer::token() const { return impl_->token; }
std::string UiServer::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?token=" + impl_->token;
}

namespace {

struct UiOptions {
  std::optional<std::string> profile, service;
  std::uint16_t port = 0;
};

class UiUsage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

UiOptions parseUi(const std::vector<std::string>& args) {
  UiOptions o;
  bool sawUi = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw UiUsage(a + " needs a value");
      return args[++i];
    };
    if (a == "--profile") {
      o.profile = value();
    } else if (a == "--service") {
      o.service = value();
    } else if (a == "--port") {
      std::string v = value();
      std::size_t used = 0;
      unsigned long n = 0;
      try {
        n = std::stoul(v, &used);
      } catch (const std::exception&) {
        used = 0;
      }
      if (used != v.size() || v.empty() || n > 65535) throw UiUsage("--port needs a number from 0 to 65535");
      o.port = static_cast<std::uint16_t>(n);
    } else if (a == "ui" && !sawUi) {
      sawUi = true;
    } else {
      throw UiUsage("usage: quillet-cli [--profile DIR] [--service URL] ui [--port N]");
    }
  }
  return o;
}

}  // namespace

bool isUiCommand(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--profile" || args[i] == "--service" || args[i] == "--port") {
      ++i;
      continue;
    }
    if (args[i].rfind("-", 0) == 0) continue;
    return args[i] == "ui";
  }
  return false;
}

int runUi(const std::vector<std::string>& args, Console& console, const TorTestOptions& torTestOptions) {
  UiOptions o;
  try {
    o = parseUi(args);
  } catch (const UiUsage& u) {
    console.err << u.what() << std::endl;
    return 2;
  }
  try {
    // SIGINT and SIGTERM are taken by sigwait below; every thread started
    // from here on inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::filesystem::path profile = o.profile ? *o.profile : defaultProfile(console);
    if (std::filesystem::create_directories(profile))
      std::filesystem::permissions(profile, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);

    std::string service = o.service.value_or("");
    // Tor for the built-in service when it has an onion host, and for an onion --service.
    std::unique_ptr<tor::Tunnel> tunnel =
        tor::tunnelFor(platform::endpointsForService(service), profile, torTestOptions);

    bridge::EngineHostOptions eo;
    eo.profileDir = profile;
    eo.serviceUrl = service;
    eo.tunnel = tunnel.get();
    // No window here: the browser page shows notifications itself, and
    // content protection is unavailable.
    auto engine = std::make_unique<bridge::EngineHost>(std::move(eo));

    UiBackend backend{
        [&engine](std::string call, std::function<void(std::string)> reply) {
          engine->call(std::move(call), std::move(reply));
        },
        [&engine](std::function<void(std::string)> sink) { return engine->subscribe(std::move(sink)); }};
    {
      UiServer server(backend, o.port);
      console.out << server.url() << std::endl;
      console.err << "Open the address above in a browser on this machine. Ctrl+C stops." << std::endl;
      int signal = 0;
      sigwait(&stopSignals, &signal);
    }
    engine.reset();
    tunnel.reset();
    return 0;
  } catch (const std::exception& e) {
    console.err << e.what() << std::endl;
    return 1;
  }
}

}  // namespace quillet::cli
