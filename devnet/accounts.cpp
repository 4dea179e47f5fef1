/*
 * Serves the devnet's account and token endpoints and the token rules a send checks. Accounts are
 * looked up by the digest of their secret. The tokens endpoint reserves credits, then returns
 * batch POPRF evaluations of the blinded elements under the info text that infoFor writes.
 * checkToken reads that text's date back through infoDate, re-evaluates the token, and leaves
 * recording to spendToken; helpers marked for transactions leave opening one to the caller.
 */
#include "devnet/accounts.h"

#include <chrono>
#include <cstdio>

#include "client/protocol/crypto.h"
#include "client/protocol/poprf.h"
#include "devnet/fields.h"

namespace quillet::devnet {

namespace {

constexpr std::int64_t kDayMs = 86'400'000;

// Division that rounds toward minus infinity, so times before 1970 land on the previous day. For
// example, floorDiv(-1, 86400000) is 0 - 1 = -1, where plain / would give 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

struct AccountRow {
  std::string kind;
  std::int64_t credits = 0;
};

std::optional<AccountRow> findAccount(Db& db, protocol::ByteView id) {
  Stmt s = db.prepare("SELECT kind, credits FROM accounts WHERE id = ?1");
  s.bind(1, id);
  if (!s.step()) return std::nullopt;
  return AccountRow{s.text(0), s.integer(1)};
}

// A missing account is 404. For a found one, the answer also carries the info text its tokens
// would get now.
Json account(Service& svc, const Request& r) {
  protocol::Bytes id = accountId(hexField(r.body, "account", 32));
  auto row = svc.db().transaction([&] { return findAccount(svc.db(), id); });
  if (!row) throw ApiError(404, "no such account");
  return {{"kind", row->kind}, {"credits", row->credits}, {"info", infoFor(row->kind, svc.now())}};
}

Json tokens(Service& svc, const Request& r) {
  protocol::Bytes id = accountId(hexField(r.body, "account", 32));
  auto it = r.body.find("blinded");
  // The list must hold 1 to kMaxBlinded entries, each a string of exactly 64 hex characters,
  // before any credits are touched.
  if (it == r.body.end() || !it->is_array() || it->empty() || it->size() > kMaxBlinded)
    throw ApiError(400, "field 'blinded' must be an array of 1 to " + std::to_string(kMaxBlinded) + " elements");
  std::vector<protocol::Bytes> blinded;
  for (const Json& e : *it) {
    protocol::Bytes b;
    if (!e.is_string() || e.get_ref<const std::string&>().size() != 64 ||
        !protocol::parseHex(e.get_ref<const std::string&>(), b))
      throw ApiError(400, "every blinded element must be 32 bytes of hex");
    blinded.push_back(std::move(b));
  }

  // Reserve the credits first, evaluate outside the database lock, and give
  // the credits back if the elements turn out not to be group elements.
  std::int64_t now = svc.now();
  struct Reserved {
    std::size_t count;
    std::int64_t remaining;
    std::string info;
  };
  Reserved res = svc.db().transaction([&] {
    auto row = findAccount(svc.db(), id);
    if (!row) throw ApiError(404, "no such account");
    if (row->credits <= 0) throw ApiError(402, "no credits left on this account");
    // Issues no more tokens than credits remain. With 3 credits and 5 blinded elements, k is 3,
    // remaining is 0, and the last two elements are dropped at the resize below.
    std::size_t k = static_cast<std::size_t>(std::min<std::int64_t>(row->credits, blinded.size()));
    svc.db().prepare("UPDATE accounts SET credits = credits - ?2 WHERE id = ?1").bind(1, id).bind(2, k).run();
    return Reserved{k, row->credits - static_cast<std::int64_t>(k), infoFor(row->kind, now)};
  });
  blinded.resize(res.count);
  auto evaluation =
      protocol::poprf::blindEvaluateBatch(svc.tokenSecretKey(), blinded, protocol::view(res.info), svc.rng());
  if (!evaluation) {
    // The refund runs in its own transaction because the reservation already committed. Every
    // reserved credit goes back.
    svc.db().transaction([&] {
      svc.db().prepare("UPDATE accounts SET credits = credits + ?2 WHERE id = ?1").bind(1, id).bind(2, res.count).run();
    });
    throw ApiError(400, "a blinded element is not a valid group element");
  }
  Json evaluated = Json::array();
  for (const auto& e : evaluation->evaluatedElements) evaluated.push_back(protocol::toHex(e));
  return {{"evaluated", std::move(evaluated)},
          {"proof", protocol::toHex(evaluation->proof)},
          {"info", res.info},
          {"remaining", res.remaining}};
}

}  // namespace

protocol::Bytes accountId(protocol::ByteView secret) {
  return protocol::digest(protocol::concatBytes({protocol::view("quillet-devnet/account"), secret}));
}

bool accountIdInUse(Db& db, protocol::ByteView id) {
  {
    Stmt s = db.prepare("SELECT 1 FROM accounts WHERE id = ?1");
    s.bind(1, id);
    if (s.step()) return true;
  }
  // The first statement was reset when its block ended. Besides existing accounts, an order still
  // pending or paid keeps its claim id in use.
  Stmt s = db.prepare("SELECT 1 FROM orders WHERE claim = ?1 AND status IN ('pending', 'paid')");
  s.bind(1, id);
  return s.step();
}

void creditAccount(Db& db, protocol::ByteView id, std::string_view kind, std::int64_t credits, std::int64_t nowMs) {
  // An existing id only gains credits; its kind and created time keep their first values.
  db.prepare(
        "INSERT INTO accounts(id, kind, credits, created) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT(id) DO UPDATE SET credits = credits + excluded.credits")
      .bind(1, id)
      .bind(2, kind)
      .bind(3, credits)
      .bind(4, nowMs)
      .run();
}

std::string infoFor(std::string_view kind, std::int64_t nowMs) {
  // topup info has no date, so its tokens carry no expiry. Any other kind but plus gets w:, e.g.
  // nowMs 86400000 is day 1, giving w:1970-01-02.
  if (kind == "topup") return "topup";
  using namespace std::chrono;
  year_month_day ymd{sys_days{days{floorDiv(nowMs, kDayMs)}}};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return std::string(kind == "plus" ? "p:" : "w:") + buf;
}

std::optional<std::int64_t> infoDate(std::string_view info) {
  // Accepts only infoFor's 12-character x:YYYY-MM-DD layout without checking the first two
  // characters. ymd.ok() below turns away dates such as month 13 or February 30.
  if (info.size() != 12 || info[6] != '-' || info[9] != '-') return std::nullopt;
  auto digits = [&](std::size_t from, std::size_t n) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = from; i < from + n; ++i) {
      if (info[i] < '0' || info[i] > '9') return std::nullopt;
      v = v * 10 + (info[i] - '0');
    }
    return v;
  };
  auto y = digits(2, 4), m = digits(7, 2), d = digits(10, 2);
  if (!y || !m || !d) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{year{*y}, month{static_cast<unsigned>(*m)}, day{static_cast<unsigned>(*d)}};
  if (!ymd.ok()) return std::nullopt;
  return static_cast<std::int64_t>(sys_days{ymd}.time_since_epoch().count()) * kDayMs;
}

Token tokenField(const Json& body) {
  const Json& t = objectField(body, "token");
  return Token{textField(t, "info", 64), hexField(t, "input", 32), hexField(t, "output", 64)};
}

void checkToken(const Service& svc, const Token& token) {
  if (token.info != "topup") {
    auto date = infoDate(token.info);
    if (!date || (token.info[0] != 'w' && token.info[0] != 'p') || token.info[1] != ':')
      throw ApiError(402, "token refused: unknown info");
    // A token stays good for exactly kTokenLifetimeMs after 00:00 UTC of its date and is refused
    // after that.
    if (svc.now() - *date > kTokenLifetimeMs) throw ApiError(402, "token refused: expired");
  }
  auto expected = protocol::poprf::evaluate(svc.tokenSecretKey(), token.input, protocol::view(token.info));
  // The devnet re-evaluates the input under its own key and info and compares in constant time. A
  // failed evaluation is refused like a mismatch.
  if (!expected || !protocol::ctEqual(*expected, token.output)) throw ApiError(402, "token refused: not valid");
}

void spendToken(Db& db, const Token& token, std::int64_t nowMs) {
  db.prepare("INSERT OR IGNORE INTO spent(info, input, at) VALUES (?1, ?2, ?3)")
      .bind(1, token.info)
      .bind(2, token.input)
      .bind(3, nowMs)
      .run();
  // An ignored insert changes no rows, which the code takes to mean the same info and input were
  // spent before.
  if (db.changes() == 0) throw ApiError(409, "token already spent");
}

void mountAccounts(HttpServer& http, Service& svc) {
  http.post("/api/relay/v1/account", [&svc](const Request& r) { return account(svc, r); });
  http.post("/api/relay/v1/tokens", [&svc](const Request& r) { return tokens(svc, r); });
}

}  // namespace quillet::devnet
