/*
 * Registers the small relay and indexer endpoints, then hands the claim pool to mountPool. The
 * POST handlers check each body field through the field helpers, which throw ApiError on bad
 * input. They build a JSON record, write it in a transaction on the Service's database with
 * svc.now(), and answer an empty object. The GET handlers only read Service options and state.
 * Every lambda captures svc by reference, so the Service must outlive the serving HttpServer.
 */
#include "devnet/misc.h"

#include "client/protocol/crypto.h"
#include "client/protocol/slot.h"
#include "devnet/fields.h"
#include "devnet/pool.h"

namespace quillet::devnet {

namespace {

Json config(Service& svc) {
  const Options& o = svc.opt();
  // The token public key is sent hex-encoded, since JSON cannot carry raw bytes.
  return {{"tokenPublicKey", protocol::toHex(svc.tokenPublicKey())},
          {"network", o.network},
          {"msgFee", o.msgFee},
          {"plusPrice", o.plusPrice},
          {"creditsPerMonth", o.creditsPerMonth},
          {"feedback", o.feedback}};
}

void store(Service& svc, const char* table, const Json& record) {
  // The table name is pasted into the SQL text, and only the two literal names in this file reach
  // it; the time and the record are bound as parameters.
  std::string sql = std::string("INSERT INTO ") + table + "(at, body) VALUES (?1, ?2)";
  svc.db().transaction([&] { svc.db().prepare(sql).bind(1, svc.now()).bind(2, record.dump()).run(); });
}

Json report(Service& svc, const Request& r) {
  Json rec = {{"name", optionalTextField(r.body, "name", 64)},
              {"reason", textField(r.body, "reason", 200)},
              {"note", optionalTextField(r.body, "note", 1000)},
              {"group", optionalBoolField(r.body, "group")},
              {"messages", Json::array()}};
  // A missing or null messages field keeps the empty array, so a report without messages is still
  // stored.
  if (auto it = r.body.find("messages"); it != r.body.end() && !it->is_null()) {
    // At most 100 messages of at most 2000 characters each keep a stored report bounded.
    if (!it->is_array() || it->size() > 100) throw ApiError(400, "field 'messages' must be an array of at most 100");
    for (const Json& m : *it) {
      if (!m.is_object()) throw ApiError(400, "every message must be an object");
      std::string from = textField(m, "from", 16);
      if (from != "reported" && from != "reporter")
        throw ApiError(400, "a message is from \"reported\" or \"reporter\"");
      rec["messages"].push_back(
          {{"from", from}, {"text", textField(m, "text", 2000)}, {"t", intField(m, "t", 0, 1LL << 53)}});
    }
  }
  store(svc, "reports", rec);
  return Json::object();
}

Json feedback(Service& svc, const Request& r) {
  Json rec = {
      {"kind", optionalTextField(r.body, "kind", 64)},         {"text", textField(r.body, "text", 4000)},
      {"contact", optionalTextField(r.body, "contact", 200)},  {"version", optionalTextField(r.body, "version", 32)},
      {"platform", optionalTextField(r.body, "platform", 16)}, {"heard", optionalTextField(r.body, "heard", 200)}};
  store(svc, "feedback", rec);
  return Json::object();
}

Json pushRegister(Service& svc, const Request& r) {
  std::string token = textField(r.body, "token", 4096);
  // An empty token is refused here, on top of textField's length limit.
  if (token.empty()) throw ApiError(400, "field 'token' must not be empty");
  std::string env = optionalTextField(r.body, "env", 32);
  Json buckets = Json::array();
  if (auto it = r.body.find("buckets"); it != r.body.end() && !it->is_null()) {
    if (!it->is_array() || it->size() > 64) throw ApiError(400, "field 'buckets' must be an array of at most 64");
    for (const Json& b : *it) {
      // Only whole numbers from zero up to protocol::kBucketCount minus one are kept: -1 and 2.5
      // are not unsigned and are refused.
      if (!b.is_number_unsigned() || b.get<std::uint64_t>() >= protocol::kBucketCount)
        throw ApiError(400, "every bucket must be a whole number from 0 to 4095");
      buckets.push_back(b);
    }
  }
  svc.db().transaction([&] {
    // ON CONFLICT on the token makes a second registration replace env, buckets and time, so each
    // token has one row.
    svc.db()
        .prepare(
            "INSERT INTO push(token, env, buckets, at) VALUES (?1, ?2, ?3, ?4) "
            "ON CONFLICT(token) DO UPDATE SET env = excluded.env, buckets = excluded.buckets, at = excluded.at")
        .bind(1, token)
        .bind(2, env)
        .bind(3, buckets.dump())
        .bind(4, svc.now())
        .run();
  });
  return Json::object();
}

}  // namespace

void mountMisc(HttpServer& http, Service& svc) {
  http.get("/api/relay/v1/config", [&svc](const Request&) { return config(svc); });
  // The tip is the simulated chain's current DAA score, the value names.cpp compares expiries
  // against.
  http.get("/api/index/v1/tip", [&svc](const Request&) -> Json { return {{"daa", svc.daa()}}; });
  http.post("/api/relay/v1/report", [&svc](const Request& r) { return report(svc, r); });
  http.post("/api/relay/v1/feedback", [&svc](const Request& r) { return feedback(svc, r); });
  http.post("/api/push/v1/register", [&svc](const Request& r) { return pushRegister(svc, r); });
  mountPool(http, svc);
}

}  // namespace quillet::devnet
