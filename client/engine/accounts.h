// Accounts: the credit accounts of this seed (claim secrets derived from the
// seed, and the extra accounts of top-up orders), the postage tokens issued
// against them with the relay's batched proof checked, the credit count, and
// paying for one slot with a token.
//
// State: State::accounts, State::tokens and State::acctIndex, stored in the
// vault's "core" record (doc/vault.md), written with the next save after a
// change (a token about to be offered is written at once). The credit count
// shown to the user lives in the core's Status (credits, creditsLastKnown,
// creditsAt) and is not stored.
//
// Threads: the engine thread. Functions that take an InQueue run inside the
// serial queue; the others say where they run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/engine/core.h"

namespace quillet::engine {

// The two "out of credits" texts of paying for a slot (status 402).
inline constexpr const char* kOutOfCredits = "Out of message credits. Top up or get Pro.";
inline constexpr const char* kTokensRefused = "Out of message credits.";

class Accounts {
 public:
  explicit Accounts(EngineCore& core) : core_(core) {}

  // Claim secret number k: HMAC-SHA-256(SHA-256(seed || "quillet/v1/accounts"), decimal k), hex.
  SecretText claim(std::int64_t k);
  // Hands out the next claim secret and advances acctIndex.
  SecretText nextClaim(InQueue);
  // Runs op with a fresh claim secret (taken through the queue; op itself
  // runs outside it), and with the next one after a 409 whose message
  // contains "account secret": at most 21 secrets per call. Outside the queue.
  template <class T>
  Task<T> withClaim(std::function<Task<T>(SecretText claimHex)> op);
  // HMAC-SHA-256(claim, "quillet/v1/extra"), hex; empty for a claim that is not hex.
  static SecretText extraSecret(const SecretText& claimHex);
  // Adds an account of that kind unless one with its secret is held.
  void add(const SecretText& secret, AccountKind kind);
  // Adds the extra account of an order (its secret: extraSecret of the
  // order's claim) once the relay knows it, then refreshes the credits.
  Task<void> adoptExtra(InQueue, SecretText extra);
  // Walks the claim secrets of a restored seed (and their extra secrets)
  // until 20 indexes in a row are unknown to the relay.
  Task<void> recoverAccounts(InQueue);
  // Tokens held plus the credits of every account; sets status().credits
  // and the accounts' empty marks and last known figures, then emit(). An
  // account that cannot be asked counts with its last known figure, and the
  // count is then marked last known (status().creditsLastKnown, creditsAt).
  // Outside the queue.
  Task<void> refreshCredits();
  // The credit count from what the state holds, without the network: tokens
  // plus every account's last known figure, marked last known when there is
  // an account. Done at unlock, so an offline start shows the last figures.
  void lastKnownCredits();
  // Drops expired tokens, then asks the accounts for tokens until `target`
  // are held (a call may overshoot by up to 19). Never fails.
  Task<void> ensureTokens(InQueue, std::size_t target = 5);
  // Pays for one slot with a token: POST "/v1/send"; returns the txid. The
  // token leaves the stored list before it is offered. A token refused with
  // 402 or found spent (409) is dropped and the next one tried (four refusals
  // in all; spent ones do not count); any other failure puts it back at the
  // front and is rethrown. Fails with ServiceError 402 kOutOfCredits when no
  // token can be had and kTokensRefused after four refusals.
  Task<std::string> payWithToken(InQueue, std::string slotHex);
  // A token whose info is "topup" never expires; another one 30 days after
  // the date from its third character on (tokenDate). A token whose date
  // cannot be read is not expired: it is kept until the relay refuses it.
  static bool tokenExpired(const std::string& info, std::int64_t nowMs);
  // The time (ms) of a date a relay may write in a token's info: a calendar
  // day "YYYY-MM-DD" or "YYYYMMDD" (midnight UTC), an RFC 3339 / ISO 8601
  // date and time ("YYYY-MM-DDTHH:MM[:SS[.frac]]" with "T", "t" or a blank,
  // and "Z", "z", "+HH:MM", "+HHMM", "+HH" or no offset, read as UTC), or a
  // Unix time in seconds (9 to 11 digits) or milliseconds (12 to 14 digits).
  // Nothing for any other text.
  static std::optional<std::int64_t> tokenDate(std::string_view text);

 private:
  EngineCore& core_;
};

template <class T>
Task<T> Accounts::withClaim(std::function<Task<T>(SecretText claimHex)> op) {
  for (int attempt = 0;; ++attempt) {
    std::function<Task<SecretText>(InQueue)> take = [this](InQueue q) -> Task<SecretText> { co_return nextClaim(q); };
    auto taking = core_.queue().run<SecretText>(std::move(take));
    SecretText secret = co_await std::move(taking);
    try {
      auto attemptOp = op(std::move(secret));
      co_return co_await std::move(attemptOp);
    } catch (const service::ServiceError& e) {
      bool conflict = e.status == 409 && e.message.find("account secret") != std::string::npos;
      if (!conflict || attempt >= 20) throw;
    }
  }
}

}  // namespace quillet::engine
