// Typed requests of the relay's endpoints.
#include <algorithm>

#include "client/platform/mode.h"
#include "client/platform/url.h"
#include "client/service/api.h"
#include "client/service/api_fields.h"

namespace quillet::service::api {

namespace {

using namespace fields;
using protocol::toHex;

// Relay GET: the body stays empty, which call() reads as GET.
template <class T>
Call<T> get(std::string path, std::function<std::optional<T>(const Value&)> read) {
  return Call<T>{Target::Relay, std::move(path), std::nullopt, std::move(read)};
}

// Relay POST: the present body both selects POST and is the JSON sent, with its fields in the
// record order given by each builder.
template <class T>
Call<T> post(std::string path, Value body, std::function<std::optional<T>(const Value&)> read) {
  return Call<T>{Target::Relay, std::move(path), std::move(body), std::move(read)};
}

// Accepts any success answer unchanged. It is used where the client reads no fields, so only a
// refusal or transport failure can fail these calls.
std::optional<Empty> anything(const Value&) { return Empty{}; }

std::optional<Sent> readSent(const Value& v) {
  auto txid = text(v, "txid");
  if (!txid) return std::nullopt;
  return Sent{*txid};
}

// The challenge is kept as the received text because PowProof must send it back exactly. It still
// has to be non-empty and parse as hex, and bits must be within 0..256.
std::optional<Puzzle> readPuzzle(const Value& v) {
  auto challenge = text(v, "challenge");
  auto bits = integer(v, "bits", 0, 256);
  Bytes ignored;
  if (!challenge || !bits || challenge->empty() || !protocol::parseHex(*challenge, ignored)) return std::nullopt;
  return Puzzle{*challenge, static_cast<unsigned>(*bits)};
}

// Shared by plusOrder, plusRenew and topupOrder. Only kind may be absent (it becomes ""). The
// order id must be non-empty because it is later percent-encoded into the status path, and amount
// must be non-negative.
std::optional<OrderCreated> readOrder(const Value& v) {
  auto order = text(v, "order");
  auto claim = hex(v, "claim", 32);
  auto kind = textOr(v, "kind", "");
  auto amount = integer(v, "amount");
  auto address = text(v, "address");
  if (!all(order, claim, kind, amount, address) || order->empty()) return std::nullopt;
  return OrderCreated{*order, *claim, *kind, *amount, *address};
}

// An optional member: missing is fine (nothing inside), present must be of the
// right kind (else the outer nothing).
template <class T, class F>
std::optional<std::optional<T>> optionalField(const Value& v, std::string_view name, F read) {
  // The outer optional means "well-formed", the inner one "present". For {"status":"x"} the error
  // reads as outer set and inner empty. For {"error":5} the outer is empty, so the whole answer
  // fails.
  if (!v.has(name)) return std::optional<T>{};
  auto r = read(v, name);
  if (!r) return std::nullopt;
  return std::optional<T>{*r};
}

std::optional<std::optional<std::string>> optionalText(const Value& v, std::string_view name) {
  return optionalField<std::string>(v, name, [](const Value& x, std::string_view n) { return text(x, n); });
}

std::optional<std::optional<std::int64_t>> optionalInt(const Value& v, std::string_view name) {
  return optionalField<std::int64_t>(v, name, [](const Value& x, std::string_view n) { return integer(x, n); });
}

Value powValue(const PowProof& p) { return Value::record({{"challenge", p.challenge}, {"nonce", p.nonce}}); }

// Percent-encodes the id so that one supplied by the service, even with '/' or '?', stays a single
// path segment.
std::string idPath(std::string_view prefix, std::string_view id) {
  return std::string(prefix) + platform::encodeUriComponent(id);
}

}  // namespace

Call<Config> config() {
  return get<Config>("/v1/config", [](const Value& v) -> std::optional<Config> {
    auto key = hex(v, "tokenPublicKey", 32);
    auto network = text(v, "network");
    auto msgFee = integer(v, "msgFee");
    auto plusPrice = integer(v, "plusPrice");
    auto creditsPerMonth = integer(v, "creditsPerMonth");
    // A missing feedback flag counts as false, but a present non-boolean one fails the whole
    // config.
    auto feedback = booleanOr(v, "feedback", false);
    if (!all(key, network, msgFee, plusPrice, creditsPerMonth, feedback)) return std::nullopt;
    return Config{*key, *network, *msgFee, *plusPrice, *creditsPerMonth, *feedback};
  });
}

Call<Account> account(ByteView accountSecret) {
  return post<Account>("/v1/account", Value::record({{"account", toHex(accountSecret)}}),
                       [](const Value& v) -> std::optional<Account> {
                         auto kind = text(v, "kind");
                         // The lower bound is lifted to INT64_MIN so that a negative credit
                         // balance is accepted. Every other integer here defaults to a minimum of
                         // 0.
                         auto credits = integer(v, "credits", INT64_MIN);
                         auto info = textOr(v, "info", "");
                         if (!all(kind, credits, info)) return std::nullopt;
                         return Account{*kind, *credits, *info};
                       });
}

Call<Tokens> tokens(ByteView accountSecret, const std::vector<Bytes>& blinded) {
  protocol::Array list;
  for (const Bytes& b : blinded) list.emplace_back(toHex(b));
  // The count is captured by value so the reader can reject more evaluations than blinded elements
  // were sent. Fewer are allowed.
  std::size_t sent = blinded.size();
  return post<Tokens>(
      "/v1/tokens", Value::record({{"account", toHex(accountSecret)}, {"blinded", Value(std::move(list))}}),
      [sent](const Value& v) -> std::optional<Tokens> {
        const Value* evaluated = v.get("evaluated");
        auto proof = hex(v, "proof", 64);
        auto info = text(v, "info");
        auto remaining = integer(v, "remaining", INT64_MIN);
        // The evaluations and the single 64-byte proof belong together, so one bad evaluation
        // below fails the whole answer instead of being dropped.
        if (!evaluated || !evaluated->isArray() || evaluated->size() > sent || !all(proof, info, remaining))
          return std::nullopt;
        Tokens out{{}, *proof, *info, *remaining};
        for (const Value& e : evaluated->asArray()) {
          auto t = e.getText();
          auto b = t ? hexBytes(*t, 32) : std::nullopt;
          if (!b) return std::nullopt;
          out.evaluated.push_back(std::move(*b));
        }
        return out;
      });
}

Call<Sent> send(ByteView slot, const SendToken& token) {
  // The token travels as a nested record of info, input and output, and the slot goes under
  // "payload" as hex.
  Value t = Value::record({{"info", token.info}, {"input", toHex(token.input)}, {"output", toHex(token.output)}});
  return post<Sent>("/v1/send", Value::record({{"payload", toHex(slot)}, {"token", std::move(t)}}), readSent);
}

Call<Empty> bundle(ByteView slot) {
  return post<Empty>("/v1/bundle", Value::record({{"payload", toHex(slot)}}), anything);
}

Call<Puzzle> pow() { return get<Puzzle>("/v1/pow", readPuzzle); }

Call<Puzzle> powCover() { return get<Puzzle>("/v1/pow/cover", readPuzzle); }

// The proof of work is nested under "pow" as a record of challenge and nonce, built by powValue.
Call<Empty> cover(ByteView slot, const PowProof& pow) {
  return post<Empty>("/v1/cover", Value::record({{"payload", toHex(slot)}, {"pow", powValue(pow)}}), anything);
}

// Each message becomes a record of from, text and t. Lengths are not checked here; the caller is
// expected to cut the text and note.
Call<Empty> report(const Report& r) {
  protocol::Array messages;
  for (const ReportMessage& m : r.messages)
    messages.push_back(Value::record({{"from", m.from}, {"text", m.text}, {"t", m.t}}));
  return post<Empty>("/v1/report",
                     Value::record({{"name", r.name},
                                    {"reason", r.reason},
                                    {"note", r.note},
                                    {"group", r.group},
                                    {"messages", Value(std::move(messages))}}),
                     anything);
}

// version and platform come from the platform constants rather than from Feedback. heard is sent
// even when empty.
Call<Empty> feedback(const Feedback& f) {
  return post<Empty>("/v1/feedback",
                     Value::record({{"kind", f.kind},
                                    {"text", f.text},
                                    {"contact", f.contact},
                                    {"version", platform::kClientVersion},
                                    {"platform", platform::kPlatformMode},
                                    {"heard", f.heard}}),
                     anything);
}

// available is required, while lapsed and reason fall back to false and "" when absent but fail
// when present with the wrong kind.
Call<NameCheck> checkName(std::string_view name) {
  return get<NameCheck>(idPath("/v1/names/check/", name), [](const Value& v) -> std::optional<NameCheck> {
    auto available = boolean(v, "available");
    auto lapsed = booleanOr(v, "lapsed", false);
    auto reason = textOr(v, "reason", "");
    if (!all(available, lapsed, reason)) return std::nullopt;
    return NameCheck{*available, *lapsed, *reason};
  });
}

// n is sent as a JSON integer. An empty returned name fails the answer, as does an account that is
// not 32 bytes of hex.
Call<FreeName> registerFreeName(ByteView owner, int n, const PowProof& pow, ByteView claim) {
  return post<FreeName>(
      "/v1/names/default",
      Value::record({{"owner", toHex(owner)}, {"n", n}, {"pow", powValue(pow)}, {"claim", toHex(claim)}}),
      [](const Value& v) -> std::optional<FreeName> {
        auto name = text(v, "name");
        auto account = hex(v, "account", 32);
        if (!all(name, account) || name->empty()) return std::nullopt;
        return FreeName{*name, *account};
      });
}

Call<OrderCreated> plusOrder(std::string_view name, ByteView owner, std::int64_t months, ByteView claim) {
  return post<OrderCreated>(
      "/v1/plus/order",
      Value::record({{"name", name}, {"owner", toHex(owner)}, {"months", months}, {"claim", toHex(claim)}}), readOrder);
}

Call<OrderCreated> plusRenew(std::string_view name, std::int64_t months, ByteView claim) {
  return post<OrderCreated>("/v1/plus/renew",
                            Value::record({{"name", name}, {"months", months}, {"claim", toHex(claim)}}), readOrder);
}

// kas is sent as a JSON number, so fractional amounts pass through unchanged.
Call<OrderCreated> topupOrder(double kas, ByteView claim) {
  return post<OrderCreated>("/v1/topup/order", Value::record({{"kas", kas}, {"claim", toHex(claim)}}), readOrder);
}

Call<OrderStatus> orderStatus(std::string_view orderId) {
  return get<OrderStatus>(idPath("/v1/order/", orderId), [](const Value& v) -> std::optional<OrderStatus> {
    auto status = text(v, "status");
    auto error = optionalText(v, "error");
    auto extra = optionalInt(v, "extraSompi");
    if (!all(status, error, extra)) return std::nullopt;
    // error and extraSompi may each be absent. extraSompi, when present, must be a non-negative
    // integer.
    return OrderStatus{*status, *error, *extra};
  });
}

Call<Empty> orderTestPay(std::string_view orderId) {
  // The empty record body is what makes this a POST rather than a GET.
  return post<Empty>(idPath("/v1/order/testpay/", orderId), Value(protocol::Record{}), anything);
}

Call<Pool> pool() {
  return get<Pool>("/v1/pool", [](const Value& v) -> std::optional<Pool> {
    auto enabled = boolean(v, "enabled");
    if (!enabled) return std::nullopt;
    Pool p;
    p.enabled = *enabled;
    // When enabled is false, every other member is ignored, even malformed ones, and the defaults
    // remain.
    if (!p.enabled) return p;
    auto epoch = integer(v, "epoch");
    auto maxEpochs = integer(v, "maxEpochs");
    auto cov = hex(v, "cov", 32);
    auto rootNow = hex(v, "rootNow", 32);
    auto price = integer(v, "pricePerEpoch");
    auto reserve = integer(v, "joinFeeReserve");
    auto members = integer(v, "members");
    auto buckets = integer(v, "buckets");
    auto queued = integer(v, "queued");
    if (!all(epoch, maxEpochs, cov, rootNow, price, reserve, members, buckets, queued)) return std::nullopt;
    p.epoch = *epoch;
    p.maxEpochs = *maxEpochs;
    p.cov = *cov;
    p.rootNow = *rootNow;
    p.pricePerEpoch = *price;
    p.joinFeeReserve = *reserve;
    p.members = *members;
    p.buckets = *buckets;
    p.queued = *queued;
    // proving is optional. If present it must be a record, and its n is again optional, so {}
    // leaves provingN empty while a non-integer n fails the answer.
    if (const Value* proving = v.get("proving")) {
      if (!proving->isRecord()) return std::nullopt;
      auto n = optionalInt(*proving, "n");
      if (!n) return std::nullopt;
      p.provingN = *n;
    }
    return p;
  });
}

Call<PoolJoin> poolJoin(ByteView idCommit, std::int64_t epochs) {
  return post<PoolJoin>("/v1/pool/join", Value::record({{"idCommit", toHex(idCommit)}, {"epochs", epochs}}),
                        [](const Value& v) -> std::optional<PoolJoin> {
                          auto id = text(v, "id");
                          auto address = text(v, "address");
                          auto amount = integer(v, "amount");
                          // need is a double and must be finite, so NaN or infinity fails the join
                          // answer.
                          auto need = number(v, "need");
                          auto status = text(v, "status");
                          if (!all(id, address, amount, need, status) || id->empty()) return std::nullopt;
                          return PoolJoin{*id, *address, *amount, *need, *status};
                        });
}

Call<PoolJoinStatus> poolJoinStatus(std::string_view joinId) {
  return get<PoolJoinStatus>(idPath("/v1/pool/join/", joinId), [](const Value& v) -> std::optional<PoolJoinStatus> {
    auto status = text(v, "status");
    auto error = optionalText(v, "error");
    auto leafIdx = optionalInt(v, "leafIdx");
    auto start = optionalInt(v, "start");
    auto end = optionalInt(v, "end");
    if (!all(status, error, leafIdx, start, end)) return std::nullopt;
    return PoolJoinStatus{*status, *error, *leafIdx, *start, *end};
  });
}

Call<Empty> poolJoinTestPay(std::string_view joinId) {
  return post<Empty>(idPath("/v1/pool/join/testpay/", joinId), Value(protocol::Record{}), anything);
}

Call<PoolTree> poolTree(std::int64_t epoch) {
  // A negative epoch appears in the path with its minus sign, as in "/v1/pool/tree/-1". Each leaf
  // must be exactly 32 bytes of hex, otherwise the whole tree is rejected.
  return get<PoolTree>("/v1/pool/tree/" + std::to_string(epoch), [](const Value& v) -> std::optional<PoolTree> {
    auto root = hex(v, "root", 32);
    const Value* leaves = v.get("leaves");
    if (!root || !leaves || !leaves->isArray()) return std::nullopt;
    PoolTree out{*root, {}};
    for (const Value& l : leaves->asArray()) {
      auto t = l.getText();
      auto b = t ? hexBytes(*t, 32) : std::nullopt;
      if (!b) return std::nullopt;
      out.leaves.push_back(std::move(*b));
    }
    return out;
  });
}

Call<PoolSlot> poolSlot(ByteView slotKey) {
  return get<PoolSlot>("/v1/pool/slot/" + toHex(slotKey), [](const Value& v) -> std::optional<PoolSlot> {
    auto state = text(v, "state");
    auto error = optionalText(v, "error");
    // root may be absent, but when present it must be exactly 32 bytes of hex or the slot answer
    // fails.
    auto root = optionalField<Bytes>(v, "root", [](const Value& x, std::string_view n) { return hex(x, n, 32); });
    if (!all(state, error, root)) return std::nullopt;
    return PoolSlot{*state, *error, *root};
  });
}

Call<PoolMember> poolMember(ByteView idCommit) {
  // All three indexes are required and must be non-negative integers.
  return get<PoolMember>("/v1/pool/member/" + toHex(idCommit), [](const Value& v) -> std::optional<PoolMember> {
    auto leafIdx = integer(v, "leafIdx");
    auto start = integer(v, "start");
    auto end = integer(v, "end");
    if (!all(leafIdx, start, end)) return std::nullopt;
    return PoolMember{*leafIdx, *start, *end};
  });
}

Call<Empty> poolClaim(Value receipt) {
  // The receipt is placed under "receipt" unchanged; its content is not checked here.
  return post<Empty>("/v1/pool/claim", Value::record({{"receipt", std::move(receipt)}}), anything);
}

Call<Sent> poolSend(ByteView key, ByteView root, ByteView sig, ByteView slot) {
  return post<Sent>(
      "/v1/pool/send",
      Value::record({{"key", toHex(key)}, {"root", toHex(root)}, {"sig", toHex(sig)}, {"payload", toHex(slot)}}),
      readSent);
}

std::optional<Bytes> staleRoot(const ServiceError& error) {
  // Only a 409 with a parsed body carries a stale root. Any other status, a missing body, or a
  // root that is not exactly 32 bytes of hex yields nothing.
  if (error.status != 409 || !error.body) return std::nullopt;
  return hex(*error.body, "root", 32);
}

}  // namespace quillet::service::api
