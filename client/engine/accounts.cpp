// Credit accounts and postage tokens: claim secrets derived from the seed,
// the account list, token issuance with the relay's batched proof checked,
// the credit count, and paying for one slot with a token.
#include "client/engine/accounts.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "client/engine/account_setup.h"
#include "client/engine/engine.h"
#include "client/platform/private_dir.h"
#include "client/protocol/crypto.h"
#include "client/protocol/poprf.h"

namespace quillet::engine {

namespace {
// Spent tokens tried for one slot before giving up (a lost save can leave at
// most the tokens of one refill behind).
constexpr int kSpentTokensPerSlot = 64;

using service::ServiceError;
namespace api = service::api;

constexpr std::int64_t kTokenLifetimeMs = 2'592'000'000;  // 30 days
constexpr std::size_t kTokensPerRequest = 20;
constexpr int kRecoverMaxIndexes = 200;
constexpr int kRecoverEmptyRun = 20;

Account* findAccount(State& s, const SecretText& secret) {
  for (auto& a : s.accounts)
    if (a.secret == secret) return &a;
  return nullptr;
}

// Rank of an account kind for issuance: unknown kinds first, then plan,
// welcome and top-up accounts.
int kindRank(AccountKind kind) {
  switch (kind) {
    case AccountKind::Plus: return 1;
    case AccountKind::Welcome: return 2;
    case AccountKind::Topup: return 3;
    case AccountKind::Other: break;
  }
  return 0;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// A run of `len` decimal digits at `at`, or nothing.
std::optional<std::int64_t> digitsAt(std::string_view t, std::size_t at, std::size_t len) {
  if (at + len > t.size()) return std::nullopt;
  std::int64_t v = 0;
  for (std::size_t i = at; i < at + len; ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    v = v * 10 + (t[i] - '0');
  }
  return v;
}

// Midnight UTC of a calendar day in ms, or nothing for a day that does not exist.
std::optional<std::int64_t> dayMs(std::int64_t y, std::int64_t m, std::int64_t d) {
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1970 || y > 9999 || m < 1 || m > 12 || d < 1 || d > kDays[m - 1]) return std::nullopt;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (m == 2 && d == 29 && !leap) return std::nullopt;
  return daysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) * 86'400'000;
}

// "HH:MM[:SS[.frac]]" then "Z", "z", "+HH:MM", "+HHMM", "+HH" (or "-") or
// nothing, from `at` to the end of t: the ms after midnight in UTC.
std::optional<std::int64_t> timeOfDayMs(std::string_view t, std::size_t at) {
  auto h = digitsAt(t, at, 2), mi = digitsAt(t, at + 3, 2);
  if (!h || !mi || t[at + 2] != ':' || *h > 23 || *mi > 59) return std::nullopt;
  std::int64_t ms = (*h * 60 + *mi) * 60'000;
  std::size_t i = at + 5;
  if (i < t.size() && t[i] == ':') {
    auto sec = digitsAt(t, i + 1, 2);
    if (!sec || *sec > 60) return std::nullopt;  // 60: a leap second
    ms += *sec * 1000;
    i += 3;
    if (i < t.size() && (t[i] == '.' || t[i] == ',')) {
      std::size_t j = i + 1;
      while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j;
      if (j == i + 1) return std::nullopt;
      i = j;  // fractions of a second do not matter for a 30-day lifetime
    }
  }
  if (i == t.size()) return ms;
  if ((t[i] == 'Z' || t[i] == 'z') && i + 1 == t.size()) return ms;
  if (t[i] != '+' && t[i] != '-') return std::nullopt;
  int sign = t[i] == '+' ? 1 : -1;
  auto oh = digitsAt(t, i + 1, 2);
  if (!oh || *oh > 23) return std::nullopt;
  std::int64_t om = 0;
  std::size_t rest = i + 3;
  if (rest < t.size()) {
    if (t[rest] == ':') ++rest;
    auto m = digitsAt(t, rest, 2);
    if (!m || *m > 59 || rest + 2 != t.size()) return std::nullopt;
    om = *m;
  }
  // Local time = UTC + offset, so UTC = local - offset.
  return ms - sign * (*oh * 60 + om) * 60'000;
}

// A credit count from the service: a negative or absurd one is not believed.
std::int64_t believed(std::int64_t credits) {
  return std::clamp<std::int64_t>(credits, 0, std::numeric_limits<std::int32_t>::max());
}

std::optional<Bytes> secretBytes(const SecretText& hex) {
  Bytes out;
  if (hex.size() != 64 || !protocol::parseHex(hex.view(), out)) return std::nullopt;
  return out;
}

}  // namespace

SecretText Accounts::claim(std::int64_t k) {
  Bytes key = protocol::sha256(protocol::concatBytes({core_.state().seed, protocol::view("quillet/v1/accounts")}));
  return protocol::toHexSecret(protocol::hmacSha256(key, protocol::view(std::to_string(k))));
}

SecretText Accounts::nextClaim(InQueue) {
  State& s = core_.state();
  SecretText secret = claim(s.acctIndex);
  ++s.acctIndex;
  core_.vault().save();
  return secret;
}

SecretText Accounts::extraSecret(const SecretText& claimHex) {
  auto key = secretBytes(claimHex);
  if (!key) return {};
  return protocol::toHexSecret(protocol::hmacSha256(*key, protocol::view("quillet/v1/extra")));
}

std::optional<std::int64_t> Accounts::tokenDate(std::string_view t) {
  bool allDigits = !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (allDigits) {
    if (t.size() == 8) return dayMs(*digitsAt(t, 0, 4), *digitsAt(t, 4, 2), *digitsAt(t, 6, 2));
    if (t.size() >= 9 && t.size() <= 11) return *digitsAt(t, 0, t.size()) * 1000;
    if (t.size() >= 12 && t.size() <= 14) return *digitsAt(t, 0, t.size());
    return std::nullopt;
  }
  if (t.size() < 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  auto y = digitsAt(t, 0, 4), m = digitsAt(t, 5, 2), d = digitsAt(t, 8, 2);
  if (!y || !m || !d) return std::nullopt;
  auto day = dayMs(*y, *m, *d);
  if (!day || t.size() == 10) return day;
  if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return std::nullopt;
  auto time = timeOfDayMs(t, 11);
  if (!time) return std::nullopt;
  return *day + *time;
}

bool Accounts::tokenExpired(const std::string& info, std::int64_t nowMs) {
  if (info == "topup" || info.size() < 3) return false;
  auto date = tokenDate(std::string_view(info).substr(2));
  // Unreadable: kept; the relay refuses it when it has expired (payWithToken
  // then drops it), which costs one try instead of every token at once.
  return date && nowMs - *date > kTokenLifetimeMs;
}

void Accounts::add(const SecretText& secret, AccountKind kind) {
  State& s = core_.state();
  if (!findAccount(s, secret)) s.accounts.push_back(Account{secret, kind, std::nullopt, std::nullopt, std::nullopt});
}

Task<void> Accounts::adoptExtra(InQueue, SecretText extra) {
  Lease lease = core_.lease();
  auto secret = secretBytes(extra);
  if (!secret || findAccount(core_.state(), extra)) co_return;
  try {
    auto op = core_.request(api::account(*secret));
    co_await std::move(op);
  } catch (const std::exception&) {
    co_return;  // the next order check tries again
  }
  if (!lease || findAccount(core_.state(), extra)) co_return;
  core_.state().accounts.push_back(
      Account{std::move(extra), AccountKind::Topup, std::nullopt, std::nullopt, std::nullopt});
  core_.emit();
  // Right after the current step; refreshCredits runs outside the queue.
  asio::co_spawn(core_.io(), refreshCredits(), asio::detached);
}

Task<void> Accounts::recoverAccounts(InQueue) {
  Lease lease = core_.lease();
  int emptyRun = 0;
  for (int k = 0; k < kRecoverMaxIndexes && emptyRun < kRecoverEmptyRun; ++k) {
    if (!lease) co_return;
    SecretText c = claim(k);
    bool found = false;
    for (const SecretText& secret : {c, extraSecret(c)}) {
      std::optional<api::Account> answer;
      try {
        auto op = core_.request(api::account(*secretBytes(secret)));
        answer = co_await std::move(op);
      } catch (const std::exception&) {
        continue;  // not found, or unreachable: counts as absent
      }
      if (!lease) co_return;
      found = true;
      if (!findAccount(core_.state(), secret))
        core_.state().accounts.push_back(
            Account{secret, AccountKind::fromText(answer->kind), std::nullopt, believed(answer->credits), core_.now()});
    }
    if (found) {
      core_.state().acctIndex = std::max<std::int64_t>(core_.state().acctIndex, k + 1);
      emptyRun = 0;
    } else {
      ++emptyRun;
    }
  }
  if (lease.valid()) core_.vault().save();
}

void Accounts::lastKnownCredits() {
  State* s = core_.st();
  if (!s) return;
  std::int64_t total = static_cast<std::int64_t>(s->tokens.size());
  std::optional<std::int64_t> oldest;
  for (const auto& a : s->accounts) {
    total += a.credits.value_or(0);
    std::int64_t at = a.credits ? a.creditsAt.value_or(0) : 0;
    oldest = oldest ? std::min(*oldest, at) : at;
  }
  core_.status().credits = total;
  core_.status().creditsLastKnown = oldest.has_value();
  core_.status().creditsAt = oldest.value_or(core_.now());
}

Task<void> Accounts::refreshCredits() {
  Lease lease = core_.lease();
  std::vector<SecretText> secrets;
  for (const auto& a : core_.state().accounts) secrets.push_back(a.secret);
  std::int64_t total = static_cast<std::int64_t>(core_.state().tokens.size());
  std::optional<std::int64_t> oldest;  // of the last known figures counted
  for (const SecretText& secret : secrets) {
    auto bytes = secretBytes(secret);
    if (!bytes) continue;  // damaged: no account can have it
    std::optional<api::Account> answer;
    bool unknown = false;  // the relay knows no such account: it counts nothing
    try {
      auto op = core_.request(api::account(*bytes));
      answer = co_await std::move(op);
    } catch (const ServiceError& e) {
      unknown = e.status == 404;
    } catch (const std::exception&) {
    }
    if (!lease) co_return;
    if (unknown) continue;
    Account* a = findAccount(core_.state(), secret);
    if (!answer) {
      // No answer: the last figure stands in, marked as such.
      std::int64_t figure = a ? a->credits.value_or(0) : 0;
      std::int64_t at = a && a->credits ? a->creditsAt.value_or(0) : 0;
      total += figure;
      oldest = oldest ? std::min(*oldest, at) : at;
      continue;
    }
    std::int64_t credits = believed(answer->credits);
    total += credits;
    if (a) {
      a->empty = credits == 0;
      a->credits = credits;
      a->creditsAt = core_.now();
    }
  }
  core_.status().credits = total;
  core_.status().creditsLastKnown = oldest.has_value();
  core_.status().creditsAt = oldest.value_or(core_.now());
  core_.emit();
}

Task<void> Accounts::ensureTokens(InQueue, std::size_t target) {
  Lease lease = core_.lease();
  State& s = core_.state();
  std::int64_t t = core_.now();
  std::size_t dropped = std::erase_if(s.tokens, [&](const Token& tok) { return tokenExpired(tok.info, t); });
  bool enough = s.tokens.size() >= target;
  if (!enough) {
    // Started offline or before Tor was ready: fetch the configuration now.
    auto loading = core_.ensureConfig();
    co_await std::move(loading);
    if (!lease) co_return;
  }
  if (enough || !core_.config()) {
    if (dropped) core_.emit();
    co_return;
  }
  Bytes serverKey = core_.config()->tokenPublicKey;

  std::vector<Account> order = core_.state().accounts;
  std::stable_sort(order.begin(), order.end(),
                   [](const Account& a, const Account& b) { return kindRank(a.kind) < kindRank(b.kind); });

  for (const Account& acct : order) {
    if (!lease || core_.state().tokens.size() >= target) break;
    if (acct.empty.value_or(false) && acct.kind != AccountKind::Plus) continue;
    auto secret = secretBytes(acct.secret);
    if (!secret) continue;

    std::optional<bool> markEmpty;
    std::optional<std::int64_t> figure;  // the account's credits after the step
    std::vector<Token> fresh;
    bool nowEmpty = false;
    try {
      auto accountOp = core_.request(api::account(*secret));
      api::Account info = co_await std::move(accountOp);
      if (!lease) co_return;

      std::vector<Bytes> inputs, blinds, blinded;
      for (std::size_t i = 0; i < kTokensPerRequest; ++i) {
        Bytes input = protocol::randomBytes(32, core_.rng());
        auto b = protocol::poprf::blind(input, protocol::view(info.info), serverKey, core_.rng());
        if (!b) throw std::runtime_error("cannot blind under the relay key");
        inputs.push_back(std::move(input));
        blinds.push_back(std::move(b->blind));
        blinded.push_back(std::move(b->blindedElement));
      }
      auto tokensOp = core_.request(api::tokens(*secret, blinded));
      api::Tokens answer = co_await std::move(tokensOp);
      if (!lease) co_return;
      std::size_t k = answer.evaluated.size();
      if (k == 0) throw std::runtime_error("no evaluated elements");
      inputs.resize(k);
      blinds.resize(k);
      blinded.resize(k);
      // The proof is checked against the info the relay evaluated under,
      // which may differ from the account's answer when a date rolled over
      // between the two requests; the blinding does not depend on it.
      auto tweak = protocol::poprf::blindWithScalar(inputs[0], protocol::view(answer.info), serverKey, blinds[0]);
      if (!tweak) throw std::runtime_error("unusable info");
      auto outputs = protocol::poprf::finalizeBatch(inputs, blinds, answer.evaluated, blinded, answer.proof,
                                                    protocol::view(answer.info), tweak->tweakedKey);
      if (!outputs) throw std::runtime_error("the relay's proof does not verify");
      for (std::size_t i = 0; i < k; ++i)
        fresh.push_back(Token{answer.info, protocol::toHexSecret(inputs[i]), protocol::toHexSecret((*outputs)[i])});
      nowEmpty = answer.remaining <= 0;
      markEmpty = nowEmpty;
      figure = believed(answer.remaining);
    } catch (const ServiceError& e) {
      if (e.status == 402 || e.status == 404) markEmpty = true;
      if (e.status == 402) figure = 0;
    } catch (const std::exception&) {
      // unreachable relay, unusable answer: the account stays as it was
    }
    if (!lease) co_return;
    State& live = core_.state();
    for (auto& tok : fresh) live.tokens.push_back(std::move(tok));
    if (Account* a = findAccount(live, acct.secret)) {
      if (markEmpty) a->empty = *markEmpty;
      if (figure) {
        // Credits turned into tokens stay in the last known count.
        a->credits = *figure;
        a->creditsAt = core_.now();
      }
    }
  }
  if (lease.valid()) core_.emit();
}

Task<std::string> Accounts::payWithToken(InQueue in, std::string slotHex) {
  Lease lease = core_.lease();
  Bytes slot;
  if (!protocol::parseHex(slotHex, slot)) throw EngineError("not a slot");
  // Refused tokens (402) count against the four attempts; spent ones (409)
  // do not, since only a lost save can leave a spent token in the list, and
  // that says nothing about the credits left. Both kinds are bounded.
  int refused = 0, spent = 0;
  while (refused < 4 && spent < kSpentTokensPerSlot) {
    auto ensure = ensureTokens(in, 1);
    co_await std::move(ensure);
    lease.check();
    State& s = core_.state();
    if (s.tokens.empty()) throw ServiceError(402, kOutOfCredits, std::nullopt);
    Token token = s.tokens.front();
    s.tokens.erase(s.tokens.begin());
    api::SendToken st{token.info, {}, {}};
    bool wellFormed =
        protocol::parseHex(token.input.view(), st.input) && protocol::parseHex(token.output.view(), st.output);
    if (!wellFormed) continue;  // a damaged token cannot be spent

    std::exception_ptr failure;
    try {
      // The token leaves the list on disk before it is offered: after a crash
      // that follows the relay's acceptance it is never offered again.
      auto save = core_.vault().flush();
      co_await std::move(save);
      lease.check();
      auto op = core_.request(api::send(slot, st));
      api::Sent sent = co_await std::move(op);
      if (lease.valid()) core_.emit();
      co_return sent.txid;
    } catch (const ServiceError& e) {
      if (e.status == 402)
        ++refused;
      else if (e.status == 409)
        ++spent;
      else
        failure = std::current_exception();
    } catch (...) {
      failure = std::current_exception();
    }
    lease.check();
    if (failure) {
      // Not refused: the token was not spent, so it is kept for the next try.
      core_.state().tokens.insert(core_.state().tokens.begin(), std::move(token));
      core_.emit();
      std::rethrow_exception(failure);
    }
    core_.emit();  // refused or spent: the token is gone
  }
  throw ServiceError(402, kTokensRefused, std::nullopt);
}

EngineOptions optionsForProfile(const std::filesystem::path& profileDir, const std::string& serviceUrl) {
  EngineOptions eo;
  eo.profileDir = platform::makePrivateDir(profileDir);
  eo.endpoints = platform::endpointsForService(serviceUrl);
  return eo;
}

Task<void> ensureProfileFree(ClientEngine& engine, const SecretText& phrase) {
  if (State* st = engine.st()) {
    if (st->mnemonic != phrase || st->name) throw ProfileHoldsAccount();
    co_return;
  }
  auto checking = engine.vault().exists();
  if (co_await std::move(checking)) throw ProfileHoldsAccount();
}

}  // namespace quillet::engine
