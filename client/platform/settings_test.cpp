// The local settings in the profile's SQLite file.
#include "client/platform/settings.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "client/platform/test_support.h"

namespace quillet::platform {
namespace {

// A file that already holds another table gains the settings table beside it, and the values
// written must outlive the object that wrote them.
TEST(SqliteSettingsTest, RoundTripsBesideTheVaultTableAndSurvivesReopening) {
  testing::TempDir dir;
  auto file = dir.path() / "quillet.db";
  {
    // The engine's vault table, already in the file.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE vault(key TEXT PRIMARY KEY, value BLOB);"
                           "INSERT INTO vault VALUES ('main', x'0102');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  {
    SqliteSettings s(file);
    // A key that was never set reads as missing, and the second set of the same key overwrites the
    // first.
    EXPECT_EQ(s.get(kTorSettingKey), std::nullopt);
    EXPECT_TRUE(s.set(kTorSettingKey, "off"));
    EXPECT_TRUE(s.set(kTorSettingKey, "on"));
    EXPECT_TRUE(s.set(kIndexersSettingKey, "[\"https://a.example\"]"));
    EXPECT_EQ(s.get(kTorSettingKey), "on");
  }
  // A new store on the same file sees the earlier writes, so they reached the file and were not
  // only held in memory.
  SqliteSettings again(file);
  EXPECT_EQ(again.get(kTorSettingKey), "on");
  EXPECT_EQ(again.get(kIndexersSettingKey), "[\"https://a.example\"]");

  // The vault row must be exactly as it was written, untouched by the settings table's creation.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(db, "SELECT count(*) FROM vault WHERE key = 'main' AND value = x'0102'", -1, &st, nullptr),
      SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 1);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// Each unusable path makes get return nothing and set return false without throwing.
TEST(SqliteSettingsTest, StorageFailuresReadAsMissingAndWritesReportThem) {
  testing::TempDir dir;
  auto garbage = dir.path() / "garbage.db";
  // 4096 bytes of 'x' are not a SQLite database, so creating the table fails.
  std::ofstream(garbage) << std::string(4096, 'x');
  auto missingDir = dir.path() / "no" / "such" / "dir" / "quillet.db";
  // The second path's parent directories do not exist and open does not create them; the third is
  // a directory, not a file.
  for (const auto& path : {garbage, missingDir, dir.path()}) {
    SqliteSettings s(path);
    EXPECT_EQ(s.get(kTorSettingKey), std::nullopt) << path;
    EXPECT_FALSE(s.set(kTorSettingKey, "off")) << path;
  }
}

}  // namespace
}  // namespace quillet::platform
