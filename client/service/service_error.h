// The errors of the service request layer.
//
// ServiceError: the service answered, but not with success JSON. `status` is
// the HTTP status, `message` the text shown to the user (the answer's `error`
// text as the service wrote it, "error " + status, or "service unavailable ("
// + status + ")" for an answer that is not JSON), `body` the parsed answer
// (none when it was not JSON), so callers can read structured data from a
// failure.
//
// AnswerError: a success answer that lacks or mistypes a field a typed
// request helper needs (api.h). Every other failure (no connection, "Tor
// isn't connected", a refused address) is a platform::TransportError, and a
// cancelled request is asio::system_error(operation_aborted).
//
// failureText turns any of them into one line for the user that tells a
// service that refused this client (401, 403: with what it said) from one
// that cannot be reached.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "client/protocol/value.h"

namespace quillet::service {

class ServiceError : public std::runtime_error {
 public:
  ServiceError(int status, std::string message, std::optional<protocol::Value> body)
      : std::runtime_error(message), status(status), message(std::move(message)), body(std::move(body)) {}

  int status;
  std::string message;
  std::optional<protocol::Value> body;
};

// The message of every AnswerError.
inline constexpr const char* kUnexpectedAnswer = "unexpected answer from the service";

class AnswerError : public std::runtime_error {
 public:
  AnswerError() : std::runtime_error(kUnexpectedAnswer) {}
};

// The start of failureText for a failure that is no answer of the service.
inline constexpr const char* kUnreachable = "the service cannot be reached";
// The start of failureText for a 401 or 403 answer.
inline constexpr const char* kRefused = "the service refused this client";

// A failure of a service request in words for the user:
//   - ServiceError 401 or 403: kRefused + ": " + its message + " (" + status + ")",
//     e.g. "the service refused this client: authorization required (401)";
//   - any other ServiceError, and AnswerError: its message unchanged (what the
//     service said);
//   - anything else (no connection, Tor not connected, a cancelled request):
//     kUnreachable + " (" + what() + ")".
inline std::string failureText(const std::exception& e) {
  if (const auto* s = dynamic_cast<const ServiceError*>(&e)) {
    if (s->status == 401 || s->status == 403)
      return std::string(kRefused) + ": " + s->message + " (" + std::to_string(s->status) + ")";
    return s->message;
  }
  if (dynamic_cast<const AnswerError*>(&e)) return e.what();
  std::string what = e.what();
  return what.empty() ? std::string(kUnreachable) : std::string(kUnreachable) + " (" + what + ")";
}

}  // namespace quillet::service
