#include "devnet/http.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <iostream>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "client/protocol/crypto.h"

namespace quillet::devnet {

namespace {

using HandlerResponse = httplib::Server::HandlerResponse;

// httplib listens with a backlog of 5; a burst of concurrent clients on
// loopback would then see dropped SYNs and one-second retries. The server
// socket is a protected member, so a subclass can widen the queue after bind.
class ListeningServer : public httplib::Server {
 public:
  void widenBacklog() { ::listen(svr_sock_, SOMAXCONN); }
};

void reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body.dump(), "application/json");
}

void replyError(httplib::Response& res, int status, const std::string& message) {
  reply(res, status, Json{{"error", message}});
}

std::string defaultMessage(int status) {
  switch (status) {
    case 400: return "bad request";
    case 401: return "authorization required";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 413: return "request body too large";
    case 414: return "request line too long";
    case 416: return "range not satisfiable";
    default: return status >= 500 ? "internal error" : "request refused";
  }
}

}  // namespace

std::optional<std::string> Request::queryValue(const std::string& key) const {
  auto it = query.find(key);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

void logLine(const std::string& line) {
  static std::mutex m;
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  // Paths come from clients: control characters must not forge log lines.
  std::string clean = line;
  for (char& c : clean)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  std::lock_guard lock(m);
  std::cerr << stamp << ' ' << clean << '\n' << std::flush;
}

struct HttpServer::Impl {
  HttpSettings settings;
  protocol::Bytes authDigest;  // SHA-256 of the required header value
  ListeningServer server;
  std::thread thread;
  std::atomic<bool> finished{false};
  bool started = false;

  bool authorized(const httplib::Request& req) const {
    if (!settings.authorization) return true;
    // Digests of equal length make the comparison independent of where the
    // values differ and of the header's length.
    protocol::Bytes given = protocol::sha256(protocol::view(req.get_header_value("Authorization")));
    return protocol::ctEqual(given, authDigest);
  }

  static void unauthorized(httplib::Response& res) {
    res.set_header("WWW-Authenticate", "Basic realm=\"quillet-devnet\"");
    replyError(res, 401, "authorization required");
  }

  httplib::Server::Handler wrap(Handler handler, bool post) {
    return [this, handler = std::move(handler), post](const httplib::Request& req, httplib::Response& res) {
      if (!authorized(req)) return unauthorized(res);
      Request r;
      for (std::size_t i = 1; i < req.matches.size(); ++i) r.params.push_back(req.matches[i].str());
      for (const auto& [k, v] : req.params) r.query.emplace(k, v);
      try {
        if (post && !req.body.empty()) {
          r.body = Json::parse(req.body, nullptr, /*allow_exceptions=*/false);
          if (r.body.is_discarded()) throw ApiError(400, "malformed JSON");
          if (!r.body.is_object()) throw ApiError(400, "the body must be a JSON object");
        }
        reply(res, 200, handler(r));
      } catch (const ApiError& e) {
        replyError(res, e.status(), e.what());
      } catch (const Json::exception& e) {
        replyError(res, 400, std::string("malformed request: ") + e.what());
      } catch (const std::exception& e) {
        logLine("error in " + req.method + " " + req.path + ": " + e.what());
        replyError(res, 500, "internal error");
      }
    };
  }
};

HttpServer::HttpServer(HttpSettings settings) : impl_(std::make_unique<Impl>()) {
  impl_->settings = std::move(settings);
  if (impl_->settings.authorization)
    impl_->authDigest = protocol::sha256(protocol::view(*impl_->settings.authorization));
  auto& s = impl_->server;
  unsigned threads = impl_->settings.threads ? impl_->settings.threads : 1;
  s.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  s.set_payload_max_length(impl_->settings.maxBodyBytes);
  s.set_read_timeout(5, 0);
  s.set_write_timeout(5, 0);
  s.set_keep_alive_max_count(1000);
  s.set_keep_alive_timeout(2);
  s.set_tcp_nodelay(true);
  Impl* impl = impl_.get();
  // Called for every answer of status 400 or more: fills in the JSON error
  // body for the answers httplib makes itself (unknown path, body too large).
  s.set_error_handler(httplib::Server::HandlerWithResponse([impl](const httplib::Request& req,
                                                                  httplib::Response& res) {
    if (!res.body.empty()) return HandlerResponse::Unhandled;
    if (res.status == 404 && !impl->authorized(req)) {
      Impl::unauthorized(res);
      return HandlerResponse::Handled;
    }
    replyError(res, res.status, defaultMessage(res.status));
    return HandlerResponse::Handled;
  }));
  s.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr) {
    logLine("unhandled exception in " + req.method + " " + req.path);
    replyError(res, 500, "internal error");
  });
  if (impl_->settings.logRequests) {
    s.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      logLine(req.method + " " + req.path + " " + std::to_string(res.status));
    });
  }
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::get(const std::string& pattern, Handler handler) {
  impl_->server.Get(pattern, impl_->wrap(std::move(handler), false));
}

void HttpServer::post(const std::string& pattern, Handler handler) {
  impl_->server.Post(pattern, impl_->wrap(std::move(handler), true));
}

int HttpServer::start(const std::string& host, int port) {
  auto& s = impl_->server;
  int bound = -1;
  if (port == 0) {
    bound = s.bind_to_any_port(host);
  } else if (s.bind_to_port(host, port)) {
    bound = port;
  }
  if (bound <= 0) throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port));
  s.widenBacklog();
  impl_->started = true;
  impl_->thread = std::thread([impl = impl_.get()] {
    impl->server.listen_after_bind();
    impl->finished = true;
  });
  return bound;
}

void HttpServer::stop() {
  if (!impl_ || !impl_->started) return;
  // stop() only takes effect once the accept loop runs; wait for it to begin.
  while (!impl_->server.is_running() && !impl_->finished)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->started = false;
}

}  // namespace quillet::devnet
