/*
 * Routes requests from net::HttpServer to JSON handlers registered with get() and post(). The
 * constructor hashes the configured authorization value once. start() then installs a gate that
 * checks each request head against that digest before any body is read, and a handler that moves
 * each request onto a thread pool. On the pool, Impl::answer picks the first matching route,
 * parses the query and the body, and turns the handler's result or exception into a JSON response.
 * Pool threads read the route list without a lock, so every route must be added before start();
 * stop() halts the server and then joins the pool.
 */
#include "devnet/http.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <ctime>
#include <iostream>
#include <mutex>
#include <regex>

#include "client/protocol/crypto.h"
#include "net/http_server.h"

namespace quillet::devnet {

namespace {

// Every reply, success or error, is JSON and carries Cache-Control: no-store, so no cache keeps an
// answer.
net::Response jsonAnswer(int status, const Json& body) {
  net::Response r;
  r.status = status;
  r.contentType = "application/json";
  r.headers.emplace_back("Cache-Control", "no-store");
  r.body = body.dump();
  return r;
}

net::Response errorAnswer(int status, const std::string& message) {
  // Errors take the form {"error": message}. start() also hands this function to net::HttpServer
  // as its error formatter, so transport errors such as 413 take the same form.
  return jsonAnswer(status, Json{{"error", message}});
}

net::Response unauthorizedAnswer() {
  net::Response r = errorAnswer(401, "authorization required");
  // The Basic realm in WWW-Authenticate lets HTTP clients prompt for credentials on a 401.
  r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"quillet-devnet\"");
  return r;
}

// Routes are tried in the order they were registered, so when two patterns match one path, the
// earlier route wins.
struct Route {
  std::string method;
  std::regex pattern;
  Handler handler;
};

}  // namespace

std::optional<std::string> Request::queryValue(const std::string& key) const {
  auto it = query.find(key);
  // An absent key gives nullopt, which handlers can tell apart from a value that is present but
  // empty.
  if (it == query.end()) return std::nullopt;
  return it->second;
}

void logLine(const std::string& line) {
  // A function-local static is initialised once, even under threads; the lock keeps lines from
  // pool threads and the request logger from interleaving.
  static std::mutex m;
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // gmtime_r writes into the local tm instead of a shared buffer, so concurrent callers cannot
  // overwrite each other's time.
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  // Paths come from clients: control characters must not forge log lines.
  std::string clean = line;
  // Every byte below 0x20, and DEL, becomes '?': "GET /a\nforged" is logged as "GET /a?forged" on
  // one line.
  for (char& c : clean)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  std::lock_guard lock(m);
  std::cerr << stamp << ' ' << clean << '\n' << std::flush;
}

struct HttpServer::Impl {
  HttpSettings settings;
  protocol::Bytes authDigest;  // SHA-256 of the required header value
  std::vector<Route> routes;   // fixed once start() runs
  // Created in start() and joined in stop(); it runs answer() for every request.
  std::unique_ptr<asio::thread_pool> pool;
  std::unique_ptr<net::HttpServer> server;

  bool authorized(const net::RequestHead& head) const {
    if (!settings.authorization) return true;
    // Digests of equal length make the comparison independent of where the
    // values differ and of the header's length.
    std::string given(head.header("authorization").value_or(""));
    // A missing header is hashed as an empty value and goes through the same comparison as any
    // other value.
    protocol::Bytes digest = protocol::sha256(protocol::view(given));
    return protocol::ctEqual(digest, authDigest);
  }

  net::Response answer(const net::Request& req) const {
    // The first route whose method equals the request's and whose regex matches the entire path
    // (regex_match, not search) is used. A path that matches only under another method also gets
    // the 404 below.
    for (const Route& route : routes) {
      std::smatch m;
      if (route.method != req.method || !std::regex_match(req.path, m, route.pattern)) continue;
      Request r;
      // Group 0 is the whole path, so parameters start at group 1. For the pattern
      // "/api/relay/v1/names/check/(.{0,256})" and the path ".../check/mara-42", params is
      // {"mara-42"}.
      for (std::size_t i = 1; i < m.size(); ++i) r.params.push_back(m[i].str());
      for (auto& [k, v] : net::parseQuery(req.query)) r.query.emplace(k, v);
      try {
        // Only POST bodies are parsed. An empty POST body leaves the default empty object, so
        // handlers report missing fields instead of a parse error.
        if (route.method == "POST" && !req.body.empty()) {
          // With exceptions off, malformed text yields a discarded value. A valid array or number
          // parses but is refused by the object check.
          r.body = Json::parse(req.body, nullptr, /*allow_exceptions=*/false);
          if (r.body.is_discarded()) throw ApiError(400, "malformed JSON");
          if (!r.body.is_object()) throw ApiError(400, "the body must be a JSON object");
        }
        return jsonAnswer(200, route.handler(r));
      } catch (const ApiError& e) {
        return errorAnswer(e.status(), e.what());
      } catch (const Json::exception& e) {
        // A nlohmann exception raised inside a handler, such as a get<> of the wrong type, is
        // answered as the client's fault and is not logged.
        return errorAnswer(400, std::string("malformed request: ") + e.what());
      } catch (const std::exception& e) {
        // The details go only to the log; the client sees just "internal error".
        logLine("error in " + req.method + " " + req.path + ": " + e.what());
        return errorAnswer(500, "internal error");
      }
    }
    return errorAnswer(404, "not found");
  }
};

HttpServer::HttpServer(HttpSettings settings) : impl_(std::make_unique<Impl>()) {
  impl_->settings = std::move(settings);
  // The digest is computed once here, so authorized() only hashes the incoming header.
  if (impl_->settings.authorization)
    impl_->authDigest = protocol::sha256(protocol::view(*impl_->settings.authorization));
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::get(const std::string& pattern, Handler handler) {
  impl_->routes.push_back({"GET", std::regex(pattern), std::move(handler)});
}

void HttpServer::post(const std::string& pattern, Handler handler) {
  impl_->routes.push_back({"POST", std::regex(pattern), std::move(handler)});
}

int HttpServer::start(const std::string& host, int port) {
  // start() may run once per object: a second call finds server already set.
  if (impl_->server) throw std::logic_error("the devnet's HTTP server already runs");
  // The range check comes before the uint16 cast at the end, so 70000 is refused instead of
  // wrapping to 4464.
  if (port < 0 || port > 65535) throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port));
  // The lambdas hold a raw Impl pointer. This works because the destructor calls stop(), which
  // stops the server and joins the pool before impl_ is freed.
  Impl* impl = impl_.get();
  net::ServerLimits limits;
  limits.maxBodyBytes = impl->settings.maxBodyBytes;
  limits.headTimeout = impl->settings.headTimeout;
  limits.bodyTimeout = impl->settings.bodyTimeout;
  // Many clients on one machine (tests, load runs) share the loopback address.
  limits.maxConnections = 768;
  // Allowing 512 per peer out of 768 in total leaves 256 connections for other addresses even when
  // loopback is saturated.
  limits.maxConnectionsPerPeer = 512;
  // A thread count of 0 becomes one thread, so requests are still answered.
  impl->pool = std::make_unique<asio::thread_pool>(impl->settings.threads ? impl->settings.threads : 1);
  // The gate sees only the head, so an unauthorized request gets its 401 before any body byte is
  // read; nullopt lets the request go on.
  auto gate = [impl](const net::RequestHead& head, const asio::ip::address&) -> std::optional<net::Response> {
    if (!impl->authorized(head)) return unauthorizedAnswer();
    return std::nullopt;
  };
  auto handler = [impl](net::Request req, net::Responder respond) {
    // The request and its responder are moved into a pool task, and the responder runs on the pool
    // thread, so slow handlers occupy pool threads rather than the server's I/O.
    asio::post(*impl->pool, [impl, req = std::move(req), respond = std::move(respond)] { respond(impl->answer(req)); });
  };
  net::HttpServer::Logger logger;
  if (impl->settings.logRequests)
    logger = [](const net::RequestHead& head, int status) {
      logLine(head.method + " " + head.path + " " + std::to_string(status));
    };
  impl->server = std::make_unique<net::HttpServer>(limits, gate, handler, logger, &errorAnswer);
  return impl->server->listen(host, static_cast<std::uint16_t>(port));
}

void HttpServer::stop() {
  // Returns at once when start() never ran, which the destructor relies on.
  if (!impl_ || !impl_->server) return;
  impl_->server->stop();
  // Called only after the server has stopped accepting; join waits for queued answers to finish.
  impl_->pool->join();
}

}  // namespace quillet::devnet
