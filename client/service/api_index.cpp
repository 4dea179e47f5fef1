// Typed requests of the indexers' endpoints, and the push registration.
#include "client/platform/url.h"
#include "client/service/api.h"
#include "client/service/api_fields.h"

namespace quillet::service::api {

namespace {

using namespace fields;

// Builds an indexer call: it never has a body, so call() sends it through indexerRequest with the
// path alone and never as a POST.
template <class T>
Call<T> get(std::string path, std::function<std::optional<T>(const Value&)> read) {
  return Call<T>{Target::Indexer, std::move(path), std::nullopt, std::move(read)};
}

// The array member `name`, or nullptr when missing or not an array.
const protocol::Array* array(const Value& v, std::string_view name) {
  // Gives null both when the member is missing and when it holds another kind. Each list reader
  // below then yields nothing, which call() turns into AnswerError.
  const Value* a = v.get(name);
  return a ? a->getArray() : nullptr;
}

}  // namespace

Call<RegistryBucket> registryBucket(unsigned bucket) {
  return get<RegistryBucket>("/v1/registry/bucket/" + std::to_string(bucket),
                             [](const Value& v) -> std::optional<RegistryBucket> {
                               // A missing or non-array "entries" fails the whole answer. An empty
                               // array yields an empty bucket.
                               const protocol::Array* entries = array(v, "entries");
                               if (!entries) return std::nullopt;
                               RegistryBucket out;
                               for (const Value& e : *entries) {
                                 auto name = text(e, "name");
                                 auto owner = hex(e, "owner", 32);
                                 auto expiry = integer(e, "expiry");
                                 // A malformed entry is dropped and the rest are kept. An entry is
                                 // malformed when its name is not text, its owner is not exactly
                                 // 64 hex digits, or its expiry is negative or not an integer.
                                 if (all(name, owner, expiry)) out.entries.push_back({*name, *owner, *expiry});
                               }
                               return out;
                             });
}

Call<OwnerNames> registryOwner(ByteView owner) {
  // The owner goes into the path as lowercase hex.
  return get<OwnerNames>("/v1/registry/owner/" + protocol::toHex(owner),
                         [](const Value& v) -> std::optional<OwnerNames> {
                           const protocol::Array* entries = array(v, "entries");
                           if (!entries) return std::nullopt;
                           OwnerNames out;
                           for (const Value& e : *entries) {
                             auto name = text(e, "name");
                             auto expiry = integer(e, "expiry");
                             // As with registry buckets, an entry without a text name or a
                             // non-negative integer expiry is skipped rather than failing the
                             // list.
                             if (all(name, expiry)) out.entries.push_back({*name, *expiry});
                           }
                           return out;
                         });
}

Call<Bundles> bundles(unsigned bucket) {
  return get<Bundles>("/v1/bundles/" + std::to_string(bucket), [](const Value& v) -> std::optional<Bundles> {
    const protocol::Array* list = array(v, "bundles");
    if (!list) return std::nullopt;
    Bundles out;
    for (const Value& e : *list) {
      // The tag must be exactly kTagBytes and the payload exactly one slot. Otherwise the bundle
      // alone is dropped.
      auto tag = hex(e, "tag", protocol::kTagBytes);
      auto p = slot(e, "p");
      if (all(tag, p)) out.bundles.push_back({*tag, *p});
    }
    return out;
  });
}

Call<BucketMessages> buckets(const std::vector<unsigned>& inboxBuckets, std::int64_t since) {
  // For buckets {3, 17} and since 0 the path becomes "/v1/buckets?b=3,17&since=0". An empty list
  // gives "b=&since=0".
  std::string path = "/v1/buckets?b=";
  for (std::size_t i = 0; i < inboxBuckets.size(); ++i) {
    if (i) path += ',';
    path += std::to_string(inboxBuckets[i]);
  }
  path += "&since=" + std::to_string(since);
  return get<BucketMessages>(std::move(path), [](const Value& v) -> std::optional<BucketMessages> {
    const protocol::Array* list = array(v, "messages");
    // "now" is required and must be non-negative, because callers pass it back as the next
    // `since`.
    auto now = integer(v, "now");
    if (!list || !now) return std::nullopt;
    BucketMessages out;
    out.now = *now;
    for (const Value& m : *list) {
      const Value* id = m.get("id");
      auto p = slot(m, "p");
      // The bucket must lie in 0..kBucketCount-1. An id of any kind other than text or number
      // drops the message, as does a bad slot or bucket.
      auto b = integer(m, "b", 0, protocol::kBucketCount - 1);
      if (id && (id->isText() || id->isNumber()) && all(p, b))
        out.messages.push_back({*id, *p, static_cast<unsigned>(*b)});
    }
    return out;
  });
}

Call<Tip> tip() {
  return get<Tip>("/v1/tip", [](const Value& v) -> std::optional<Tip> {
    // A missing, non-integer or negative daa fails the answer.
    auto daa = integer(v, "daa");
    if (!daa) return std::nullopt;
    return Tip{*daa};
  });
}

}  // namespace quillet::service::api

namespace quillet::service {

// Bypasses relayRequest and readAnswer, so a refusal never becomes a ServiceError here. Any status
// outside 200..299 yields false, while a routing failure propagates as an exception.
asio::awaitable<bool> registerPush(platform::Transport& transport, std::string token, std::vector<unsigned> buckets) {
  protocol::Array list;
  for (unsigned b : buckets) list.emplace_back(b);
  Value body = Value::record({{"token", std::move(token)}, {"env", "production"}, {"buckets", Value(std::move(list))}});
  platform::HttpRequest request;
  request.method = "POST";
  request.url = transport.endpoints().serviceUrlOf(kPushPath);
  request.headers.emplace_back("content-type", "application/json");
  request.body = protocol::toJson(body);
  auto op = transport.route(std::move(request), asio::use_awaitable);
  platform::HttpResponse response = co_await std::move(op);
  co_return response.status >= 200 && response.status <= 299;
}

}  // namespace quillet::service
