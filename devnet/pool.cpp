/*
 * Runs the pool's join orders, member list and member tree on top of the devnet database.
 * mountPool either answers every pool path with 404, or creates one shared Pool whose constructor
 * makes its tables and fixes the cov digest. join opens or reuses a pending order. testpay appends
 * the member as the next leaf with a term starting in the current day-long epoch. info and tree
 * compute Merkle roots over a prefix of the leaves. Those roots are cached by leaf count under a
 * mutex, which is possible because a prefix of leaves never changes.
 */
#include "devnet/pool.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "client/protocol/crypto.h"
#include "client/protocol/pool_tree.h"
#include "devnet/address.h"
#include "devnet/fields.h"

namespace quillet::devnet {

using protocol::Bytes;
using protocol::ByteView;

namespace {

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kMaxEpochs = 30;
constexpr std::int64_t kPricePerEpoch = 50'000'000;   // sompi
constexpr std::int64_t kJoinFeeReserve = 10'000'000;  // sompi
// The tree holds at most 2^kDepth leaves. testpay refuses a member once the count reaches this.
constexpr std::int64_t kMaxMembers = std::int64_t{1} << protocol::pooltree::kDepth;
constexpr double kSompiPerKas = 100'000'000.0;
constexpr std::size_t kCachedRoots = 64;

// The pool's tables live beside the others in devnet.db; they are created on
// the first start with --pool, so a database made without it gains them then.
const char* const kPoolSchema = R"sql(
CREATE TABLE IF NOT EXISTS pool_joins(
  id TEXT PRIMARY KEY,
  id_commit BLOB NOT NULL,
  epochs INTEGER NOT NULL,
  amount INTEGER NOT NULL,
  address TEXT NOT NULL,
  status TEXT NOT NULL,
  error TEXT,
  created INTEGER NOT NULL,
  leaf INTEGER
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS pool_joins_by_commit ON pool_joins(id_commit, status);
CREATE INDEX IF NOT EXISTS pool_joins_by_status ON pool_joins(status, created);
CREATE TABLE IF NOT EXISTS pool_members(
  leaf INTEGER PRIMARY KEY,
  id_commit BLOB NOT NULL UNIQUE,
  first_epoch INTEGER NOT NULL,
  last_epoch INTEGER NOT NULL,
  hash BLOB NOT NULL,
  joined INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS pool_members_by_first ON pool_members(first_epoch);
)sql";

class Pool {
 public:
  // The schema runs on every construction. Its IF NOT EXISTS clauses make a repeat start leave
  // existing tables as they are.
  explicit Pool(Service& svc) : svc_(svc) {
    svc_.db().transaction([&] { svc_.db().exec(kPoolSchema); });
    // cov depends only on a fixed label and the service's token public key, so it stays the same
    // for the life of this Pool.
    cov_ = protocol::digest(protocol::concatBytes({protocol::view("quillet-devnet/pool"), svc_.tokenPublicKey()}));
  }

  Json info() {
    std::int64_t epoch = currentEpoch();
    // The leaf count and the active member count are read in one transaction, so both describe the
    // same state of the table.
    auto [count, members] = svc_.db().transaction([&] {
      std::int64_t n = leafCount(epoch);
      // Active members are those whose term covers the epoch. Members whose term has ended still
      // count toward the leaves of rootNow.
      Stmt s = svc_.db().prepare("SELECT count(*) FROM pool_members WHERE first_epoch <= ?1 AND last_epoch >= ?1");
      s.bind(1, epoch).step();
      return std::pair{n, s.integer(0)};
    });
    return {{"enabled", true},
            {"epoch", epoch},
            {"maxEpochs", kMaxEpochs},
            {"cov", protocol::toHex(cov_)},
            {"rootNow", protocol::toHex(rootOfFirst(count))},
            {"pricePerEpoch", kPricePerEpoch},
            {"joinFeeReserve", kJoinFeeReserve},
            {"members", members},
            {"buckets", 0},
            {"queued", 0}};
  }

  Json join(const Request& r) {
    Bytes commit = hexField(r.body, "idCommit", 32);
    std::int64_t epochs = intField(r.body, "epochs", 1, kMaxEpochs);
    Db& db = svc_.db();
    return db.transaction([&] {
      // Expiring first keeps an overdue order from being handed back as the open one below.
      expireDue();
      if (isMember(commit)) throw ApiError(409, "this id commitment is already a member");
      // Asking again for the same join gives the open order, not a second one.
      {
        // Only an order with the same commitment and the same number of epochs is reused. Asking
        // for a different number of epochs opens a second pending order.
        Stmt s = db.prepare(
            "SELECT id, amount, address FROM pool_joins "
            "WHERE id_commit = ?1 AND epochs = ?2 AND status = 'pending' ORDER BY created LIMIT 1");
        s.bind(1, commit).bind(2, epochs);
        if (s.step()) return joinAnswer(s.text(0), s.text(2), s.integer(1));
      }
      std::string id = svc_.randomHex(16);
      Bytes hash(32);
      svc_.random(hash);
      std::string address = testnetAddress(hash);
      // For example, 3 epochs cost 3 × 50,000,000 + 10,000,000 = 160,000,000 sompi, which
      // joinAnswer shows as a need of 1.6 KAS.
      std::int64_t amount = epochs * kPricePerEpoch + kJoinFeeReserve;
      db.prepare(
            "INSERT INTO pool_joins(id, id_commit, epochs, amount, address, status, created) "
            "VALUES (?1, ?2, ?3, ?4, ?5, 'pending', ?6)")
          .bind(1, id)
          .bind(2, commit)
          .bind(3, epochs)
          .bind(4, amount)
          .bind(5, address)
          .bind(6, svc_.now())
          .run();
      return joinAnswer(id, address, amount);
    });
  }

  Json joinStatus(const Request& r) {
    std::string id = joinId(r);
    Db& db = svc_.db();
    return db.transaction([&] {
      expireDue();
      // The LEFT JOIN keeps orders that have no leaf yet. Those answer with their status alone,
      // and leaf fields appear only once the order has joined.
      Stmt s = db.prepare(
          "SELECT j.status, j.error, m.leaf, m.first_epoch, m.last_epoch FROM pool_joins j "
          "LEFT JOIN pool_members m ON m.leaf = j.leaf WHERE j.id = ?1");
      s.bind(1, id);
      if (!s.step()) throw ApiError(404, "no such join order");
      Json out = {{"status", s.text(0)}};
      if (!s.isNull(1)) out["error"] = s.text(1);
      if (!s.isNull(2)) {
        out["leafIdx"] = s.integer(2);
        out["start"] = s.integer(3);
        out["end"] = s.integer(4);
      }
      return out;
    });
  }

  // The simulated faucet pays the order, and the member joins at once.
  Json testpay(const Request& r) {
    std::string id = joinId(r);
    // The epoch is read before the transaction and becomes the member's first epoch.
    std::int64_t epoch = currentEpoch();
    Db& db = svc_.db();
    db.transaction([&] {
      expireDue();
      std::string status;
      Bytes commit;
      std::int64_t epochs = 0;
      {
        Stmt s = db.prepare("SELECT status, id_commit, epochs FROM pool_joins WHERE id = ?1");
        s.bind(1, id);
        if (!s.step()) throw ApiError(404, "no such join order");
        status = s.text(0);
        commit = s.blob(1);
        epochs = s.integer(2);
      }
      if (status == "expired") throw ApiError(409, "the join order has expired");
      if (status != "pending") throw ApiError(409, "the join order is already paid");
      // Several pending orders can exist for one commitment, so membership is checked again at
      // payment time.
      if (isMember(commit)) throw ApiError(409, "this id commitment is already a member");
      std::int64_t leaf = 0;
      {
        Stmt s = db.prepare("SELECT count(*) FROM pool_members");
        s.step();
        // Leaves are appended from 0 and never deleted, so the member count is the next free
        // index. With leaves 0 to 4 present, the new member gets leaf 5.
        leaf = s.integer(0);
      }
      if (leaf >= kMaxMembers) throw ApiError(409, "the pool is full");
      // A term of `epochs` epochs ends inclusively. Joining in epoch 10 for 3 epochs gives first
      // 10 and last 12.
      std::int64_t first = epoch, last = epoch + epochs - 1;
      db.prepare(
            "INSERT INTO pool_members(leaf, id_commit, first_epoch, last_epoch, hash, joined) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
          .bind(1, leaf)
          .bind(2, commit)
          .bind(3, first)
          .bind(4, last)
          .bind(5, protocol::pooltree::memberLeaf(commit, static_cast<std::uint64_t>(first),
                                                  static_cast<std::uint64_t>(last)))
          .bind(6, svc_.now())
          .run();
      db.prepare("UPDATE pool_joins SET status = 'joined', error = NULL, leaf = ?2 WHERE id = ?1")
          .bind(1, id)
          .bind(2, leaf)
          .run();
    });
    return Json::object();
  }

  Json member(const Request& r) {
    // The commitment must be 32 bytes of hex before the table is searched.
    Bytes commit = parseHexParam(r.params.at(0), 32, "the id commitment");
    return svc_.db().transaction([&] {
      Stmt s = svc_.db().prepare("SELECT leaf, first_epoch, last_epoch FROM pool_members WHERE id_commit = ?1");
      s.bind(1, commit);
      if (!s.step()) throw ApiError(404, "not a member");
      return Json{{"leafIdx", s.integer(0)}, {"start", s.integer(1)}, {"end", s.integer(2)}};
    });
  }

  // The tree of an epoch holds every member whose term had begun by then, in
  // leaf order; members whose term has ended keep their leaves.
  Json tree(const Request& r) {
    // The epoch is parsed as a decimal between 0 and 2^40. Epochs after the current one are
    // refused, since their membership is not known yet.
    std::int64_t epoch = parseDecimal(r.params.at(0), 0, std::int64_t{1} << 40, "the epoch");
    if (epoch > currentEpoch()) throw ApiError(404, "no tree for a future epoch");
    // The count and the leaves are read in two separate transactions. The leaves below an existing
    // count never change, so the pair still agrees.
    std::int64_t count = svc_.db().transaction([&] { return leafCount(epoch); });
    std::vector<Bytes> leaves = readLeaves(count);
    Json list = Json::array();
    for (const Bytes& l : leaves) list.push_back(protocol::toHex(l));
    return {{"root", protocol::toHex(rootOf(leaves))}, {"leaves", std::move(list)}};
  }

 private:
  // Epochs are whole days since genesis, and a clock before genesis stays at epoch 0. For example,
  // 2.5 days after genesis is epoch 2.
  std::int64_t currentEpoch() const { return std::max<std::int64_t>(0, (svc_.now() - svc_.genesisMs()) / kDayMs); }

  // Leaves are appended in payment order, so the members of an epoch's tree
  // are the leaves up to the last one whose term had begun. Inside a transaction.
  std::int64_t leafCount(std::int64_t epoch) {
    // For example, leaves 0 and 1 that started in epoch 3 and leaf 2 that started in epoch 5 give
    // a count of 2 for epoch 4 and 3 for epoch 5. With no members the count is 0.
    Stmt s = svc_.db().prepare("SELECT COALESCE(MAX(leaf) + 1, 0) FROM pool_members WHERE first_epoch <= ?1");
    s.bind(1, epoch).step();
    return s.integer(0);
  }

  bool isMember(const Bytes& commit) {
    Stmt s = svc_.db().prepare("SELECT 1 FROM pool_members WHERE id_commit = ?1");
    s.bind(1, commit);
    return s.step();
  }

  // Unpaid join orders past the order time to live expire. Inside a transaction.
  void expireDue() {
    svc_.db()
        .prepare(
            "UPDATE pool_joins SET status = 'expired', error = 'no payment arrived in time' "
            "WHERE status = 'pending' AND created <= ?1")
        .bind(1, svc_.now() - svc_.opt().orderTtlMs)
        .run();
  }

  std::string joinId(const Request& r) const {
    const std::string& id = r.params.at(0);
    Bytes ignored;
    if (id.size() != 32 || !protocol::parseHex(id, ignored)) throw ApiError(404, "no such join order");
    return id;
  }

  // need is the amount in KAS as a floating-point number, for display next to the exact sompi
  // amount.
  Json joinAnswer(const std::string& id, const std::string& address, std::int64_t amount) const {
    return {{"id", id},
            {"address", address},
            {"amount", amount},
            {"need", static_cast<double>(amount) / kSompiPerKas},
            {"status", "pending"}};
  }

  std::vector<Bytes> readLeaves(std::int64_t count) {
    return svc_.db().transaction([&] {
      std::vector<Bytes> out;
      Stmt s = svc_.db().prepare("SELECT hash FROM pool_members WHERE leaf < ?1 ORDER BY leaf");
      s.bind(1, count);
      while (s.step()) out.push_back(s.blob(0));
      return out;
    });
  }

  // Leaves never change once appended, so the root over the first n leaves is
  // fixed and kept for the next asker.
  Bytes rootOf(const std::vector<Bytes>& leaves) {
    {
      std::lock_guard lock(cacheMu_);
      if (auto it = roots_.find(leaves.size()); it != roots_.end()) return it->second;
    }
    // The root is computed outside the lock, so two callers may compute the same root at once.
    // emplace then keeps whichever entry arrived first.
    Bytes root = protocol::pooltree::treeRoot(leaves);
    std::lock_guard lock(cacheMu_);
    // std::map keeps its keys in order, so at 64 entries the root with the smallest leaf count is
    // dropped.
    if (roots_.size() >= kCachedRoots) roots_.erase(roots_.begin());
    roots_.emplace(leaves.size(), root);
    return root;
  }

  // A cache hit here also skips reading the leaves from the database. Only a miss goes through
  // readLeaves and rootOf.
  Bytes rootOfFirst(std::int64_t count) {
    {
      std::lock_guard lock(cacheMu_);
      if (auto it = roots_.find(static_cast<std::size_t>(count)); it != roots_.end()) return it->second;
    }
    return rootOf(readLeaves(count));
  }

  Service& svc_;
  Bytes cov_;
  std::mutex cacheMu_;
  // Holds roots keyed by leaf count, at most kCachedRoots of them, guarded by cacheMu_.
  std::map<std::size_t, Bytes> roots_;
};

}  // namespace

void mountPool(HttpServer& http, Service& svc) {
  const std::string base = "/api/relay/v1/pool";
  if (!svc.opt().pool) {
    // One handler serves every pool path, for both GET and POST, whenever the pool is off.
    Handler closed = [](const Request&) -> Json {
      throw ApiError(404, "The private sending pool is not open on this network.");
    };
    http.get(base + "(/.{0,256})?", closed);
    http.post(base + "(/.{0,256})?", closed);
    return;
  }
  // The handlers share ownership of the Pool, so it lives as long as any route that holds it.
  auto pool = std::make_shared<Pool>(svc);
  http.get(base, [pool](const Request&) { return pool->info(); });
  http.post(base + "/join", [pool](const Request& r) { return pool->join(r); });
  http.get(base + "/join/([^/]{1,128})", [pool](const Request& r) { return pool->joinStatus(r); });
  http.post(base + "/join/testpay/([^/]{1,128})", [pool](const Request& r) { return pool->testpay(r); });
  http.get(base + "/member/([^/]{1,128})", [pool](const Request& r) { return pool->member(r); });
  http.get(base + "/tree/([^/]{1,32})", [pool](const Request& r) { return pool->tree(r); });
  // Claims need a prover to be checked, and no claim ever settles here: slot
  // lookups find nothing, and well-formed claims and sends answer 501.
  http.get(base + "/slot/([^/]{1,128})", [](const Request& r) -> Json {
    // The key is parsed before the 404, so a malformed key meets the parser's checks rather than
    // "no such slot".
    parseHexParam(r.params.at(0), 32, "the slot key");
    throw ApiError(404, "no such slot");
  });
  http.post(base + "/claim", [](const Request& r) -> Json {
    if (!r.body.contains("receipt") || r.body.at("receipt").is_null())
      throw ApiError(400, "field 'receipt' is missing");
    throw ApiError(501, "the devnet's pool does not check claims");
  });
  http.post(base + "/send", [](const Request& r) -> Json {
    // Each field is checked first, so a malformed send fails on its field while a well-formed one
    // gets 501.
    hexField(r.body, "key", 32);
    hexField(r.body, "root", 32);
    hexField(r.body, "sig", 64);
    slotField(r.body, "payload");
    throw ApiError(501, "the devnet's pool does not pay for slots");
  });
}

}  // namespace quillet::devnet
