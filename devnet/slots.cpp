/*
 * Serves the relay's slot endpoints and the indexer's reads. Each write checks its payload first,
 * then pays for it in the same transaction that files it through fileSlot: send spends a token,
 * cover consumes a puzzle, and bundle records the newest bundle per tag. A refusal therefore files
 * nothing and spends nothing. Filing and bucket queries both take their time from indexerNow,
 * which never falls behind the newest filing. A client can pass a query's `now` back as `since`
 * and miss no slot filed afterwards.
 */
#include "devnet/slots.h"

#include <algorithm>
#include <vector>

#include "client/protocol/identity.h"
#include "client/protocol/slot.h"
#include "devnet/accounts.h"
#include "devnet/fields.h"
#include "devnet/pow.h"

namespace quillet::devnet {

namespace {

// The indexer's clock: the system time, but never before the last filing, so
// a slot committed after a bucket query always has a time at or after that
// query's `now`.
std::int64_t indexerNow(Service& svc) {
  // Example: the system clock reads 1000 and the last filing has 1200, so 1200 is returned. The
  // result only holds for slots filed later when this is read inside the same transaction as the
  // filing or query that uses it.
  std::int64_t now = svc.now();
  Stmt s = svc.db().prepare("SELECT filed FROM slots ORDER BY seq DESC LIMIT 1");
  if (s.step()) now = std::max(now, s.integer(0));
  return now;
}

Json send(Service& svc, const Request& r) {
  // The payload is parsed before any database work, so a malformed body fails without touching
  // state.
  protocol::Bytes slot = slotField(r.body, "payload");
  Token token = tokenField(r.body);
  // The token is checked outside the transaction. It is spent inside, together with the filing, so
  // both commit or neither does.
  checkToken(svc, token);
  Filed f = svc.db().transaction([&] {
    spendToken(svc.db(), token, svc.now());
    return fileSlot(svc, slot, "message");
  });
  return {{"txid", f.txid}};
}

Json cover(Service& svc, const Request& r) {
  protocol::Bytes slot = slotField(r.body, "payload");
  svc.db().transaction([&] {
    // The puzzle is used up in the same transaction as the filing; if filing throws, the puzzle
    // stays usable.
    consumePuzzle(svc, r.body, PuzzleKind::Cover);
    fileSlot(svc, slot, "cover");
  });
  return Json::object();
}

Json bundle(Service& svc, const Request& r) {
  protocol::Bytes slot = slotField(r.body, "payload");
  // openBundleSlot takes the current time in whole seconds, truncated from the millisecond clock.
  std::int64_t nowSeconds = svc.now() / 1000;
  auto opened = protocol::openBundleSlot(slot, nowSeconds);
  if (!opened) throw ApiError(400, "not a valid bundle slot");
  protocol::ByteView tag(slot.data() + protocol::kTagOffset, protocol::kTagBytes);
  unsigned bucket = protocol::bucketOf(tag);
  std::int64_t created = static_cast<std::int64_t>(opened->created);
  svc.db().transaction([&] {
    Filed f = fileSlot(svc, slot, "bundle");
    // The newest bundle per tag is the one created last; an older bundle
    // posted again is filed but does not replace it.
    svc.db()
        .prepare(
            "INSERT INTO bundles(tag, bucket, created, seq) VALUES (?1, ?2, ?3, ?4) "
            "ON CONFLICT(tag) DO UPDATE SET created = excluded.created, seq = excluded.seq "
            "WHERE excluded.created >= bundles.created")
        .bind(1, tag)
        .bind(2, bucket)
        .bind(3, created)
        .bind(4, f.seq)
        .run();
  });
  return Json::object();
}

// Example: "3,3,7" gives [3, 7]. The size limit is checked after removing duplicates, so repeated
// buckets do not count against it. Every part, including the last one after the final comma, must
// be a decimal within the bucket range.
std::vector<unsigned> parseBuckets(const std::string& text) {
  std::vector<unsigned> out;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    std::string_view part =
        std::string_view(text).substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    unsigned b = static_cast<unsigned>(parseDecimal(part, 0, protocol::kBucketCount - 1, "every bucket"));
    if (std::find(out.begin(), out.end(), b) == out.end()) out.push_back(b);
    if (out.size() > kMaxBucketsPerQuery)
      throw ApiError(400, "at most " + std::to_string(kMaxBucketsPerQuery) + " buckets per query");
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

Json buckets(Service& svc, const Request& r) {
  auto b = r.queryValue("b");
  if (!b || b->empty()) throw ApiError(400, "parameter 'b' must list inbox buckets");
  std::vector<unsigned> list = parseBuckets(*b);
  std::int64_t since = 0;
  if (auto s = r.queryValue("since")) since = parseDecimal(*s, -(1LL << 53), 1LL << 53, "parameter 'since'");

  // ?1 is `since`; the buckets take ?2 onward. Two buckets give "IN (?2,?3)".
  std::string sql = "SELECT txid, bucket, slot FROM slots WHERE filed >= ?1 AND bucket IN (";
  for (std::size_t i = 0; i < list.size(); ++i) sql += (i ? ",?" : "?") + std::to_string(i + 2);
  sql += ") ORDER BY seq";

  struct Row {
    std::string txid;
    std::int64_t bucket;
    protocol::Bytes slot;
  };
  std::vector<Row> rows;
  // The time is read in the same transaction as the rows. Any slot committed after this query gets
  // a filed time at or after the returned `now`.
  std::int64_t now = svc.db().transaction([&] {
    std::int64_t t = indexerNow(svc);
    Stmt s = svc.db().prepare(sql);
    s.bind(1, since);
    for (std::size_t i = 0; i < list.size(); ++i) s.bind(static_cast<int>(i + 2), list[i]);
    while (s.step()) rows.push_back(Row{s.text(0), s.integer(1), s.blob(2)});
    return t;
  });
  Json messages = Json::array();
  // Hex encoding happens after the transaction ends, so the transaction is held only while rows
  // are read.
  for (const Row& row : rows)
    messages.push_back({{"id", row.txid}, {"p", protocol::toHex(row.slot)}, {"b", row.bucket}});
  return {{"messages", std::move(messages)}, {"now", now}};
}

Json bundles(Service& svc, const Request& r) {
  // The route's pattern already limits this capture to 32 characters without slashes; the range
  // check does the rest.
  std::int64_t bucket = parseDecimal(r.params.at(0), 0, protocol::kBucketCount - 1, "the bundle bucket");
  Json out = Json::array();
  svc.db().transaction([&] {
    Stmt s = svc.db().prepare(
        "SELECT b.tag, s.slot FROM bundles b JOIN slots s ON s.seq = b.seq WHERE b.bucket = ?1 ORDER BY b.tag");
    s.bind(1, bucket);
    while (s.step()) out.push_back({{"tag", protocol::toHex(s.blob(0))}, {"p", protocol::toHex(s.blob(1))}});
  });
  return {{"bundles", std::move(out)}};
}

}  // namespace

// The txid comes from 32 random bytes (64 hex characters). `seq` is read back with
// last_insert_rowid(), which is the slot's `seq` because an INTEGER PRIMARY KEY is the rowid.
// Inside a transaction that value belongs to this insert.
Filed fileSlot(Service& svc, protocol::ByteView slot, std::string_view kind) {
  Filed f;
  f.txid = svc.randomHex(32);
  f.filed = indexerNow(svc);
  unsigned bucket = protocol::bucketOf(slot.subspan(protocol::kTagOffset, protocol::kTagBytes));
  svc.db()
      .prepare("INSERT INTO slots(txid, bucket, filed, kind, slot) VALUES (?1, ?2, ?3, ?4, ?5)")
      .bind(1, f.txid)
      .bind(2, bucket)
      .bind(3, f.filed)
      .bind(4, kind)
      .bind(5, slot)
      .run();
  Stmt id = svc.db().prepare("SELECT last_insert_rowid()");
  id.step();
  f.seq = id.integer(0);
  return f;
}

void mountSlots(HttpServer& http, Service& svc) {
  // Handlers capture the service by reference, so `svc` must outlive the server's routes.
  http.post("/api/relay/v1/send", [&svc](const Request& r) { return send(svc, r); });
  http.post("/api/relay/v1/cover", [&svc](const Request& r) { return cover(svc, r); });
  http.post("/api/relay/v1/bundle", [&svc](const Request& r) { return bundle(svc, r); });
  http.get("/api/index/v1/buckets", [&svc](const Request& r) { return buckets(svc, r); });
  http.get("/api/index/v1/bundles/([^/]{1,32})", [&svc](const Request& r) { return bundles(svc, r); });
}

}  // namespace quillet::devnet
