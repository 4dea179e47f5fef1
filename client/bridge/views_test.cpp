// The views over a real engine state: message pages walk a long
// conversation exactly once and skip blocked senders; the summary view grows
// with the number of conversations, not with their messages.
#include "client/bridge/views.h"

#include <gtest/gtest.h>

#include "client/engine/test_support.h"
#include "client/platform/test_support.h"
#include "client/protocol/bip39.h"

namespace quillet::bridge {
namespace {

using nlohmann::json;
using platform::testing::TempDir;

std::string ownerOf(char c) { return protocol::toHex(protocol::Bytes(32, static_cast<std::uint8_t>(c))); }
engine::OwnerKey key(const std::string& hex) { return *engine::OwnerKey::parse(hex); }

class ViewsTest : public ::testing::Test {
 protected:
  ViewsTest() {
    engine::EngineOptions eo;
    eo.profileDir = dir.path();
    eo.vault.scryptN = 1024;
    eo.endpoints = platform::Endpoints{"http://127.0.0.1:9", "", "", "http://127.0.0.1:9"};
    s.engine = std::make_unique<engine::ClientEngine>(io, eo);
    engine::testing::runSync(io, s.e().create(protocol::bip39::entropyToMnemonic(protocol::Bytes(32, 3)), "passcode"));
    s.hasVault = true;
  }
  ~ViewsTest() override { s.engine.reset(); }

  // Adds `n` messages to the direct conversation with `peer`, the k-th from
  // from(k), with text text(k).
  void fill(const std::string& peer, int n, const std::function<std::string(int)>& from,
            const std::function<std::string(int)>& text) {
    engine::Conversation& c = s.e().dmConvo(key(peer));
    for (int k = 0; k < n; ++k) {
      engine::Message m;
      m.id = std::to_string(c.msgs.size());
      m.from = *engine::Sender::parse(from(k));
      m.text = text(k);
      m.t = m.arrived = 1'000 + static_cast<std::int64_t>(c.msgs.size());
      s.e().push(c, std::move(m));
    }
  }

  asio::io_context io;
  TempDir dir;
  Session s;
};

TEST_F(ViewsTest, PagesWalkBackOverEveryShownMessageOnce) {
  const std::string peer = ownerOf('a'), pest = ownerOf('b');
  s.e().st()->blocked.emplace();
  s.e().st()->blocked->set(key(pest), engine::Blocked{"pest", 1});
  // Every seventh message comes from a blocked sender, a run of 120 too.
  fill(
      peer, 5000, [&](int k) { return (k % 7 == 3 || (k >= 2000 && k < 2120)) ? pest
                                      : k % 2                                 ? peer
                                                                              : "me"; },
      [](int k) { return "m" + std::to_string(k); });
  std::vector<std::string> shown;
  for (const auto& m : s.e().st()->convos.find(engine::ConvoId::direct(key(peer)))->msgs)
    if (m.from.text() != pest) shown.push_back(m.id);

  std::vector<std::string> walked;
  std::optional<std::string> before;
  for (int pages = 0;; ++pages) {
    ASSERT_LT(pages, 200);
    json page = messagesPage(s, engine::ConvoId::direct(key(peer)), before, 50);
    auto& list = page["messages"];
    ASSERT_FALSE(list.empty());
    if (page["more"] == true) {
      ASSERT_EQ(list.size(), 50u);
    }
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      EXPECT_NE((*it)["from"], pest);
      EXPECT_EQ((*it)["mine"], (*it)["from"] == "me");
      walked.push_back((*it)["id"]);
    }
    if (page["more"] == false) break;
    before = list.front()["id"].get<std::string>();
  }
  std::reverse(walked.begin(), walked.end());
  EXPECT_EQ(walked, shown);

  EXPECT_EQ(messagesPage(s, engine::ConvoId::direct(key(peer)), std::nullopt, 100000)["messages"].size(), kMaxPage);
  EXPECT_THROW(messagesPage(s, engine::ConvoId::direct(key(peer)), "no-such-id", 50), engine::EngineError);
  EXPECT_THROW(messagesPage(s, engine::ConvoId::direct(key(ownerOf('c'))), std::nullopt, 50), engine::EngineError);
}

TEST_F(ViewsTest, SummaryGrowsWithConversationsNotMessages) {
  // 20 conversations with one long message each, whose texts are cut to
  // whole characters in the preview.
  const std::string longText = [] {
    std::string t;
    for (int i = 0; i < 3000; ++i) t += "\xc3\xa9";  // é
    return t;
  }();
  for (char c = 'a'; c < 'a' + 20; ++c)
    fill(
        ownerOf(c), 1, [](int) { return "me"; }, [&](int) { return longText; });
  std::string small = summaryView(s).dump();

  for (char c = 'a'; c < 'a' + 20; ++c)
    fill(
        ownerOf(c), 999, [&](int) { return ownerOf(c); }, [&](int) { return longText; });
  json v = summaryView(s);
  std::string big = v.dump();
  // The counts, unread numbers and times gained digits; nothing else grew.
  EXPECT_LT(big.size(), small.size() + 20 * 40);
  ASSERT_EQ(v["convos"].size(), 20u);
  const json& first = v["convos"][0];
  EXPECT_EQ(first["count"], 1000);
  EXPECT_EQ(first["unread"], 999);
  std::string preview = first["last"]["text"];
  EXPECT_EQ(preview.size(), 2 * kPreviewChars);
  EXPECT_EQ(longText.rfind(preview, 0), 0u);
  EXPECT_EQ(cutText("ab\xf0\x9f\x91\x8b"
                    "cd",
                    3),
            "ab\xf0\x9f\x91\x8b");
}

TEST_F(ViewsTest, SummaryMovesWhenADeliveryMarkIsSet) {
  // The page refetches the open conversation's messages only when its
  // summary changes; setting a mark adds no message and keeps the time.
  const std::string peer = ownerOf('a');
  fill(
      peer, 3, [](int) { return "me"; }, [](int k) { return "m" + std::to_string(k); });
  auto& msgs = s.e().dmConvo(key(peer)).msgs;
  for (std::size_t i = 0; i < msgs.size(); ++i) msgs.at(i).state = "sending";
  auto summary = [&] { return summaryView(s)["convos"][0]; };
  json before = summary();
  EXPECT_EQ(before["sending"], 3);
  EXPECT_EQ(before["failed"], 0);

  // Each possible step: sending -> sent, sending -> failed, failed -> sent.
  msgs.at(0).state = "sent";
  json a = summary();
  msgs.at(1).state = "failed";
  json b = summary();
  msgs.at(1).state = "sent";
  json c = summary();
  for (const json* step : {&a, &b, &c}) EXPECT_EQ((*step)["updated"], before["updated"]);
  EXPECT_NE(a, before);
  EXPECT_NE(b, a);
  EXPECT_NE(c, b);
  EXPECT_EQ(c["sending"], 1);
  EXPECT_EQ(c["failed"], 0);
}

TEST_F(ViewsTest, PreviewSkipsBlockedSenders) {
  // The list's preview is the last message the conversation shows: a blocked
  // sender's messages are hidden there too, and nothing is previewed when
  // only they remain.
  const std::string peer = ownerOf('a'), pest = ownerOf('b'), other = ownerOf('c');
  const std::vector<std::string> from{"me", peer, pest, pest};
  fill(
      peer, 4, [&](int k) { return from[k]; }, [](int k) { return "m" + std::to_string(k); });
  fill(
      other, 2, [&](int) { return other; }, [](int k) { return "o" + std::to_string(k); });
  auto lastOf = [&](const std::string& owner) {
    json v = summaryView(s);
    for (const json& c : v["convos"])
      if (c["id"] == "d:" + owner) return c["last"];
    return json("no conversation");
  };
  EXPECT_EQ(lastOf(peer)["text"], "m3");

  s.e().st()->blocked.emplace();
  s.e().st()->blocked->set(key(pest), engine::Blocked{"pest", 1});
  EXPECT_EQ(lastOf(peer)["text"], "m1");
  EXPECT_EQ(lastOf(peer)["mine"], false);
  s.e().st()->blocked->set(key(peer), engine::Blocked{"peer", 1});
  EXPECT_EQ(lastOf(peer)["text"], "m0");
  EXPECT_EQ(lastOf(peer)["mine"], true);
  s.e().st()->blocked->set(key(other), engine::Blocked{"other", 1});
  EXPECT_TRUE(lastOf(other).is_null());
}

TEST_F(ViewsTest, IdleLockIsStoredMinutesOrNever) {
  platform::SettingsStore& settings = s.e().transport().settings();
  EXPECT_EQ(summaryView(s)["idleLock"], 0);  // off by default
  const std::vector<std::pair<std::string, std::int64_t>> cases{
      {"5", 5}, {"1440", 1440}, {"0", 0}, {"1441", 0}, {"99999", 0}, {"-5", 0}, {"5 ", 0}, {"", 0}, {"x", 0}};
  for (const auto& [stored, minutes] : cases) {
    ASSERT_TRUE(settings.set(platform::kIdleLockSettingKey, stored));
    EXPECT_EQ(idleLockMinutes(settings), minutes) << '"' << stored << '"';
  }
  ASSERT_TRUE(settings.set(platform::kIdleLockSettingKey, "15"));
  EXPECT_EQ(summaryView(s)["idleLock"], 15);
}

}  // namespace
}  // namespace quillet::bridge
