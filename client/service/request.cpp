/*
 * Sends GET or POST requests through the transport routing and turns each answer into a Value or a
 * ServiceError. Relay requests go to one base; indexer requests try the built-in index base and
 * then the user's indexers through withFailover, where movesToNextIndexer decides whether a
 * failure moves on or is final.
 */
#include "client/service/request.h"

#include "client/service/indexers.h"

namespace quillet::service {

Value readAnswer(const platform::HttpResponse& response) {
  const int status = response.status;
  // Parsed before the status is looked at, so an error answer keeps its JSON body and error text.
  std::optional<Value> parsed = protocol::parseJson(response.body);
  if (!parsed) {
    // A refusal of this client (a proxy's page, say) is no outage: say so.
    if (status == 401) throw ServiceError(status, "unauthorized", std::nullopt);
    if (status == 403) throw ServiceError(status, "forbidden", std::nullopt);
    throw ServiceError(status, "service unavailable (" + std::to_string(status) + ")", std::nullopt);
  }
  if (status < 200 || status > 299) {
    auto error = parsed->getText("error");
    // A missing or empty error text falls back to the status: status 404 with {"error":""} gives
    // "error 404".
    std::string message = error && !error->empty() ? std::string(*error) : "error " + std::to_string(status);
    throw ServiceError(status, std::move(message), std::move(parsed));
  }
  return std::move(*parsed);
}

asio::awaitable<Value> serviceRequest(platform::Transport& transport, std::string url, std::optional<Value> body) {
  platform::HttpRequest request;
  request.url = std::move(url);
  if (body) {
    request.method = "POST";
    request.headers.emplace_back("content-type", "application/json");
    request.body = protocol::toJson(*body);
  } else {
    request.method = "GET";
    request.noStore = true;
  }
  auto op = transport.route(std::move(request), asio::use_awaitable);
  platform::HttpResponse response = co_await std::move(op);
  co_return readAnswer(response);
}

// Rethrowing is how the type of the failure is tested: a ServiceError moves on only from status
// 500, an aborted operation is final, and every other exception, a TransportError included, moves
// on.
bool movesToNextIndexer(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ServiceError& e) {
    return e.status >= 500;
  } catch (const asio::system_error& e) {
    return e.code() != asio::error::operation_aborted;
  } catch (...) {
    return true;
  }
}

std::string relayBase(const platform::Transport& transport) { return transport.endpoints().serviceUrlOf(kRelayPath); }

std::vector<std::string> indexerBases(platform::Transport& transport) {
  std::vector<std::string> bases{transport.endpoints().serviceUrlOf(kIndexPath)};
  for (std::string& b : readUserIndexers(transport.settings())) bases.push_back(std::move(b));
  return bases;
}

// Coroutines here build every argument of an awaited call as a named local
// first: GCC 12 may destroy temporaries of a co_await expression twice.

asio::awaitable<Value> relayRequest(platform::Transport& transport, std::string path, std::optional<Value> body) {
  std::string url = relayBase(transport) + path;
  auto op = serviceRequest(transport, std::move(url), std::move(body));
  co_return co_await std::move(op);
}

asio::awaitable<Value> indexerRequest(platform::Transport& transport, std::string path) {
  std::vector<std::string> bases = indexerBases(transport);
  // path is copied into the lambda and transport is held by reference; each attempt asks for base
  // + path, for example the index base followed by "/v1/tip".
  std::function<asio::awaitable<Value>(const std::string&)> attempt = [&transport, path](const std::string& base) {
    return serviceRequest(transport, base + path, std::nullopt);
  };
  auto op = withFailover<Value>(std::move(bases), std::move(attempt));
  co_return co_await std::move(op);
}

}  // namespace quillet::service
