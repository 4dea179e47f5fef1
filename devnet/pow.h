// Anti-spam puzzles: GET /v1/pow (free names) and GET /v1/pow/cover (cover
// slots) hand out single-use challenges that expire; the guarded request sends
// back the challenge and a nonce such that SHA-256(challenge bytes || nonce
// text) begins with the puzzle's number of zero bits.
#pragma once

#include <string_view>

#include "client/protocol/bytes.h"
#include "devnet/http.h"
#include "devnet/service.h"

namespace quillet::devnet {

enum class PuzzleKind { Name, Cover };

// At most this many unexpired puzzles of one kind; more requests get 429.
inline constexpr long kMaxOpenPuzzles = 100'000;

void mountPow(HttpServer& http, Service& svc);

// True when SHA-256(challenge || nonce) begins with `bits` zero bits.
bool solves(protocol::ByteView challenge, std::string_view nonce, unsigned bits);

// Checks the request's `pow` object against a puzzle of this kind and uses the
// puzzle up. Call inside a transaction, so a refusal later in the same request
// leaves the puzzle usable. Throws ApiError(400) for a missing, malformed,
// unknown, expired, used or unsolved puzzle.
void consumePuzzle(Service& svc, const Json& body, PuzzleKind kind);

}  // namespace quillet::devnet
