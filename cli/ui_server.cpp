#include "cli/ui_server.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>

#include "client/bridge/bridge.h"
#include "client/platform/endpoints.h"
#include "client/platform/private_dir.h"
#include "client/protocol/bytes.h"
#include "net/http_server.h"
#include "src/assets/store.h"
#include "tor/tunnel.h"

namespace quillet::cli {
namespace {

constexpr std::size_t kMaxCallBytes = 1 << 20;
// Event streams held open at once. A stream holds no thread, only a socket.
constexpr std::size_t kMaxStreams = 16;
// Bytes of events waiting for a slow stream before it is closed (the page
// reconnects and asks for the current view).
constexpr std::size_t kMaxStreamBacklog = 1 << 20;
constexpr auto kKeepAlive = std::chrono::seconds(15);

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
bool acceptsBrotli(std::string_view accept) {
  std::size_t start = 0;
  while (start <= accept.size()) {
    std::size_t end = accept.find(',', start);
    std::string item(accept.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    std::size_t semi = item.find(';');
    std::string coding = item.substr(0, semi);
    coding.erase(0, coding.find_first_not_of(" \t"));
    coding.erase(coding.find_last_not_of(" \t") + 1);
    if (protocol::asciiLower(coding) == "br") {
      if (semi == std::string::npos) return true;
      std::string params = item.substr(semi + 1);
      params.erase(std::remove_if(params.begin(), params.end(), [](char c) { return c == ' ' || c == '\t'; }),
                   params.end());
      return !(params.rfind("q=0", 0) == 0 && params.find_first_not_of("0.", 2) == std::string::npos);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

// Sent with every answer.
void commonHeaders(net::Response& r) {
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
}

net::Response refusal(int status, const std::string& why) {
  net::Response r;
  r.status = status;
  r.headers.emplace_back("Cache-Control", "no-store");
  commonHeaders(r);
  r.body = why + "\n";
  return r;
}

bool isBridgePath(std::string_view path) {
  return path == "/bridge" || path == "/bridge/call" || path == "/events" || path == "/bridge/events";
}

}  // namespace

struct UiServer::Impl {
  UiBackend backend;
  std::string token;
  std::atomic<int> port = 0;  // read by the gate on the server's thread
  std::function<void()> unsubscribe;
  std::unique_ptr<net::HttpServer> server;

  std::mutex mutex;
  std::list<std::shared_ptr<net::EventStream>> streams;

  bool tokenMatches(std::string_view given) const {
    return protocol::ctEqual(protocol::view(given), protocol::view(token));
  }
  bool hasToken(const net::RequestHead& head) const {
    if (auto h = head.header("x-quillet-token"); h && tokenMatches(*h)) return true;
    auto query = net::parseQuery(head.query);
    auto it = query.find("token");
    return it != query.end() && tokenMatches(it->second);
  }
  // Host names this server; Origin, when sent, is the server's own origin.
  bool fromUs(const net::RequestHead& head) const {
    std::string host = protocol::asciiLower(head.header("host").value_or(""));
    std::string suffix = ":" + std::to_string(port);
    if (host != "127.0.0.1" + suffix && host != "localhost" + suffix) return false;
    auto origin = head.header("origin");
    return !origin || protocol::asciiLower(*origin) == "http://" + host;
  }

  // Decides from the head alone, before a byte of the body is read.
  std::optional<net::Response> gate(const net::RequestHead& head) const {
    if (!fromUs(head)) return refusal(403, "wrong host or origin");
    if (isBridgePath(head.path) && !hasToken(head)) return refusal(403, "missing or wrong token");
    return std::nullopt;
  }

  void publish(const std::string& event) {
    std::string text = sseEvent(event);
    std::lock_guard lock(mutex);
    for (auto& s : streams) s->send(text);  // a stream that falls behind ends itself
  }

  void call(const net::Request& req, const net::Responder& respond) {
    // Engine calls can take long (network, proof of work); the answer is
    // sent whenever it comes, and waiting holds no thread.
    backend.call(req.body, [respond](std::string reply) {
      net::Response r;
      r.contentType = "application/json";
      r.headers.emplace_back("Cache-Control", "no-store");
      commonHeaders(r);
      r.body = std::move(reply);
      respond(std::move(r));
    });
  }

  void events(const net::Responder& respond) {
    std::lock_guard lock(mutex);
    if (streams.size() >= kMaxStreams) return respond(refusal(503, "too many event streams"));
    net::Response head;
    head.contentType = "text/event-stream";
    head.headers.emplace_back("Cache-Control", "no-store");
    commonHeaders(head);
    // Opens the stream at once, so the page knows it is connected.
    head.body = ": connected\n\n";
    auto slot = streams.insert(streams.end(), nullptr);
    *slot = respond.stream(std::move(head), ": keep-alive\n\n", kKeepAlive, [this, slot] {
      std::lock_guard lock(mutex);
      streams.erase(slot);
    });
  }

  static void asset(const net::Request& req, const net::Responder& respond) {
    std::string_view path = std::string_view(req.target).substr(0, req.target.find_first_of("?#"));
    assets::Response a = assets::serve(path);
    net::Response r;
    r.status = a.status;
    r.contentType = a.contentType;
    r.headers = a.headers;
    r.headers.emplace_back("Vary", "Accept-Encoding");
    commonHeaders(r);
    r.body = std::move(a.body);
    // A browser that takes Brotli gets the store's own bytes.
    if (a.status == 200 && acceptsBrotli(req.header("accept-encoding").value_or(""))) {
      if (auto entry = assets::lookup(path)) {
        r.body = std::string(entry->compressed);
        r.headers.emplace_back("Content-Encoding", "br");
      }
    }
    respond(std::move(r));
  }

  void handle(net::Request req, net::Responder respond) {
    const bool get = req.method == "GET", post = req.method == "POST";
    if (post && (req.path == "/bridge" || req.path == "/bridge/call")) return call(req, respond);
    if (get && (req.path == "/events" || req.path == "/bridge/events")) return events(respond);
    if (get && !isBridgePath(req.path)) return asset(req, respond);
    respond(refusal(404, "not found"));
  }
};

UiServer::UiServer(UiBackend backend, std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  impl->backend = std::move(backend);
  impl->token = protocol::toHex(protocol::randomBytes(32));
  net::ServerLimits limits;
  limits.maxBodyBytes = kMaxCallBytes;
  limits.maxStreamBacklog = kMaxStreamBacklog;
  // Every client is on this machine, so one peer address holds them all.
  limits.maxConnections = limits.maxConnectionsPerPeer = 256;
  impl->server = std::make_unique<net::HttpServer>(
      limits, [impl](const net::RequestHead& head, const asio::ip::address&) { return impl->gate(head); },
      [impl](net::Request req, net::Responder respond) { impl->handle(std::move(req), std::move(respond)); }, nullptr,
      &refusal);
  impl->port = impl->server->listen("127.0.0.1", port);
  impl->unsubscribe = impl->backend.subscribe([impl](std::string event) { impl->publish(event); });
}

UiServer::~UiServer() {
  if (impl_->unsubscribe) impl_->unsubscribe();
  impl_->server->stop();
  std::lock_guard lock(impl_->mutex);
  impl_->streams.clear();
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

    std::filesystem::path profile = platform::makePrivateDir(o.profile ? *o.profile : defaultProfile(console));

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

    UiBackend backend{[&engine](std::string call, std::function<void(std::string)> reply) {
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
