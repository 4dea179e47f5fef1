/*
 * Keeps the name registry in the names table and serves it over HTTP. registerFree derives a code
 * name from the owner key and a re-roll number. Then, in one transaction, it checks that the name
 * and the account are unused, consumes the puzzle, stores the name with expiry 0 and credits the
 * welcome account. check, registryBucket and registryOwner only read. findName and putName expect
 * to run inside a transaction the caller opened.
 */
#include "devnet/names.h"

#include "client/protocol/names.h"
#include "devnet/accounts.h"
#include "devnet/fields.h"
#include "devnet/pow.h"

namespace quillet::devnet {

const char* const kChosenNameRule =
    "a name is 1 to 7 lower-case letters, a hyphen and 2 to 4 digits (12 characters at most), like mara-42";

namespace {

Json registerFree(Service& svc, const Request& r) {
  protocol::Bytes owner = hexField(r.body, "owner", 32);
  // n is read over the whole int32 range and then limited to 0..2, so a value like 3 gets the
  // specific re-roll message.
  std::int64_t n = intField(r.body, "n", INT32_MIN, INT32_MAX);
  if (n < 0 || n > 2) throw ApiError(400, "re-roll must be 0, 1 or 2");
  protocol::Bytes claim = hexField(r.body, "claim", 32);
  // Requires pow to be an object before any work is done; consumePuzzle reads it later.
  objectField(r.body, "pow");
  std::string name = protocol::freeCodeName(owner, static_cast<int>(n));
  protocol::Bytes account = accountId(claim);
  std::int64_t now = svc.now();
  svc.db().transaction([&] {
    Db& db = svc.db();
    // The conflict checks run before consumePuzzle, so a taken name or account is refused before
    // the puzzle is spent.
    if (findName(db, name)) throw ApiError(409, "the name " + name + " is already registered");
    if (accountIdInUse(db, account)) throw ApiError(409, "account secret already in use");
    consumePuzzle(svc, r.body, PuzzleKind::Name);
    putName(db, name, owner, 0, static_cast<int>(n), now);
    creditAccount(db, account, "welcome", svc.opt().welcomeCredits, now);
  });
  // The account is answered as the claim's hex, not as the derived accountId.
  return {{"name", name}, {"account", protocol::toHex(claim)}};
}

Json check(Service& svc, const Request& r) {
  const std::string& name = r.params.at(0);
  // A name that breaks the rule is answered as unavailable with the rule text, not as an HTTP
  // error.
  if (!validChosenName(name)) return {{"available", false}, {"lapsed", false}, {"reason", kChosenNameRule}};
  auto row = svc.db().transaction([&] { return findName(svc.db(), name); });
  if (!row) return {{"available", true}, {"lapsed", false}, {"reason", ""}};
  // Held or lapsed is judged against the current DAA score; a lapsed name is reported as
  // available.
  if (nameHeld(*row, svc.daa())) return {{"available", false}, {"lapsed", false}, {"reason", "this name is taken"}};
  return {{"available", true}, {"lapsed", true}, {"reason", "the previous plan for this name has lapsed"}};
}

Json registryBucket(Service& svc, const Request& r) {
  // The route admits up to 32 characters, but only 0 to 255 parse: "12" gives 12, and "256" is
  // refused.
  std::int64_t bucket = parseDecimal(r.params.at(0), 0, 255, "the registry bucket");
  Json entries = Json::array();
  svc.db().transaction([&] {
    Stmt s = svc.db().prepare("SELECT name, owner, expiry FROM names WHERE bucket = ?1 ORDER BY name");
    s.bind(1, bucket);
    while (s.step())
      entries.push_back({{"name", s.text(0)}, {"owner", protocol::toHex(s.blob(1))}, {"expiry", s.integer(2)}});
  });
  return {{"entries", std::move(entries)}};
}

Json registryOwner(Service& svc, const Request& r) {
  protocol::Bytes owner = parseHexParam(r.params.at(0), 32, "the owner key");
  Json entries = Json::array();
  svc.db().transaction([&] {
    // Names come in the order they were registered, with ties broken by name.
    Stmt s = svc.db().prepare("SELECT name, expiry FROM names WHERE owner = ?1 ORDER BY registered, name");
    s.bind(1, owner);
    while (s.step()) entries.push_back({{"name", s.text(0)}, {"expiry", s.integer(1)}});
  });
  return {{"entries", std::move(entries)}};
}

}  // namespace

bool validChosenName(std::string_view name) {
  std::size_t i = 0;
  while (i < name.size() && name[i] >= 'a' && name[i] <= 'z') ++i;
  if (i < 1 || i > 7 || i >= name.size() || name[i] != '-') return false;
  std::size_t digits = name.size() - i - 1;
  if (digits < 2 || digits > 4) return false;
  for (std::size_t j = i + 1; j < name.size(); ++j)
    if (name[j] < '0' || name[j] > '9') return false;
  return true;
}

std::optional<NameRow> findName(Db& db, std::string_view name) {
  Stmt s = db.prepare("SELECT owner, expiry FROM names WHERE name = ?1");
  s.bind(1, name);
  if (!s.step()) return std::nullopt;
  return NameRow{s.blob(0), s.integer(1)};
}

bool nameHeld(const NameRow& row, std::int64_t tipDaa) {
  // An expiry of 0 or 1 counts as held for good. Otherwise, with expiry 1000, the name is held up
  // to tip 1000 + kDaaPerMonth and lapses one score later.
  return row.expiry <= 1 || tipDaa <= row.expiry + kDaaPerMonth;
}

void putName(Db& db, std::string_view name, protocol::ByteView owner, std::int64_t expiry, std::optional<int> n,
             std::int64_t nowMs) {
  // The upsert leaves bucket alone: it is derived from the name, which the conflict already
  // matched.
  db.prepare(
        "INSERT INTO names(name, bucket, owner, expiry, n, registered) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
        "ON CONFLICT(name) DO UPDATE SET owner = excluded.owner, expiry = excluded.expiry, n = excluded.n, "
        "registered = excluded.registered")
      .bind(1, name)
      .bind(2, protocol::nameBucket(name))
      .bind(3, owner)
      .bind(4, expiry)
      .bind(5, n)
      .bind(6, nowMs)
      .run();
}

void mountNames(HttpServer& http, Service& svc) {
  http.post("/api/relay/v1/names/default", [&svc](const Request& r) { return registerFree(svc, r); });
  // The pattern admits empty and overlong names so that check() can answer them with the rule
  // instead of a 404.
  http.get("/api/relay/v1/names/check/(.{0,256})", [&svc](const Request& r) { return check(svc, r); });
  http.get("/api/index/v1/registry/bucket/([^/]{1,32})", [&svc](const Request& r) { return registryBucket(svc, r); });
  http.get("/api/index/v1/registry/owner/([^/]{1,256})", [&svc](const Request& r) { return registryOwner(svc, r); });
}

}  // namespace quillet::devnet
