// Accounts with credits and the postage tokens bought with them:
// POST /v1/account, POST /v1/tokens, and the token check that /v1/send uses.
//
// An account is stored under a digest of its secret, never the secret itself.
// Tokens are RFC 9497 POPRF evaluations under the devnet's token key with the
// account's `info` as public input: "topup" for top-up accounts (tokens that
// never expire), and "w:" or "p:" followed by the UTC issue date YYYY-MM-DD
// for welcome and plan accounts (tokens refused 30 days after that date).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/protocol/bytes.h"
#include "devnet/http.h"
#include "devnet/service.h"

namespace quillet::devnet {

inline constexpr std::size_t kMaxBlinded = 20;
inline constexpr std::int64_t kTokenLifetimeMs = 2'592'000'000;  // 30 days

void mountAccounts(HttpServer& http, Service& svc);

// The key an account secret is stored under.
protocol::Bytes accountId(protocol::ByteView secret);

// True when an account, or an order not yet ended, already uses this account
// id. Call inside a transaction.
bool accountIdInUse(Db& db, protocol::ByteView id);

// Adds credits to an account, opening it with `kind` when it does not exist.
// Call inside a transaction.
void creditAccount(Db& db, protocol::ByteView id, std::string_view kind, std::int64_t credits, std::int64_t nowMs);

// The `info` text an account of this kind gets at a time.
std::string infoFor(std::string_view kind, std::int64_t nowMs);
// Milliseconds at 00:00 UTC of the date in a dated info text (from its third
// character), or nothing when there is none to read.
std::optional<std::int64_t> infoDate(std::string_view info);

struct Token {
  std::string info;
  protocol::Bytes input;   // 32 bytes
  protocol::Bytes output;  // 64 bytes
};

// The request's `token` object; throws ApiError(400) when malformed.
Token tokenField(const Json& body);
// Throws ApiError(402) unless the token's info is current and its output is
// the devnet's own evaluation of its input. Does not touch the database.
void checkToken(const Service& svc, const Token& token);
// Records the token as spent; throws ApiError(409) when it was spent before.
// Call inside a transaction.
void spendToken(Db& db, const Token& token, std::int64_t nowMs);

}  // namespace quillet::devnet
