/*
 * Opens and settles paid orders for plans, renewals and top-ups. The three opening endpoints check
 * their fields, then store a "pending" order through storeOrder, inside a transaction, with a
 * random test address and ids derived from the caller's claim secret. status and testpay first run
 * advanceDue for their own order, so what they report or change has already moved along.
 * advanceDue expires overdue pending orders and hands each settled paid order to complete.
 * complete extends or registers the name, or falls back to failOrder, and credits the claim
 * account. Every database step here runs inside a transaction opened by the handlers or by
 * advanceOrders.
 */
#include "devnet/orders.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "client/protocol/crypto.h"
#include "devnet/accounts.h"
#include "devnet/address.h"
#include "devnet/fields.h"
#include "devnet/names.h"

namespace quillet::devnet {

namespace {

constexpr std::int64_t kSompiPerKas = 100'000'000;
constexpr std::int64_t kMaxMonths = 24;

// The extra secret of a claim secret: HMAC-SHA-256(claim, "quillet/v1/extra").
protocol::Bytes extraId(protocol::ByteView claim) {
  // The extra account is kept apart from the claim's own account id. failOrder credits it when a
  // plan cannot be delivered.
  return accountId(protocol::hmacSha256(claim, protocol::view("quillet/v1/extra")));
}

// Message credits that a payment buys: 75% of it goes to the message treasury.
std::int64_t creditsFor(const Service& svc, std::int64_t sompi) { return sompi * 3 / (4 * svc.opt().msgFee); }

// The fields of an order before it is stored. name, owner and months stay empty for a top-up, and
// amount is in sompi.
struct NewOrder {
  std::string kind;
  std::optional<std::string> name;
  std::optional<protocol::Bytes> owner;
  std::optional<std::int64_t> months;
  std::int64_t amount = 0;
};

// Stores an order and returns the answer of the three order endpoints. Call
// inside a transaction.
Json storeOrder(Service& svc, const NewOrder& o, protocol::ByteView claim) {
  Db& db = svc.db();
  protocol::Bytes claimId = accountId(claim);
  // A claim secret whose account id is already used by an account is refused with 409. The caller
  // must send a fresh secret.
  if (accountIdInUse(db, claimId)) throw ApiError(409, "account secret already in use");
  std::string id = svc.randomHex(16);
  // The 32 random bytes only give each order its own testnet address. Nothing else reads them.
  protocol::Bytes hash(32);
  svc.random(hash);
  std::string address = testnetAddress(hash);
  db.prepare(
        "INSERT INTO orders(id, kind, name, owner, months, amount, address, claim, extra, status, created) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'pending', ?10)")
      .bind(1, id)
      .bind(2, o.kind)
      .bind(3, o.name)
      .bind(4, o.owner)
      .bind(5, o.months)
      .bind(6, o.amount)
      .bind(7, address)
      .bind(8, claimId)
      .bind(9, extraId(claim))
      .bind(10, svc.now())
      .run();
  Json out = {{"order", id}, {"claim", protocol::toHex(claim)}, {"amount", o.amount}, {"address", address}};
  // A renew or top-up answer carries no kind. A plus order answers "plus", or "claim" when the
  // name had lapsed.
  if (o.kind == "plus" || o.kind == "claim") out["kind"] = o.kind;
  return out;
}

Json plusOrder(Service& svc, const Request& r) {
  std::string name = textField(r.body, "name", 64);
  if (!validChosenName(name)) throw ApiError(400, kChosenNameRule);
  protocol::Bytes owner = hexField(r.body, "owner", 32);
  std::int64_t months = intField(r.body, "months", 1, kMaxMonths);
  protocol::Bytes claim = hexField(r.body, "claim", 32);
  // The DAA tip is read once, before the transaction, and used for the held check below.
  std::int64_t tip = svc.daa();
  return svc.db().transaction([&] {
    // The price is plusPrice × months. With the default 1,000,000,000 sompi per month, 3 months
    // costs 3,000,000,000 sompi.
    NewOrder o{"plus", name, owner, months, svc.opt().plusPrice * months};
    if (auto row = findName(svc.db(), name)) {
      if (nameHeld(*row, tip)) {
        if (protocol::bytesEqual(row->owner, owner))
          throw ApiError(409, "you hold this name already; renew it instead");
        throw ApiError(409, "this name is taken");
      }
      o.kind = "claim";  // taking over a name whose plan lapsed
    }
    return storeOrder(svc, o, claim);
  });
}

Json renewOrder(Service& svc, const Request& r) {
  std::string name = textField(r.body, "name", 64);
  std::int64_t months = intField(r.body, "months", 1, kMaxMonths);
  protocol::Bytes claim = hexField(r.body, "claim", 32);
  return svc.db().transaction([&] {
    auto row = findName(svc.db(), name);
    if (!row) throw ApiError(404, "no such name");
    // An expiry of 0 or 1 is refused here, so only names with a larger expiry can be renewed.
    if (row->expiry <= 1) throw ApiError(409, "this name is not held by a plan");
    // The owner comes from the stored name row, not from the request. complete later checks that
    // the row still has this owner.
    NewOrder o{"renew", name, row->owner, months, svc.opt().plusPrice * months};
    return storeOrder(svc, o, claim);
  });
}

Json topupOrder(Service& svc, const Request& r) {
  auto it = r.body.find("kas");
  if (it == r.body.end() || !it->is_number()) throw ApiError(400, "field 'kas' must be a number of KAS");
  double kas = it->get<double>();
  // The NaN and infinity checks come first, because comparisons with NaN are false and would let
  // it through.
  if (!std::isfinite(kas) || kas <= 0 || kas > 1'000'000)
    throw ApiError(400, "field 'kas' must be more than 0 and at most 1000000");
  // llround can round a tiny amount down to zero. For example, 0.000000004 KAS × 100,000,000 = 0.4
  // rounds to 0 and is rejected just below.
  std::int64_t amount = std::llround(kas * static_cast<double>(kSompiPerKas));
  if (amount < 1) throw ApiError(400, "field 'kas' is too small");
  protocol::Bytes claim = hexField(r.body, "claim", 32);
  return svc.db().transaction([&] {
    NewOrder o{"topup", std::nullopt, std::nullopt, std::nullopt, amount};
    return storeOrder(svc, o, claim);
  });
}

// A paid order as advanceDue reads it back for complete. For a top-up, owner comes back empty and
// name stays unset.
struct OrderRow {
  std::string id, kind;
  std::optional<std::string> name;
  protocol::Bytes owner;
  std::int64_t months = 0, amount = 0;
  protocol::Bytes claim, extra;
};

void failOrder(Service& svc, const OrderRow& o, const std::string& error, std::int64_t now) {
  // The whole paid amount turns into message credits on the extra account, at the top-up rate, and
  // is added to extra_sompi. status reports that total as extraSompi.
  creditAccount(svc.db(), o.extra, "topup", creditsFor(svc, o.amount), now);
  svc.db()
      .prepare("UPDATE orders SET status = 'failed', error = ?2, extra_sompi = extra_sompi + ?3 WHERE id = ?1")
      .bind(1, o.id)
      .bind(2, error)
      .bind(3, o.amount)
      .run();
}

// Completes one paid order. Call inside a transaction.
void complete(Service& svc, const OrderRow& o, std::int64_t now) {
  Db& db = svc.db();
  std::int64_t tip = svc.daaAt(now);
  // The term counts DAA units, not milliseconds: months × kDaaPerMonth, added to an expiry or to
  // the tip.
  std::int64_t term = o.months * kDaaPerMonth;
  if (o.kind == "topup") {
    creditAccount(db, o.claim, "topup", creditsFor(svc, o.amount), now);
  } else {
    auto row = findName(db, *o.name);
    bool ours = row && protocol::bytesEqual(row->owner, o.owner);
    if (o.kind == "renew") {
      // Returning through failOrder leaves the order "failed", so the "done" update at the end is
      // skipped.
      if (!ours) return failOrder(svc, o, "the name changed hands before the payment arrived", now);
      db.prepare("UPDATE names SET expiry = ?2 WHERE name = ?1")
          .bind(1, *o.name)
          .bind(2, std::max(row->expiry, tip) + term)
          .run();
    } else if (row && nameHeld(*row, tip) && !ours) {
      return failOrder(svc, o, "the name was taken before the payment arrived", now);
    } else {
      // A plan for a name the buyer still holds stacks on its current expiry. A lapsed or new name
      // starts at the tip.
      std::int64_t base = ours && nameHeld(*row, tip) ? std::max(row->expiry, tip) : tip;
      putName(db, *o.name, o.owner, base + term, std::nullopt, now);
    }
    // Plans credit creditsPerMonth × months to the claim account, for example 3000 × 3 = 9000, and
    // renewals get the same credit.
    creditAccount(db, o.claim, "plus", svc.opt().creditsPerMonth * o.months, now);
  }
  db.prepare("UPDATE orders SET status = 'done', error = NULL WHERE id = ?1").bind(1, o.id).run();
}

// Moves due orders along; `only` limits it to one order. Call inside a transaction.
int advanceDue(Service& svc, const std::optional<std::string>& only) {
  Db& db = svc.db();
  std::int64_t now = svc.now();
  int changed = 0;
  // Binding ?2 to NULL when `only` is empty turns the id test off, so the same statement serves
  // one order or all of them.
  db.prepare(
        "UPDATE orders SET status = 'expired', error = 'no payment arrived in time' "
        "WHERE status = 'pending' AND created <= ?1 AND (?2 IS NULL OR id = ?2)")
      .bind(1, now - svc.opt().orderTtlMs)
      .bind(2, only)
      .run();
  // changes() still reflects the expiry update here, before any other statement runs.
  changed += db.changes();
  // The due orders are collected and the select is closed at the end of this block before complete
  // runs. This way its updates to orders never happen while that statement is still stepping.
  std::vector<OrderRow> due;
  {
    Stmt s = db.prepare(
        "SELECT id, kind, name, owner, months, amount, claim, extra FROM orders "
        "WHERE status = 'paid' AND paid_at <= ?1 AND (?2 IS NULL OR id = ?2)");
    s.bind(1, now - svc.opt().settleMs).bind(2, only);
    while (s.step()) {
      OrderRow o;
      o.id = s.text(0);
      o.kind = s.text(1);
      if (!s.isNull(2)) o.name = s.text(2);
      o.owner = s.blob(3);
      o.months = s.integer(4);
      o.amount = s.integer(5);
      o.claim = s.blob(6);
      o.extra = s.blob(7);
      due.push_back(std::move(o));
    }
  }
  // Every due order is completed with the same `now`. That value fixed both the expiry cutoff and
  // the settle cutoff above.
  for (const OrderRow& o : due) complete(svc, o, now);
  return changed + static_cast<int>(due.size());
}

std::string orderId(const Request& r) {
  // The route accepts up to 64 characters, but only exactly 32 hex digits pass. Anything else
  // looks like a missing order.
  const std::string& id = r.params.at(0);
  protocol::Bytes ignored;
  if (id.size() != 32 || !protocol::parseHex(id, ignored)) throw ApiError(404, "no such order");
  return id;
}

Json status(Service& svc, const Request& r) {
  std::string id = orderId(r);
  return svc.db().transaction([&] {
    // Settling first means a paid order past its settle time already reads "done" here.
    advanceDue(svc, id);
    Stmt s = svc.db().prepare("SELECT status, error, extra_sompi FROM orders WHERE id = ?1");
    s.bind(1, id);
    if (!s.step()) throw ApiError(404, "no such order");
    Json out = {{"status", s.text(0)}};
    if (!s.isNull(1)) out["error"] = s.text(1);
    if (s.integer(2) > 0) out["extraSompi"] = s.integer(2);
    return out;
  });
}

Json testpay(Service& svc, const Request& r) {
  std::string id = orderId(r);
  svc.db().transaction([&] {
    // Advancing first turns an overdue pending order into "expired", so it is refused below
    // instead of being paid.
    advanceDue(svc, id);
    std::string current;
    {
      Stmt s = svc.db().prepare("SELECT status FROM orders WHERE id = ?1");
      s.bind(1, id);
      if (!s.step()) throw ApiError(404, "no such order");
      current = s.text(0);
    }
    if (current == "expired") throw ApiError(409, "the order has expired");
    if (current != "pending") throw ApiError(409, "the order is already paid");
    // paid_at starts the settle timer. The order becomes "done" at the first advance at least
    // settleMs later.
    svc.db()
        .prepare("UPDATE orders SET status = 'paid', paid_at = ?2 WHERE id = ?1")
        .bind(1, id)
        .bind(2, svc.now())
        .run();
  });
  return Json::object();
}

}  // namespace

// Used for a sweep over all orders. The per-order calls in status and testpay use the same logic.
int advanceOrders(Service& svc) {
  return svc.db().transaction([&] { return advanceDue(svc, std::nullopt); });
}

// The handlers keep a reference to svc, so the service must outlive the server's use of these
// routes.
void mountOrders(HttpServer& http, Service& svc) {
  http.post("/api/relay/v1/plus/order", [&svc](const Request& r) { return plusOrder(svc, r); });
  http.post("/api/relay/v1/plus/renew", [&svc](const Request& r) { return renewOrder(svc, r); });
  http.post("/api/relay/v1/topup/order", [&svc](const Request& r) { return topupOrder(svc, r); });
  http.get("/api/relay/v1/order/([^/]{1,64})", [&svc](const Request& r) { return status(svc, r); });
  http.post("/api/relay/v1/order/testpay/([^/]{1,64})", [&svc](const Request& r) { return testpay(svc, r); });
}

}  // namespace quillet::devnet
