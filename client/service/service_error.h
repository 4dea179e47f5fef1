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

}  // namespace quillet::service
