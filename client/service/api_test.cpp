// Typed requests: real round trips against the devnet (config, tip, puzzle
// and free-name registration, cover slot, orders, buckets), request forms,
// and defensive reading of malformed answers.
#include "client/service/api.h"

#include <gtest/gtest.h>

#include "client/platform/test_support.h"
#include "client/protocol/slot.h"
#include "client/service/pow.h"

namespace quillet::service {
namespace {

using platform::testing::DevnetProcess;
using platform::testing::FixedServer;
using platform::testing::Outcome;
using platform::testing::runToEnd;
using protocol::Bytes;
using protocol::Value;

// Pulls the ServiceError out of a failed outcome so a test can check its status and message. A
// success, or a failure of any other exception type, gives nullopt, so ASSERT_TRUE on the result
// also asserts that the service itself refused.
template <class T>
std::optional<ServiceError> serviceError(const Outcome<T>& o) {
  if (!o.error) return std::nullopt;
  try {
    std::rethrow_exception(o.error);
  } catch (const ServiceError& e) {
    return e;
  } catch (...) {
    return std::nullopt;
  }
}

class ApiDevnetTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: the directory exists before settings opens its
  // database, and io and devnet exist before transport and solver read their executor and URL.
  platform::testing::TempDir dir;
  platform::SqliteSettings settings{dir.path() / "quillet.db"};
  // Low puzzle difficulties (10 bits for names, 8 for cover slots) keep each solve short.
  DevnetProcess devnet{{"--pow-bits", "10", "--cover-pow-bits", "8"}};
  asio::io_context io;
  platform::Transport transport{io.get_executor(), {devnet.url(), "", "", devnet.url()}, settings, nullptr};
  PuzzleSolver solver{io.get_executor()};

  template <class T>
  Outcome<T> run(api::Call<T> c) {
    // Runs io until the call completes, so each request finishes before the test goes on.
    return runToEnd(io, call(transport, std::move(c)));
  }
  api::PowProof solved(const api::Puzzle& p) {
    std::optional<std::string> nonce;
    // An error still sets the nonce (to empty) so the wait below ends; the service then refuses
    // the empty proof instead of the test hanging.
    solver.solvePuzzle(p.challenge, p.bits, nullptr, [&](std::exception_ptr e, std::string n) { nonce = e ? "" : n; });
    // If runUntil gives up first, the failure is recorded and the proof carries an empty nonce.
    EXPECT_TRUE(platform::testing::runUntil(io, [&] { return nonce.has_value(); }));
    return {p.challenge, nonce.value_or("")};
  }
};

TEST_F(ApiDevnetTest, ConfigAndTip) {
  // The devnet reports a 32-byte token key, positive prices, a network that testnet() accepts, and
  // feedback turned on.
  auto c = run(api::config());
  ASSERT_TRUE(c.value) << c.message();
  EXPECT_EQ(c.value->tokenPublicKey.size(), 32u);
  EXPECT_EQ(c.value->network, "testnet-devnet");
  EXPECT_TRUE(c.value->testnet());
  EXPECT_GT(c.value->msgFee, 0);
  EXPECT_GT(c.value->plusPrice, 0);
  EXPECT_GT(c.value->creditsPerMonth, 0);
  EXPECT_TRUE(c.value->feedback);

  auto tip = run(api::tip());
  ASSERT_TRUE(tip.value) << tip.message();
  // The tip only has to carry a non-negative daa.
  EXPECT_GE(tip.value->daa, 0);
}

TEST_F(ApiDevnetTest, FreeNameRegistrationWithASolvedPuzzle) {
  // Flow: fetch a puzzle, solve it, register, reuse the proof, then read the result back through
  // the owner registry, the name check and the claim account.
  auto puzzle = run(api::pow());
  ASSERT_TRUE(puzzle.value) << puzzle.message();
  EXPECT_EQ(puzzle.value->bits, 10u);
  api::PowProof proof = solved(*puzzle.value);

  // Owner and claim are separate random keys; the registered account must equal the claim, not the
  // owner.
  Bytes owner = protocol::randomBytes(32), claim = protocol::randomBytes(32);
  auto name = run(api::registerFreeName(owner, 0, proof, claim));
  ASSERT_TRUE(name.value) << name.message();
  EXPECT_FALSE(name.value->name.empty());
  EXPECT_EQ(name.value->account, claim);

  // The puzzle was used once.
  auto reused =
      serviceError(run(api::registerFreeName(protocol::randomBytes(32), 0, proof, protocol::randomBytes(32))));
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->status, 400);

  auto mine = run(api::registryOwner(owner));
  ASSERT_TRUE(mine.value) << mine.message();
  // A fresh random owner owns exactly the one name just registered.
  ASSERT_EQ(mine.value->entries.size(), 1u);
  EXPECT_EQ(mine.value->entries[0].name, name.value->name);
  auto check = run(api::checkName(name.value->name));
  ASSERT_TRUE(check.value) << check.message();
  EXPECT_FALSE(check.value->available);

  auto acct = run(api::account(claim));
  ASSERT_TRUE(acct.value) << acct.message();
  // Registering puts credits on the claim account.
  EXPECT_GT(acct.value->credits, 0);

  // A name with characters that mean something in a URL stays one path segment.
  auto odd = run(api::checkName("a b/../c?d#e"));
  ASSERT_TRUE(odd.value) << odd.message();
  EXPECT_FALSE(odd.value->available);
}

TEST_F(ApiDevnetTest, CoverSlotWithAndWithoutASolvedPuzzleThenFoundInItsBucket) {
  // A random slot, so exactly one message is expected in its bucket below.
  Bytes slot = protocol::randomCoverSlot();
  auto wrong = run(api::powCover());
  ASSERT_TRUE(wrong.value);
  // A nonce that does not solve the puzzle (8 bits: "0" fails 255 times in 256).
  api::PowProof bad{wrong.value->challenge, "0"};
  api::PowProof good = solved(*wrong.value);
  // When "0" happens to be the real solution the service would accept it, so the refusal is only
  // checked otherwise.
  if (good.nonce != "0") {
    auto refused = serviceError(run(api::cover(slot, bad)));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
  }
  // The accepted send uses a second puzzle with its own solution.
  auto puzzle = run(api::powCover());
  ASSERT_TRUE(puzzle.value) << puzzle.message();
  auto sent = run(api::cover(slot, solved(*puzzle.value)));
  ASSERT_TRUE(sent.value) << sent.message();

  // The bucket comes from the slot's tag bytes. Asking for it together with the next one (wrapping
  // at 4096, so 4095 pairs with 0) checks that a multi-bucket query lists the message once, under
  // its own bucket.
  unsigned bucket = protocol::bucketOf(protocol::ByteView(slot).subspan(protocol::kTagOffset, protocol::kTagBytes));
  auto found = run(api::buckets({bucket, (bucket + 1) % 4096}, 0));
  ASSERT_TRUE(found.value) << found.message();
  EXPECT_GT(found.value->now, 0);
  ASSERT_EQ(found.value->messages.size(), 1u);
  EXPECT_EQ(found.value->messages[0].p, slot);
  EXPECT_EQ(found.value->messages[0].b, bucket);
  EXPECT_TRUE(found.value->messages[0].id.isText() || found.value->messages[0].id.isNumber());

  // since = now + 1 lies after the send, so the same bucket must answer with no messages.
  auto later = run(api::buckets({bucket}, found.value->now + 1));
  ASSERT_TRUE(later.value) << later.message();
  EXPECT_TRUE(later.value->messages.empty());
}

TEST_F(ApiDevnetTest, TopUpOrderIsPaidByTheTestPayment) {
  Bytes claim = protocol::randomBytes(32);
  auto order = run(api::topupOrder(5, claim));
  ASSERT_TRUE(order.value) << order.message();
  EXPECT_EQ(order.value->claim, claim);
  // An order for 5 comes back with amount 500'000'000, that is 100'000'000 per whole unit asked
  // for.
  EXPECT_EQ(order.value->amount, 500'000'000);
  EXPECT_FALSE(order.value->address.empty());
  auto status = run(api::orderStatus(order.value->order));
  ASSERT_TRUE(status.value) << status.message();
  EXPECT_EQ(status.value->status, "pending");
  // The test payment moves the order out of "pending".
  auto paid = run(api::orderTestPay(order.value->order));
  ASSERT_TRUE(paid.value) << paid.message();
  auto after = run(api::orderStatus(order.value->order));
  ASSERT_TRUE(after.value) << after.message();
  EXPECT_NE(after.value->status, "pending");

  // An order id from the service is one path segment, whatever it holds.
  auto hostile = serviceError(run(api::orderStatus("../config")));
  ASSERT_TRUE(hostile);
  // The escaped id reaches the order route as an unknown id (404), not another route.
  EXPECT_EQ(hostile->status, 404);

  // The devnet's pool is closed unless enabled: a 404 with its text.
  auto pool = serviceError(run(api::pool()));
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->status, 404);
  EXPECT_EQ(pool->message, "The private sending pool is not open on this network.");
}

// Checks the exact JSON bodies, member order included, and the escaped paths each request builds,
// without a server.
TEST(ApiRequestFormTest, BodiesAndPaths) {
  Bytes slot(protocol::kSlotBytes, 0xab);
  auto send = api::send(slot, {"2024-05", Bytes(32, 1), Bytes(64, 2)});
  EXPECT_EQ(send.path, "/v1/send");
  ASSERT_TRUE(send.body);
  EXPECT_EQ(protocol::toJson(*send.body),
            "{\"payload\":\"" + protocol::toHex(slot) + "\",\"token\":{\"info\":\"2024-05\",\"input\":\"" +
                protocol::toHex(Bytes(32, 1)) + "\",\"output\":\"" + protocol::toHex(Bytes(64, 2)) + "\"}}");

  auto report = api::report({"mara-42", "spam", "note", true, {{"reported", "hi", 5}}});
  EXPECT_EQ(protocol::toJson(*report.body),
            "{\"name\":\"mara-42\",\"reason\":\"spam\",\"note\":\"note\",\"group\":true,"
            "\"messages\":[{\"from\":\"reported\",\"text\":\"hi\",\"t\":5}]}");
  auto feedback = api::feedback({"bug", "text", "me@x", ""});
  // The call fills version and platform itself; the empty fourth field goes out as heard "".
  EXPECT_EQ(protocol::toJson(*feedback.body),
            "{\"kind\":\"bug\",\"text\":\"text\",\"contact\":\"me@x\",\"version\":\"0.6.2\",\"platform\":\"desktop\","
            "\"heard\":\"\"}");
  // A request with no data still sends an empty object, not an absent body.
  EXPECT_EQ(protocol::toJson(*api::orderTestPay("o1").body), "{}");
  EXPECT_EQ(protocol::toJson(*api::topupOrder(2.5, Bytes(32, 0)).body),
            "{\"kas\":2.5,\"claim\":\"" + std::string(64, '0') + "\"}");
  // Space and slash are escaped (%20, %2F), so the name stays one path segment.
  EXPECT_EQ(api::checkName("a b/c").path, "/v1/names/check/a%20b%2Fc");
  // Dots are left as they are but the slash and question mark are escaped, so "../x?y" can neither
  // climb a segment nor start a query.
  EXPECT_EQ(api::orderStatus("../x?y").path, "/v1/order/..%2Fx%3Fy");
  // Buckets are joined with commas and since goes in the query string.
  EXPECT_EQ(api::buckets({1, 4095}, 17).path, "/v1/buckets?b=1,4095&since=17");
  EXPECT_EQ(api::buckets({1}, 0).target, api::Target::Indexer);
  // A puzzle fetch carries no body.
  EXPECT_FALSE(api::pow().body.has_value());
}

// Reads `json` with a call's reader.
template <class T>
std::optional<T> read(const api::Call<T>& c, std::string_view json) {
  // A fixture that fails to parse is flagged here, and the reader still gets an empty Value.
  auto v = protocol::parseJson(json);
  EXPECT_TRUE(v) << json;
  return c.read(v.value_or(Value()));
}

TEST(ApiAnswerTest, MalformedAnswersAreRefusedAndGoodOnesRead) {
  const std::string key(64, 'a'), slotHex(3072, '0'), h32(64, '1'), h16(32, '2');
  // Whole answers that must be refused.
  EXPECT_FALSE(read(api::config(), "null"));
  EXPECT_FALSE(read(api::config(), "[]"));
  EXPECT_FALSE(
      read(api::config(), R"({"tokenPublicKey":"aa","network":"n","msgFee":1,"plusPrice":1,"creditsPerMonth":1})"));
  EXPECT_FALSE(read(api::config(), R"({"tokenPublicKey":")" + std::string(63, 'a') +
                                       R"(g","network":"n","msgFee":1,"plusPrice":1,"creditsPerMonth":1})"));
  EXPECT_FALSE(read(api::config(), R"({"tokenPublicKey":")" + key +
                                       R"(","network":"n","msgFee":-1,"plusPrice":1,"creditsPerMonth":1})"));
  EXPECT_FALSE(read(api::config(), R"({"tokenPublicKey":")" + key +
                                       R"(","network":"n","msgFee":1.5,"plusPrice":1,"creditsPerMonth":1})"));
  EXPECT_FALSE(read(api::config(), R"({"tokenPublicKey":")" + key +
                                       R"(","network":"n","msgFee":"1","plusPrice":1,"creditsPerMonth":1})"));
  auto config = read(api::config(), R"({"tokenPublicKey":")" + key +
                                        R"(","network":"mainnet","msgFee":1,"plusPrice":2,"creditsPerMonth":3})");
  ASSERT_TRUE(config);
  // "mainnet" is not a testnet, and a missing feedback member reads as false.
  EXPECT_FALSE(config->testnet());
  EXPECT_FALSE(config->feedback);

  // Refused puzzles: odd-length, empty or non-hex challenges, bits outside 0..256, and missing
  // bits.
  for (const char* p :
       {R"({"challenge":"abc","bits":4})", R"({"challenge":"","bits":4})", R"({"challenge":"zz","bits":4})",
        R"({"challenge":"00","bits":-1})", R"({"challenge":"00","bits":257})", R"({"challenge":"00"})"})
    EXPECT_FALSE(read(api::pow(), p)) << p;
  auto puzzle = read(api::pow(), R"({"challenge":"00FF","bits":0})");
  ASSERT_TRUE(puzzle);
  // Bits 0 is accepted.
  EXPECT_EQ(puzzle->challenge, "00FF");  // kept exactly as received

  // Token evaluations belong together: one bad entry or too many refuse all.
  auto tokens = api::tokens(Bytes(32, 0), {Bytes(32, 1), Bytes(32, 2)});
  std::string proof(128, 'c');
  // Two inputs were sent, so one evaluation is accepted, while three (more than sent) refuse the
  // whole answer.
  EXPECT_TRUE(read(tokens, R"({"evaluated":[")" + h32 + R"("],"proof":")" + proof + R"(","info":"i","remaining":3})"));
  EXPECT_FALSE(
      read(tokens, R"({"evaluated":[")" + h32 + R"(","x"],"proof":")" + proof + R"(","info":"i","remaining":3})"));
  EXPECT_FALSE(read(tokens, R"({"evaluated":[")" + h32 + R"(",")" + h32 + R"(",")" + h32 + R"("],"proof":")" + proof +
                                R"(","info":"i","remaining":3})"));
  // An empty list with a one-byte proof is refused as well.
  EXPECT_FALSE(read(tokens, R"({"evaluated":[],"proof":"cc","info":"i","remaining":3})"));

  // Bucket messages are independent: bad ones are dropped, good ones kept.
  auto messages = read(api::buckets({1}, 0), R"({"now":99,"messages":[
      {"id":"a","p":")" + slotHex + R"(","b":1},
      {"id":7,"p":")" + slotHex + R"(","b":4095},
      {"id":"short","p":"00","b":1},
      {"id":"bucket","p":")" + slotHex + R"(","b":4096},
      {"id":{"x":1},"p":")" + slotHex + R"(","b":1},
      {"p":")" + slotHex + R"(","b":1},
      "junk"]})");
  // Kept: id "a" in bucket 1 and id 7 in bucket 4095. Dropped: a one-byte payload, bucket 4096, an
  // object id, a missing id and a non-object entry.
  ASSERT_TRUE(messages);
  EXPECT_EQ(messages->now, 99);
  ASSERT_EQ(messages->messages.size(), 2u);
  EXPECT_EQ(messages->messages[0].id, Value("a"));
  EXPECT_EQ(messages->messages[1].id, Value(7));
  // A missing now, or messages given as an object, refuses the whole answer.
  EXPECT_FALSE(read(api::buckets({1}, 0), R"({"messages":[]})"));
  EXPECT_FALSE(read(api::buckets({1}, 0), R"({"now":1,"messages":{}})"));

  auto registry = read(api::registryBucket(3), R"({"entries":[{"name":"a","owner":")" + h32 +
                                                   R"(","expiry":0},{"name":"b","owner":"00","expiry":0}]})");
  ASSERT_TRUE(registry);
  // The entry whose owner is one byte is dropped; the other stays.
  EXPECT_EQ(registry->entries.size(), 1u);
  auto bundles = read(api::bundles(3), R"({"bundles":[{"tag":")" + h16 + R"(","p":")" + slotHex + R"("},{"tag":")" +
                                           h32 + R"(","p":")" + slotHex + R"("}]})");
  ASSERT_TRUE(bundles);
  // The bundle whose tag is 32 bytes is dropped; the 16-byte one stays.
  EXPECT_EQ(bundles->bundles.size(), 1u);

  // Optional members: missing is fine, present must be of the right kind.
  EXPECT_TRUE(read(api::orderStatus("o"), R"({"status":"paid"})"));
  EXPECT_EQ(read(api::orderStatus("o"), R"({"status":"done","extraSompi":5})")->extraSompi, 5);
  // An error member that is present but a number refuses the answer.
  EXPECT_FALSE(read(api::orderStatus("o"), R"({"status":"done","error":7})"));
  // As with tokens, one bad leaf refuses the whole tree.
  EXPECT_FALSE(read(api::poolTree(1), R"({"root":")" + h32 + R"(","leaves":[")" + h32 + R"(","zz"]})"));
  auto pool = read(api::pool(), R"({"enabled":false})");
  ASSERT_TRUE(pool);
  EXPECT_FALSE(pool->enabled);
  // With only epoch, an enabled pool is refused; a disabled pool needs nothing beyond enabled.
  EXPECT_FALSE(read(api::pool(), R"({"enabled":true,"epoch":1})"));

  ServiceError stale(409, "stale root", protocol::parseJson(R"({"error":"stale root","root":")" + h32 + R"("})"));
  // The root is 64 '1' digits, which decode to 32 bytes of 0x11; without a body, or with another
  // status than 409, there is no stale root.
  EXPECT_EQ(api::staleRoot(stale), Bytes(32, 0x11));
  EXPECT_EQ(api::staleRoot(ServiceError(409, "x", std::nullopt)), std::nullopt);
  EXPECT_EQ(api::staleRoot(ServiceError(400, "x", stale.body)), std::nullopt);
}

TEST(ApiAnswerTest, AMalformedSuccessAnswerFailsTheCall) {
  platform::testing::TempDir dir;
  platform::SqliteSettings settings(dir.path() / "quillet.db");
  // Every request gets a 200 whose daa is text, so any failure must come from reading the answer.
  FixedServer server([](const FixedServer::Request&) { return FixedServer::Answer{200, R"({"daa":"high"})"}; });
  asio::io_context io;
  platform::Transport transport(io.get_executor(), {server.url(), "", "", server.url()}, settings, nullptr);
  auto out = runToEnd(io, call(transport, api::tip()));
  EXPECT_FALSE(out.value);
  // A success status with an unreadable body fails with kUnexpectedAnswer instead of giving a
  // value.
  EXPECT_EQ(out.message(), kUnexpectedAnswer);
}

}  // namespace
}  // namespace quillet::service
