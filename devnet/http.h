// The devnet's HTTP layer over net::HttpServer: JSON in, JSON out.
//
// A handler receives the parsed request and returns the JSON answer (200), or
// throws ApiError for a refusal; any other exception becomes a 500. The layer
// also answers, always as {"error": "..."}: 401 when an authorization value is
// configured and the request's Authorization header differs (compared in
// constant time, before any of the body is read), 413 for bodies over the
// limit however they are framed, 400 for a body that is not a JSON object or
// a malformed request, 404 for unknown paths. Handlers run on a bounded
// thread pool; slow or idle connections hold no thread (net/http_server.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillet::devnet {

using Json = nlohmann::json;

// A refusal answered as {"error": message} with this HTTP status.
class ApiError : public std::runtime_error {
 public:
  ApiError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

struct Request {
  std::vector<std::string> params;                // the pattern's capture groups, decoded
  std::multimap<std::string, std::string> query;  // decoded query parameters
  Json body = Json::object();                     // the JSON object of a POST

  // First value of a query parameter.
  std::optional<std::string> queryValue(const std::string& key) const;
};

using Handler = std::function<Json(const Request&)>;

struct HttpSettings {
  unsigned threads = 16;
  std::size_t maxBodyBytes = 64 * 1024;
  // The exact Authorization header value required of every request; none = open.
  std::optional<std::string> authorization;
  bool logRequests = false;
  // How long a request head (and the wait for the next request on a kept
  // connection) and a body may take before the connection is closed.
  std::chrono::milliseconds headTimeout{10'000};
  std::chrono::milliseconds bodyTimeout{30'000};
};

class HttpServer {
 public:
  explicit HttpServer(HttpSettings settings);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Patterns are ECMAScript regular expressions matched against the whole
  // decoded path. Register every route before start().
  void get(const std::string& pattern, Handler handler);
  void post(const std::string& pattern, Handler handler);

  // Binds host:port (port 0 picks a free one), serves on a background thread,
  // and returns the bound port. Throws std::runtime_error when it cannot bind.
  int start(const std::string& host, int port);
  // Stops accepting, finishes requests in flight, and joins the threads.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One line on stderr with a UTC timestamp; safe from any thread.
void logLine(const std::string& line);

}  // namespace quillet::devnet
