// URL parsing: what is checked is what is sent.
#include "client/platform/url.h"

#include <gtest/gtest.h>

namespace quillet::platform {
namespace {

TEST(ParseUrl, TheWrittenBackUrlNamesTheSamePlace) {
  auto u = parseUrl("HTTP://127.0.0.1:8787/a/../b?x=1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "127.0.0.1");
  EXPECT_EQ(u->path, "/b");
  EXPECT_EQ(parseUrl(u->url)->url, u->url);
  // An escaped host that decodes to a name read differently the next time
  // ("127.0x7" here, 127.0.0.7 when the written-back URL is sent).
  EXPECT_EQ(parseUrl("http://127.0%787/api"), std::nullopt);
  EXPECT_EQ(parseUrl("https://%30/"), std::nullopt);
}

}  // namespace
}  // namespace quillet::platform
