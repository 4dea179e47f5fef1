// A user's indexer end to end: the request layer's failover over the
// transport and the tunnel's filtering listener (the stream upstream maps
// onion names to loopback ports where tor would build circuits), with two
// real devnets: the built-in index cannot be reached, the user's onion
// indexer (a second devnet) answers.
#include <gtest/gtest.h>

#include "client/platform/test_support.h"
#include "client/service/indexers.h"
#include "client/service/request.h"
#include "tor/test_support.h"
#include "tor/tunnel.h"

namespace quillet::tor {
namespace {

using platform::testing::DevnetProcess;
using platform::testing::runToEnd;

const std::string kService = "serviceonionxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx.onion";
const std::string kIndexer = "userindexerxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx.onion";
const std::string kUnlisted = "unlistedxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx.onion";

TEST(UserIndexerTest, TheUserIndexerAnswersWhenTheBuiltInIndexCannotBeReached) {
  DevnetProcess userDevnet;
  std::uint16_t down = testing::closedPort();
  auto upstream = std::make_shared<testing::LoopbackUpstream>(std::map<std::string, std::uint16_t>{
      {kService, down}, {kIndexer, userDevnet.port()}, {kUnlisted, userDevnet.port()}});
  Tunnel tunnel([upstream]() -> asio::awaitable<std::shared_ptr<StreamUpstream>> { co_return upstream; });

  platform::testing::TempDir dir;
  platform::SqliteSettings settings(dir.path() / "quillet.db");
  asio::io_context io;
  const std::string serviceUrl = "http://127.0.0.1:" + std::to_string(down);
  platform::Transport transport(io.get_executor(), {serviceUrl, kService, "", serviceUrl}, settings, &tunnel);
  const std::string indexer = "http://" + kIndexer + "/api/index";
  ASSERT_TRUE(service::addUserIndexer(settings, "  HTTP://" + kIndexer + "/api/index/  "));

  // A poll and a lookup: the built-in index fails inside the tunnel, the
  // user's indexer answers.
  auto poll = runToEnd(io, service::indexerRequest(transport, "/v1/buckets?b=1,2&since=0"));
  ASSERT_TRUE(poll.value) << poll.message();
  EXPECT_TRUE(poll.value->get("messages") && poll.value->get("messages")->isArray());
  auto tip = runToEnd(io, service::indexerRequest(transport, "/v1/tip"));
  ASSERT_TRUE(tip.value) << tip.message();
  EXPECT_TRUE(tip.value->getInt("daa"));
  // The built-in first, then the user's (whose connection the second request
  // may reuse).
  auto streams = upstream->requests();
  ASSERT_GE(streams.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(streams.begin(), streams.begin() + 3),
            (std::vector<std::string>{kService + ":80", kIndexer + ":80", kService + ":80"}));

  // An address not in the list: refused by the transport, and by the
  // tunnel's listener for any other program.
  auto unlisted =
      runToEnd(io, service::serviceRequest(transport, "http://" + kUnlisted + "/api/index/v1/tip", std::nullopt));
  EXPECT_EQ(unlisted.message(), "request refused: the address is outside the service");
  std::uint16_t socksPort = *tunnel.port();
  const std::string refused = testing::kAccepted + std::string(reinterpret_cast<const char*>(socks::kNotAllowed), 10);
  auto ask = [&](const std::string& host, std::uint16_t port) {
    testing::Client client(socksPort);
    client.send(testing::kGreeting + testing::connectRequest(host, port));
    return client.read(12);
  };
  EXPECT_EQ(ask(kUnlisted, 80), refused);
  EXPECT_EQ(ask(kIndexer, 443), refused);
  EXPECT_EQ(ask(kIndexer, 80), testing::kAccepted + testing::kConnectedReply);
  EXPECT_EQ(upstream->requests().size(), streams.size() + 1);

  // With Tor off the onion indexer cannot be used, and the failover says why.
  transport.setTor(false);
  auto off = runToEnd(io, service::indexerRequest(transport, "/v1/tip"));
  EXPECT_EQ(off.message(), platform::kTorNeededForOnion);

  // Removed from the list: the listener refuses it once the list is read again.
  service::removeUserIndexer(settings, indexer);
  transport.setTor(true);
  auto gone = runToEnd(io, service::indexerRequest(transport, "/v1/tip"));
  EXPECT_EQ(gone.message(), platform::kTorNotConnected);
  auto again = runToEnd(io, service::serviceRequest(transport, indexer + "/v1/tip", std::nullopt));
  EXPECT_EQ(again.message(), "request refused: the address is outside the service");
  EXPECT_EQ(ask(kIndexer, 80), refused);
}

}  // namespace
}  // namespace quillet::tor
