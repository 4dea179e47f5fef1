// Typed requests for every endpoint of the relay and the indexers.
//
// Each endpoint has a builder that returns a Call<T>: where the request goes,
// its path and JSON body (fields in the order the service expects), and how
// the answer is read into T. call() performs it:
//
//   api::Config c = co_await call(transport, api::config(), asio::use_awaitable);
//   auto sent = co_await call(transport, api::send(slot, token), asio::use_awaitable);
//
// Failures: everything request.h lists (ServiceError with status, message and
// body; TransportError; operation_aborted), plus AnswerError when a success
// answer lacks a field the caller needs or holds one of the wrong kind or
// size. Answers are read defensively: hex is checked digit by digit and for
// its length, numbers for kind and range; list entries that are malformed are
// dropped one by one where the list is a set of independent items (registry
// entries, bundles, bucket messages) and fail the whole answer where the
// items belong together (token evaluations, tree leaves).
//
// Byte strings in requests are sent as lowercase hex; ids that come from the
// service (order and join ids) and names are percent-encoded into paths.
//
// Threads: builders and readers are pure; call() runs on the engine thread.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/platform/transport.h"
#include "client/protocol/bytes.h"
#include "client/protocol/value.h"
#include "client/service/request.h"
#include "client/service/service_error.h"

namespace quillet::service::api {

using protocol::Bytes;
using protocol::ByteView;
using protocol::Value;

enum class Target { Relay, Indexer };

template <class T>
struct Call {
  Target target = Target::Relay;
  std::string path;           // below the relay base or an indexer base
  std::optional<Value> body;  // POST when present, else GET
  // The typed answer, or nothing when the answer is malformed.
  std::function<std::optional<T>(const Value&)> read;
};

// An answer whose fields the client does not read.
struct Empty {};

// ---- Answers -------------------------------------------------------------

struct Config {
  Bytes tokenPublicKey;  // 32 bytes
  std::string network;
  std::int64_t msgFee = 0;     // sompi per message
  std::int64_t plusPrice = 0;  // sompi per month of the plan
  std::int64_t creditsPerMonth = 0;
  bool feedback = false;  // absent: false
  bool testnet() const { return network.rfind("testnet", 0) == 0; }
};

struct Account {
  std::string kind;
  std::int64_t credits = 0;
  std::string info;  // absent: ""
};

struct Tokens {
  std::vector<Bytes> evaluated;  // 32 bytes each, at most as many as sent
  Bytes proof;                   // 64 bytes
  std::string info;
  std::int64_t remaining = 0;
};

struct Sent {
  std::string txid;
};

struct Puzzle {
  std::string challenge;  // the text as received: non-empty, even length, hex
  unsigned bits = 0;      // 0..256
};

struct NameCheck {
  bool available = false;
  bool lapsed = false;  // absent: false
  std::string reason;   // absent: ""
};

struct FreeName {
  std::string name;
  Bytes account;  // 32 bytes
};

// The answer of a plan order, a renewal and a top-up.
struct OrderCreated {
  std::string order;
  Bytes claim;              // 32 bytes
  std::string kind;         // plan orders only: "claim" or another value; absent: ""
  std::int64_t amount = 0;  // sompi
  std::string address;      // the Kaspa payment address
};

struct OrderStatus {
  std::string status;
  std::optional<std::string> error;
  std::optional<std::int64_t> extraSompi;
};

struct Pool {
  bool enabled = false;
  // The rest is required when enabled and defaults to zero or empty otherwise.
  std::int64_t epoch = 0;
  std::int64_t maxEpochs = 0;
  Bytes cov;      // 32 bytes
  Bytes rootNow;  // 32 bytes
  std::int64_t pricePerEpoch = 0;
  std::int64_t joinFeeReserve = 0;
  std::int64_t members = 0;
  std::int64_t buckets = 0;
  std::int64_t queued = 0;
  std::optional<std::int64_t> provingN;  // `proving.n`
};

struct PoolJoin {
  std::string id;
  std::string address;
  std::int64_t amount = 0;
  double need = 0;
  std::string status;
};

struct PoolJoinStatus {
  std::string status;
  std::optional<std::string> error;
  std::optional<std::int64_t> leafIdx, start, end;
};

struct PoolTree {
  Bytes root;                 // 32 bytes
  std::vector<Bytes> leaves;  // 32 bytes each
};

struct PoolSlot {
  std::string state;
  std::optional<std::string> error;
  std::optional<Bytes> root;  // 32 bytes
};

struct PoolMember {
  std::int64_t leafIdx = 0, start = 0, end = 0;
};

struct RegistryEntry {
  std::string name;
  Bytes owner;              // 32 bytes; all zero when the name has no owner
  std::int64_t expiry = 0;  // DAA score; 0 for a free name
};
struct RegistryBucket {
  std::vector<RegistryEntry> entries;
};

struct OwnedName {
  std::string name;
  std::int64_t expiry = 0;
};
struct OwnerNames {
  std::vector<OwnedName> entries;
};

struct BundleEntry {
  Bytes tag;  // 16 bytes
  Bytes p;    // the 1536-byte slot
};
struct Bundles {
  std::vector<BundleEntry> bundles;
};

struct BucketMessage {
  Value id;        // a text or a number, compared for equality only
  Bytes p;         // the 1536-byte slot
  unsigned b = 0;  // inbox bucket 0..4095
};
struct BucketMessages {
  std::vector<BucketMessage> messages;
  std::int64_t now = 0;  // the indexer's time in ms: the next `since`
};

struct Tip {
  std::int64_t daa = 0;
};

// ---- Request parts -------------------------------------------------------

struct PowProof {
  std::string challenge;  // exactly as received
  std::string nonce;
};

struct SendToken {
  std::string info;
  Bytes input;   // 32 bytes
  Bytes output;  // 64 bytes
};

struct ReportMessage {
  std::string from;  // "reported" or "reporter"
  std::string text;  // at most 2000 characters (the caller cuts)
  std::int64_t t = 0;
};

struct Report {
  std::string name;
  std::string reason;
  std::string note;  // at most 1000 characters (the caller cuts)
  bool group = false;
  std::vector<ReportMessage> messages;
};

struct Feedback {
  std::string kind;
  std::string text;
  std::string contact;
  std::string heard;  // possibly empty
  // version and platform are filled in from the platform layer.
};

// ---- Relay ---------------------------------------------------------------

Call<Config> config();
Call<Account> account(ByteView accountSecret);
Call<Tokens> tokens(ByteView accountSecret, const std::vector<Bytes>& blinded);
Call<Sent> send(ByteView slot, const SendToken& token);
Call<Empty> bundle(ByteView slot);
Call<Puzzle> pow();
Call<Puzzle> powCover();
Call<Empty> cover(ByteView slot, const PowProof& pow);
Call<Empty> report(const Report& report);
Call<Empty> feedback(const Feedback& feedback);
Call<NameCheck> checkName(std::string_view name);
Call<FreeName> registerFreeName(ByteView owner, int n, const PowProof& pow, ByteView claim);
Call<OrderCreated> plusOrder(std::string_view name, ByteView owner, std::int64_t months, ByteView claim);
Call<OrderCreated> plusRenew(std::string_view name, std::int64_t months, ByteView claim);
Call<OrderCreated> topupOrder(double kas, ByteView claim);
Call<OrderStatus> orderStatus(std::string_view orderId);
Call<Empty> orderTestPay(std::string_view orderId);
Call<Pool> pool();
Call<PoolJoin> poolJoin(ByteView idCommit, std::int64_t epochs);
Call<PoolJoinStatus> poolJoinStatus(std::string_view joinId);
Call<Empty> poolJoinTestPay(std::string_view joinId);
Call<PoolTree> poolTree(std::int64_t epoch);
Call<PoolSlot> poolSlot(ByteView slotKey);
Call<PoolMember> poolMember(ByteView idCommit);
Call<Empty> poolClaim(Value receipt);
Call<Sent> poolSend(ByteView key, ByteView root, ByteView sig, ByteView slot);

// The `root` a 409 answer of poolSend carries (32 bytes), if any.
std::optional<Bytes> staleRoot(const ServiceError& error);

// ---- Indexers ------------------------------------------------------------

Call<RegistryBucket> registryBucket(unsigned bucket);
Call<OwnerNames> registryOwner(ByteView owner);
Call<Bundles> bundles(unsigned bucket);
Call<BucketMessages> buckets(const std::vector<unsigned>& inboxBuckets, std::int64_t since);
Call<Tip> tip();

}  // namespace quillet::service::api

namespace quillet::service {

// Performs a typed request; see the top of this file for its failures.
template <class T>
asio::awaitable<T> call(platform::Transport& transport, api::Call<T> c) {
  // The awaited operations are built as named locals first: GCC 12 may
  // destroy temporaries of a co_await expression twice.
  Value answer;
  if (c.target == api::Target::Relay) {
    auto op = relayRequest(transport, std::move(c.path), std::move(c.body));
    answer = co_await std::move(op);
  } else {
    auto op = indexerRequest(transport, std::move(c.path));
    answer = co_await std::move(op);
  }
  std::optional<T> out = c.read(answer);
  if (!out) throw AnswerError();
  co_return std::move(*out);
}

// Completion signature void(std::exception_ptr, T).
template <class T, class Token>
auto call(platform::Transport& transport, api::Call<T> c, Token&& token) {
  return asio::co_spawn(transport.executor(), call(transport, std::move(c)), std::forward<Token>(token));
}

// Push registration: POST of { token, env: "production", buckets } to the
// service's push URL, straight through the transport routing. Yields whether
// the status was a success; fails only when no answer arrived.
asio::awaitable<bool> registerPush(platform::Transport& transport, std::string token, std::vector<unsigned> buckets);
template <class Token>
auto registerPush(platform::Transport& transport, std::string token, std::vector<unsigned> buckets, Token&& t) {
  return asio::co_spawn(transport.executor(), registerPush(transport, std::move(token), std::move(buckets)),
                        std::forward<Token>(t));
}

}  // namespace quillet::service
