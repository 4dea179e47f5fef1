// The service request layer: one request to the relay, one indexer request
// with failover, and the answer rules every request follows.
//
// From an engine coroutine:
//
//   Value config = co_await relayRequest(transport, "/v1/config", std::nullopt, asio::use_awaitable);
//   Value tip = co_await indexerRequest(transport, "/v1/tip", asio::use_awaitable);
//
// Any completion token works; the signature is void(std::exception_ptr,
// Value). A request without body is a GET that asks for no cached answer; a
// request with a body (a record, possibly empty: "{}") is a POST of the body's
// compact JSON with "content-type: application/json". The answer body is read
// as JSON whatever the status:
//   - not JSON (empty, HTML, cut off): ServiceError(status, "service
//     unavailable (" + status + ")", no body), for a success status too;
//     but "unauthorized" for 401 and "forbidden" for 403: a refusal of this
//     client is not an outage;
//   - status outside 200..299: ServiceError(status, the answer's `error` text
//     or "error " + status, the parsed answer);
//   - otherwise the parsed answer.
// No time-out and no retry are added here.
//
// Threads: call on the engine thread (the Transport's executor); the
// Transport must outlive the request.
#pragma once

#include <asio.hpp>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/platform/transport.h"
#include "client/protocol/value.h"
#include "client/service/service_error.h"

namespace quillet::service {

using protocol::Value;

inline constexpr std::string_view kRelayPath = "/api/relay";
inline constexpr std::string_view kIndexPath = "/api/index";
inline constexpr std::string_view kPushPath = "/api/push/v1/register";

// One request to `url` through the transport routing, with the answer rules
// above.
asio::awaitable<Value> serviceRequest(platform::Transport& transport, std::string url, std::optional<Value> body);

// Applies the answer rules to an answer that arrived.
Value readAnswer(const platform::HttpResponse& response);

// The failover test of indexer requests: true (try the next base) for a
// failure that is not a ServiceError (unreachable, refused, "Tor isn't
// connected") or a ServiceError of status 500 or more. A ServiceError below
// 500 and a cancellation are final.
bool movesToNextIndexer(const std::exception_ptr& error);

// Tries `attempt` against each base in order: the first success is the
// result; a failure for which `movesOn` is true moves to the next base, any
// other failure is rethrown at once. When the list is exhausted the last
// failure is rethrown (a TransportError "no indexer" for an empty list).
template <class T>
asio::awaitable<T> withFailover(std::vector<std::string> bases,
                                std::function<asio::awaitable<T>(const std::string& base)> attempt,
                                std::function<bool(const std::exception_ptr&)> movesOn = movesToNextIndexer) {
  std::exception_ptr current = std::make_exception_ptr(platform::TransportError("no indexer"));
  for (const std::string& base : bases) {
    std::exception_ptr failure;
    try {
      auto op = attempt(base);
      co_return co_await std::move(op);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!movesOn(failure)) std::rethrow_exception(failure);
    current = failure;
  }
  std::rethrow_exception(current);
}

// The relay base (service URL + "/api/relay").
std::string relayBase(const platform::Transport& transport);
// The indexer list: the built-in index base first, then the user's indexers
// from "ql.indexers" (read now), in stored order.
std::vector<std::string> indexerBases(platform::Transport& transport);

asio::awaitable<Value> relayRequest(platform::Transport& transport, std::string path, std::optional<Value> body);
asio::awaitable<Value> indexerRequest(platform::Transport& transport, std::string path);

// Token forms of the two requests; completion signature
// void(std::exception_ptr, Value).
template <class Token>
auto relayRequest(platform::Transport& transport, std::string path, std::optional<Value> body, Token&& token) {
  return asio::co_spawn(transport.executor(), relayRequest(transport, std::move(path), std::move(body)),
                        std::forward<Token>(token));
}
template <class Token>
auto indexerRequest(platform::Transport& transport, std::string path, Token&& token) {
  return asio::co_spawn(transport.executor(), indexerRequest(transport, std::move(path)), std::forward<Token>(token));
}

}  // namespace quillet::service
