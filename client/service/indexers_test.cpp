// Indexer addresses: validation and normal form, and the stored list.
#include "client/service/indexers.h"

#include <gtest/gtest.h>

#include "client/platform/test_support.h"

namespace quillet::service {
namespace {

// The cases show the normal form: scheme and host lowercased, whitespace trimmed, default ports
// 443 and 80 dropped, trailing slashes, empty query and empty fragment removed, dot segments
// resolved. Plain http is allowed only for hosts ending in .onion; user info, a non-empty query or
// fragment, other schemes and missing hosts are refused.
TEST(NormalizeIndexerUrlTest, Cases) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: rejected
  } cases[] = {
      {"https://idx.example.org", "https://idx.example.org"},
      {"https://idx.example.org/", "https://idx.example.org"},
      {"  https://IDX.Example.ORG/  ", "https://idx.example.org"},
      {"\thttps://idx.example.org\n", "https://idx.example.org"},
      {"HTTPS://idx.example.org", "https://idx.example.org"},
      {"https://idx.example.org:443/api/index/", "https://idx.example.org/api/index"},
      {"https://idx.example.org:8443/x///", "https://idx.example.org:8443/x"},
      {"https://idx.example.org/a/../b/", "https://idx.example.org/b"},
      {"https://idx.example.org/?", "https://idx.example.org"},
      {"https://idx.example.org/#", "https://idx.example.org"},
      {"https://10.0.0.5", "https://10.0.0.5"},
      {"http://abcdefgh.onion/", "http://abcdefgh.onion"},
      {"http://ABCDEFGH.onion:8080/api//", "http://abcdefgh.onion:8080/api"},
      {"http://abcdefgh.onion:80", "http://abcdefgh.onion"},
      {"http://idx.example.org", nullptr},
      {"http://127.0.0.1:8787", nullptr},
      {"http://onion.example.org", nullptr},
      {"http://abcdefgh.onion.example.org", nullptr},
      {"ftp://idx.example.org", nullptr},
      {"ws://idx.example.org", nullptr},
      {"file:///etc/hosts", nullptr},
      {"https://user@idx.example.org", nullptr},
      {"https://user:pw@idx.example.org", nullptr},
      {"https://:pw@idx.example.org", nullptr},
      {"https://idx.example.org/?a=1", nullptr},
      {"https://idx.example.org/#top", nullptr},
      {"idx.example.org", nullptr},
      {"/api/index", nullptr},
      {"https://", nullptr},
      {"", nullptr},
      {"   ", nullptr},
      // Escapes in the host decode to text that is no host name, and would
      // decode again when the normal form is read back.
      {"https://idx%25.example.org", nullptr},
      {"http://abcdefgh%25%2545.onion/x", nullptr},
      {"https://idx%20x.example.org", nullptr},
      {"https://%30", nullptr},  // reads back as https://0.0.0.0
  };
  // Each accepted output is fed back in; it must come out unchanged, since the stored form is
  // normalized again when read.
  for (const auto& c : cases) {
    auto got = normalizeIndexerUrl(c.in);
    if (c.out) {
      EXPECT_EQ(got, std::optional<std::string>(c.out)) << "'" << c.in << "'";
      // The normal form is its own normal form (it is stored and read back).
      EXPECT_EQ(normalizeIndexerUrl(c.out), std::optional<std::string>(c.out)) << "'" << c.in << "'";
    } else {
      EXPECT_EQ(got, std::nullopt) << "'" << c.in << "'";
    }
  }
  // The string is built with an explicit length of 23 so the NUL byte inside it is kept; a host
  // holding it is refused.
  EXPECT_EQ(normalizeIndexerUrl(std::string("https://a.example\0.evil", 23)), std::nullopt);
}

TEST(UserIndexersTest, ReadingKeepsOnlyNormalStringsAndSavingNormalisesAndDeduplicates) {
  platform::testing::TempDir dir;
  platform::SqliteSettings settings(dir.path() / "quillet.db");
  EXPECT_TRUE(readUserIndexers(settings).empty());

  // Reading does not normalize. Only strings already in normal form survive: the leading space,
  // capital letters and trailing slash drop three entries, and non-strings and plain http are
  // dropped too.
  settings.set(platform::kIndexersSettingKey,
               R"(["https://a.example", " https://b.example", "https://C.example", "https://d.example/", 5,
                   null, ["https://e.example"], "http://x.onion", "http://plain.example"])");
  EXPECT_EQ(readUserIndexers(settings), (std::vector<std::string>{"https://a.example", "http://x.onion"}));

  // Text that is not JSON, an object, a lone string and an empty value all read as no indexers.
  for (const char* junk : {"not json", "{\"a\":\"https://a.example\"}", "\"https://a.example\"", ""}) {
    settings.set(platform::kIndexersSettingKey, junk);
    EXPECT_TRUE(readUserIndexers(settings).empty()) << junk;
  }

  auto saved = saveUserIndexers(settings, {" https://B.example/ ", "https://b.example", "bad", "http://q.onion/",
                                           "http://b.example", "https://b.example/x/"});
  std::vector<std::string> expected{"https://b.example", "http://q.onion", "https://b.example/x"};
  EXPECT_EQ(saved, expected);
  // The list is stored as compact JSON in the order given.
  EXPECT_EQ(settings.get(platform::kIndexersSettingKey),
            R"(["https://b.example","http://q.onion","https://b.example/x"])");
  EXPECT_EQ(readUserIndexers(settings), expected);

  // Unreadable storage: no user indexers.
  platform::SqliteSettings broken(dir.path());
  EXPECT_TRUE(readUserIndexers(broken).empty());
}

}  // namespace
}  // namespace quillet::service
