// Service answers: the input is an answer body as the relay or an indexer
// might send it. It goes through the answer rules (readAnswer, for a success
// and for refusals, with the stale root of a 409) and every endpoint's reader.
// A token answer is also checked the way the client checks it: the batched
// proof against the relay's key, and outputs a proof vouches for must be the
// ones the key gives, so no answer can make a wrong token look proven.
#include <cstdlib>

#include "client/protocol/poprf.h"
#include "client/service/api.h"
#include "client/service/request.h"

using namespace quillet;
using namespace quillet::service;
using protocol::Bytes;
using protocol::Value;

namespace {

// The relay's key and one batch of blinded inputs, fixed for every run.
struct Batch {
  Bytes secretKey, publicKey;
  std::vector<Bytes> inputs, blinds, blinded;
  Batch() {
    auto keys = protocol::poprf::deriveKeyPair(Bytes(32, 7), protocol::utf8("fuzz"));
    secretKey = keys->secretKey;
    publicKey = keys->publicKey;
    for (std::uint8_t i = 0; i < 4; ++i) {
      Bytes input(32, static_cast<std::uint8_t>(0x40 + i));
      Bytes blind(32, 0);
      blind[0] = static_cast<std::uint8_t>(i + 1);  // small canonical scalars
      auto b = protocol::poprf::blindWithScalar(input, protocol::utf8("2026-12-16"), publicKey, blind);
      inputs.push_back(input);
      blinds.push_back(blind);
      blinded.push_back(b->blindedElement);
    }
  }
};

const Batch& batch() {
  static const Batch b;
  return b;
}

void checkTokens(const api::Tokens& t) {
  const Batch& b = batch();
  std::size_t k = t.evaluated.size();
  if (k == 0 || k > b.inputs.size()) return;
  std::vector<Bytes> inputs(b.inputs.begin(), b.inputs.begin() + k), blinds(b.blinds.begin(), b.blinds.begin() + k),
      blinded(b.blinded.begin(), b.blinded.begin() + k);
  auto tweak = protocol::poprf::blindWithScalar(inputs[0], protocol::view(t.info), b.publicKey, blinds[0]);
  if (!tweak) return;
  auto outputs = protocol::poprf::finalizeBatch(inputs, blinds, t.evaluated, blinded, t.proof, protocol::view(t.info),
                                                tweak->tweakedKey);
  if (!outputs) return;
  if (outputs->size() != k) std::abort();
  for (std::size_t i = 0; i < k; ++i) {
    auto expected = protocol::poprf::evaluate(b.secretKey, inputs[i], protocol::view(t.info));
    if (!expected || !protocol::bytesEqual(*expected, (*outputs)[i])) std::abort();
  }
}

template <class T>
std::optional<T> readWith(const api::Call<T>& call, const Value& v) {
  return call.read(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  Bytes key(32, 1), owner(32, 2);
  for (int status : {200, 404, 409, 500}) {
    platform::HttpResponse response;
    response.status = status;
    response.body = body;
    try {
      (void)readAnswer(response);
      if (status != 200) std::abort();  // a refusal is never an answer
    } catch (const ServiceError& e) {
      if (e.status != status) std::abort();
      (void)api::staleRoot(e);
    }
  }
  std::optional<Value> v = protocol::parseJson(body);
  if (!v) return 0;

  (void)readWith(api::config(), *v);
  (void)readWith(api::account(key), *v);
  if (auto t = readWith(api::tokens(key, batch().blinded), *v)) {
    if (t->evaluated.size() > batch().blinded.size() || t->proof.size() != 64) std::abort();
    checkTokens(*t);
  }
  (void)readWith(api::send(Bytes(1536, 0), api::SendToken{"i", key, Bytes(64, 0)}), *v);
  (void)readWith(api::pow(), *v);
  (void)readWith(api::checkName("bob-12"), *v);
  (void)readWith(api::registerFreeName(owner, 0, api::PowProof{"00", "1"}, key), *v);
  (void)readWith(api::plusOrder("bob-12", owner, 1, key), *v);
  (void)readWith(api::topupOrder(1, key), *v);
  (void)readWith(api::orderStatus("o1"), *v);
  (void)readWith(api::pool(), *v);
  (void)readWith(api::poolJoin(key, 1), *v);
  (void)readWith(api::poolJoinStatus("j1"), *v);
  (void)readWith(api::poolTree(1), *v);
  (void)readWith(api::poolSlot(key), *v);
  (void)readWith(api::poolMember(key), *v);
  (void)readWith(api::poolSend(key, key, Bytes(64, 0), Bytes(1536, 0)), *v);
  if (auto r = readWith(api::registryBucket(0), *v))
    for (const auto& e : r->entries)
      if (e.owner.size() != 32) std::abort();
  (void)readWith(api::registryOwner(owner), *v);
  if (auto b = readWith(api::bundles(0), *v))
    for (const auto& e : b->bundles)
      if (e.tag.size() != 16 || e.p.size() != 1536) std::abort();
  if (auto m = readWith(api::buckets({0, 1}, 0), *v))
    for (const auto& e : m->messages)
      if (e.p.size() != 1536 || e.b > 4095) std::abort();
  (void)readWith(api::tip(), *v);
  return 0;
}
