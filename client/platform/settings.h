// The client's local settings ("ql.tor", "ql.indexers", "ql.idleLock"): short texts under
// keys, kept in the `settings` table of the profile's SQLite file
// (quillet.db), beside the vault's table. They survive erasing the vault.
//
// Every failure of the storage (file missing, locked, corrupt, not a
// database) is swallowed: a read yields nothing and a write reports false, so
// callers fall back to their defaults.
//
// Threads: one thread at a time (the engine thread). Reads and writes are
// small single-row statements done on the calling thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;

namespace quillet::platform {

inline constexpr std::string_view kTorSettingKey = "ql.tor";
inline constexpr std::string_view kIndexersSettingKey = "ql.indexers";
// Minutes without use after which the window locks itself; missing or "0": never.
inline constexpr std::string_view kIdleLockSettingKey = "ql.idleLock";

class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  // The stored text, or nothing when the key is missing or storage fails.
  virtual std::optional<std::string> get(std::string_view key) = 0;
  // False when storage fails.
  virtual bool set(std::string_view key, std::string_view value) = 0;
};

class SqliteSettings final : public SettingsStore {
 public:
  // Opens (creating if needed) the database file on first use, and creates
  // the settings table if it is missing. Never throws; a file that cannot be
  // opened is tried again on the next call.
  explicit SqliteSettings(std::filesystem::path dbFile);
  ~SqliteSettings() override;
  SqliteSettings(const SqliteSettings&) = delete;
  SqliteSettings& operator=(const SqliteSettings&) = delete;

  std::optional<std::string> get(std::string_view key) override;
  bool set(std::string_view key, std::string_view value) override;

 private:
  bool open();
  std::filesystem::path path_;
  sqlite3* db_ = nullptr;
};

}  // namespace quillet::platform
