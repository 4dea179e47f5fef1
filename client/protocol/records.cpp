/*
 * Converts sessions, group states, group records and verified bundles to and from Values with
 * fixed member names. Each toValue builds a record member by member, writing absent optional parts
 * as explicit nulls. Each reader first requires a record, then reads scalar members through a
 * Reader whose ok flag is cleared by any missing member, wrong type, wrong byte length or
 * out-of-range integer; reads go on with placeholder results and the flag is checked once at the
 * end. Nested records get their own Reader, while maps and arrays are walked inline and fail at
 * the first bad entry.
 */
#include "client/protocol/records.h"

#include <limits>

namespace quillet::protocol {

namespace {

Value bytesOrNull(const std::optional<Bytes>& b) { return b ? Value(*b) : Value(nullptr); }

Value indexList(const std::vector<std::uint32_t>& v) {
  Array a;
  a.reserve(v.size());
  for (auto i : v) a.emplace_back(i);
  return Value(std::move(a));
}

// Readers that fail the whole record on a wrong shape.
struct Reader {
  const Value& v;
  bool ok = true;

  // A size of 0 accepts any length; otherwise the length must match exactly, so a 31-byte "rk"
  // read with size 32 clears ok and yields empty bytes.
  Bytes bytes(std::string_view name, std::size_t size = 0) {
    auto b = v.getBytes(name);
    if (!b || (size && b->size() != size)) {
      ok = false;
      return {};
    }
    return Bytes(b->begin(), b->end());
  }
  // An absent member and an explicit null both read as empty without clearing ok; any other value
  // must pass the same check as bytes().
  std::optional<Bytes> bytesOrNull(std::string_view name, std::size_t size = 0) {
    const Value* m = v.get(name);
    if (!m || m->isNull()) return std::nullopt;
    return bytes(name, size);
  }
  // Both bounds are inclusive, and the default lower bound of 0 refuses negatives unless the
  // caller passes a lower one; a failure yields 0.
  std::int64_t integer(std::string_view name, std::int64_t lo = 0,
                       std::int64_t hi = std::numeric_limits<std::int64_t>::max()) {
    auto i = v.getInt(name);
    if (!i || *i < lo || *i > hi) {
      ok = false;
      return 0;
    }
    return *i;
  }
  std::uint32_t u32(std::string_view name) {
    // The range is checked before the cast, so the cast never wraps.
    return static_cast<std::uint32_t>(integer(name, 0, std::numeric_limits<std::uint32_t>::max()));
  }
  bool boolean(std::string_view name) {
    auto b = v.getBool(name);
    if (!b) ok = false;
    return b.value_or(false);
  }
  std::string text(std::string_view name) {
    auto t = v.getText(name);
    if (!t) ok = false;
    return t ? std::string(*t) : std::string();
  }
  // One element that is not an integer in the uint32 range fails the whole list and yields an
  // empty vector.
  std::vector<std::uint32_t> indexes(std::string_view name) {
    std::vector<std::uint32_t> out;
    const Value* m = v.get(name);
    const Array* a = m ? m->getArray() : nullptr;
    if (!a) {
      ok = false;
      return out;
    }
    for (const auto& e : *a) {
      auto i = e.getInt();
      if (!i || *i < 0 || *i > std::numeric_limits<std::uint32_t>::max()) {
        ok = false;
        return {};
      }
      out.push_back(static_cast<std::uint32_t>(*i));
    }
    return out;
  }
  // A record member that may be null: nullptr for null, the value otherwise.
  const Value* nullable(std::string_view name) {
    // Unlike bytesOrNull, a missing member clears ok; only an explicit null reads as absent.
    const Value* m = v.get(name);
    if (!m) {
      ok = false;
      return nullptr;
    }
    return m->isNull() ? nullptr : m;
  }
};

}  // namespace

Value toValue(const Session& s) {
  // Each skipped key is split across two maps under the same id, one holding the key and one its
  // timestamp; sessionFromValue joins them by id.
  Map skipped, skippedAt;
  for (const auto& k : s.skipped) {
    skipped.set(Value(k.id), Value(k.key));
    skippedAt.set(Value(k.id), Value(k.at));
  }
  Record r;
  r.reserve(26);
  r.set("ad", s.ad);
  r.set("rk", s.rk);
  r.set("dhs", Value::record({{"sk", s.dhs.sk}, {"pub", s.dhs.pub}}));
  r.set("dhr", bytesOrNull(s.dhr));
  r.set("cks", bytesOrNull(s.cks));
  r.set("ckr", bytesOrNull(s.ckr));
  r.set("ns", s.ns);
  r.set("nr", s.nr);
  r.set("pn", s.pn);
  r.set("tks", s.tks);
  r.set("tkr", s.tkr);
  r.set("tagOut", s.tagOut);
  r.set("tagIn", s.tagIn);
  r.set("seenIn", indexList(s.seenIn));
  r.set("skipped", std::move(skipped));
  // Omitted only when no keys are skipped and hasSkippedAt is false, which is how a new session is
  // stored; the member's presence restores hasSkippedAt on reading.
  if (s.hasSkippedAt || !s.skipped.empty()) r.set("skippedAt", std::move(skippedAt));
  r.set("initiator", s.initiator);
  r.set("pqEpoch", s.pqEpoch);
  r.set("pqOffer",
        s.pqOffer ? Value::record({{"epoch", s.pqOffer->epoch}, {"seed", s.pqOffer->seed}}) : Value(nullptr));
  r.set("pqSecret",
        s.pqSecret ? Value::record(
                         {{"epoch", s.pqSecret->epoch}, {"ss", s.pqSecret->ss}, {"mixOnSend", s.pqSecret->mixOnSend}})
                   : Value(nullptr));
  r.set("tkrNext", bytesOrNull(s.tkrNext));
  r.set("prevIn",
        s.prevIn ? Value::record(
                       {{"tkr", s.prevIn->tkr}, {"tagIn", s.prevIn->tagIn}, {"seenIn", indexList(s.prevIn->seenIn)}})
                 : Value(nullptr));
  r.set("pqMsgs", s.pqMsgs);
  r.set("pqAt", s.pqAt);
  return Value(std::move(r));
}

std::optional<Session> sessionFromValue(const Value& v) {
  if (!v.isRecord()) return std::nullopt;
  Reader r{v};
  Session s;
  s.ad = r.bytes("ad", 64);
  s.rk = r.bytes("rk", 32);
  // The nested "dhs" record has its own Reader; its flag is combined with the top-level one at the
  // end.
  Reader dhs{v["dhs"]};
  s.dhs.sk = dhs.bytes("sk", 32);
  s.dhs.pub = dhs.bytes("pub", 32);
  s.dhr = r.bytesOrNull("dhr", 32);
  s.cks = r.bytesOrNull("cks", 32);
  s.ckr = r.bytesOrNull("ckr", 32);
  s.ns = r.u32("ns");
  s.nr = r.u32("nr");
  s.pn = r.u32("pn");
  s.tks = r.bytes("tks", 32);
  s.tkr = r.bytes("tkr", 32);
  s.tagOut = r.u32("tagOut");
  s.tagIn = r.u32("tagIn");
  s.seenIn = r.indexes("seenIn");
  const Map* skipped = v["skipped"].getMap();
  const Value* atValue = v.get("skippedAt");
  const Map* at = atValue ? atValue->getMap() : nullptr;
  // "skipped" must be a map; "skippedAt" may be absent, but if present it must be a map.
  if (!skipped || (atValue && !at)) return std::nullopt;
  s.hasSkippedAt = at != nullptr;
  for (const auto& [key, value] : *skipped) {
    auto id = key.getText();
    auto mk = value.getBytes();
    if (!id || !mk || mk->size() != 32) return std::nullopt;
    // Every skipped id needs an integer timestamp under the same id, so any skipped key without
    // "skippedAt" refuses the session; extra timestamps with no matching key are ignored.
    const Value* when = at ? at->find(*id) : nullptr;
    auto ms = when ? when->getInt() : std::nullopt;
    if (!ms) return std::nullopt;
    s.skipped.push_back({std::string(*id), Bytes(mk->begin(), mk->end()), *ms});
  }
  s.initiator = r.boolean("initiator");
  s.pqEpoch = r.u32("pqEpoch");
  // A non-null offer is read as a nested record; a member of another type, such as an integer,
  // fails its reads and refuses the session at once.
  if (const Value* o = r.nullable("pqOffer")) {
    Reader ro{*o};
    s.pqOffer = PqOffer{ro.u32("epoch"), ro.bytes("seed", 64)};
    if (!ro.ok) return std::nullopt;
  }
  if (const Value* p = r.nullable("pqSecret")) {
    Reader rp{*p};
    s.pqSecret = PqSecret{rp.u32("epoch"), rp.bytes("ss", 32), rp.boolean("mixOnSend")};
    if (!rp.ok) return std::nullopt;
  }
  s.tkrNext = r.bytesOrNull("tkrNext", 32);
  if (const Value* p = r.nullable("prevIn")) {
    Reader rp{*p};
    s.prevIn = PrevIn{rp.bytes("tkr", 32), rp.u32("tagIn"), rp.indexes("seenIn")};
    if (!rp.ok) return std::nullopt;
  }
  // The message count must be non-negative, while the timestamp accepts the whole int64 range.
  s.pqMsgs = r.integer("pqMsgs");
  s.pqAt = r.integer("pqAt", std::numeric_limits<std::int64_t>::min());
  // This single check covers every top-level and "dhs" read above, which kept going after a
  // failure.
  if (!r.ok || !dhs.ok) return std::nullopt;
  return s;
}

Value toValue(const GroupState& s) {
  Array members;
  // Members are stored as a list of records in their original order.
  for (const auto& m : s.members)
    members.push_back(Value::record({{"ownerPub", m.ownerPub}, {"idXPub", m.idXPub}, {"name", m.name}}));
  return Value::record(
      {{"groupId", s.groupId}, {"epoch", s.epoch}, {"admin", s.admin}, {"members", Value(std::move(members))}});
}

std::optional<GroupState> groupStateFromValue(const Value& v) {
  if (!v.isRecord()) return std::nullopt;
  Reader r{v};
  GroupState s;
  s.groupId = r.bytes("groupId", kGroupIdBytes);
  s.epoch = r.u32("epoch");
  s.admin = r.bytes("admin", 32);
  const Array* members = v["members"].getArray();
  // The member count is capped before any member is read.
  if (!members || members->size() > kMaxGroupMembers) return std::nullopt;
  for (const auto& m : *members) {
    Reader rm{m};
    GroupMember gm{rm.bytes("ownerPub", 32), rm.bytes("idXPub", 32), rm.text("name")};
    if (!rm.ok) return std::nullopt;
    s.members.push_back(std::move(gm));
  }
  if (!r.ok) return std::nullopt;
  return s;
}

Value toValue(const GroupRecord& g) {
  Map epochs;
  // Epochs become map keys stored as integers, each mapped to a list of owner strings.
  for (const auto& [epoch, owners] : g.epochs) {
    Array list;
    for (const auto& o : owners) list.emplace_back(o);
    epochs.set(Value(epoch), Value(std::move(list)));
  }
  return Value::record({{"state", toValue(g.state)}, {"epochs", Value(std::move(epochs))}, {"left", g.left}});
}

std::optional<GroupRecord> groupRecordFromValue(const Value& v) {
  if (!v.isRecord()) return std::nullopt;
  GroupRecord g;
  auto state = groupStateFromValue(v["state"]);
  const Map* epochs = v["epochs"].getMap();
  auto left = v.getBool("left");
  if (!state || !epochs || !left) return std::nullopt;
  g.state = std::move(*state);
  g.left = *left;
  for (const auto& [key, value] : *epochs) {
    auto epoch = key.getInt();
    const Array* owners = value.getArray();
    // Keys must be integers within the uint32 range and values must be arrays of text, or the
    // whole record is refused.
    if (!epoch || *epoch < 0 || *epoch > std::numeric_limits<std::uint32_t>::max() || !owners) return std::nullopt;
    std::vector<std::string> list;
    for (const auto& o : *owners) {
      auto t = o.getText();
      if (!t) return std::nullopt;
      list.emplace_back(*t);
    }
    g.epochs[static_cast<std::uint32_t>(*epoch)] = std::move(list);
  }
  return g;
}

Value toValue(const VerifiedBundle& b) {
  Array devices;
  for (const auto& d : b.devices) devices.emplace_back(d);
  return Value::record({{"ownerPub", b.ownerPub},
                        {"idXPub", b.idXPub},
                        {"spkId", b.spkId},
                        {"spkXPub", b.spkXPub},
                        {"spkKemPub", b.spkKemPub},
                        {"created", BigInt::fromUint(b.created)},
                        {"devices", Value(std::move(devices))}});
}

std::optional<VerifiedBundle> bundleFromValue(const Value& v) {
  if (!v.isRecord()) return std::nullopt;
  Reader r{v};
  VerifiedBundle b;
  b.ownerPub = r.bytes("ownerPub", 32);
  b.idXPub = r.bytes("idXPub", 32);
  b.spkId = r.u32("spkId");
  b.spkXPub = r.bytes("spkXPub", 32);
  // 1184 bytes is the ML-KEM-768 public key size.
  b.spkKemPub = r.bytes("spkKemPub", 1184);
  const BigInt* created = v["created"].getBigInt();
  auto createdValue = created ? created->toUint() : std::nullopt;
  const Array* devices = v["devices"].getArray();
  if (!createdValue || !devices) return std::nullopt;
  b.created = *createdValue;
  for (const auto& d : *devices) {
    auto bytes = d.getBytes();
    if (!bytes || bytes->size() != 32) return std::nullopt;
    b.devices.emplace_back(bytes->begin(), bytes->end());
  }
  if (!r.ok) return std::nullopt;
  return b;
}

}  // namespace quillet::protocol
