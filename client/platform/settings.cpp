/*
 * Keeps settings as text rows of one SQLite table keyed by name, opening the database lazily on
 * the first get or set. Each call prepares one statement, binds its texts, steps it once and lets
 * the Statement guard finalize it on every return path. A failed open leaves no handle, so the
 * next call tries again.
 */
#include "client/platform/settings.h"

#include <sqlite3.h>

namespace quillet::platform {

namespace {

// Finalizes a statement when it goes out of scope.
struct Statement {
  sqlite3_stmt* s = nullptr;
  // sqlite3_finalize on a null statement is a harmless no-op, so a failed prepare still unwinds
  // cleanly.
  ~Statement() { sqlite3_finalize(s); }
};

}  // namespace

SqliteSettings::SqliteSettings(std::filesystem::path dbFile) : path_(std::move(dbFile)) {}

SqliteSettings::~SqliteSettings() { sqlite3_close(db_); }

bool SqliteSettings::open() {
  if (db_) return true;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc == SQLITE_OK) {
    // Waits up to 2000 ms for another connection's lock before a statement reports SQLITE_BUSY.
    sqlite3_busy_timeout(db, 2000);
    rc = sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY, value TEXT)", nullptr, nullptr,
                      nullptr);
  }
  // sqlite3_open_v2 can hand back a handle even when it fails, so it is closed here and db_ stays
  // null.
  if (rc != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  db_ = db;
  return true;
}

std::optional<std::string> SqliteSettings::get(std::string_view key) {
  if (!open()) return std::nullopt;
  Statement st;
  if (sqlite3_prepare_v2(db_, "SELECT value FROM settings WHERE key = ?1", -1, &st.s, nullptr) != SQLITE_OK)
    return std::nullopt;
  // SQLITE_TRANSIENT makes SQLite copy the bytes, and the explicit length is needed because a
  // string_view is not null-terminated.
  sqlite3_bind_text(st.s, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(st.s) != SQLITE_ROW) return std::nullopt;
  // A stored NULL value reads as missing, the same as no row.
  if (sqlite3_column_type(st.s, 0) == SQLITE_NULL) return std::nullopt;
  const unsigned char* text = sqlite3_column_text(st.s, 0);
  // The length comes from sqlite3_column_bytes, so a value with embedded NUL bytes is kept whole.
  int n = sqlite3_column_bytes(st.s, 0);
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n));
}

bool SqliteSettings::set(std::string_view key, std::string_view value) {
  if (!open()) return false;
  Statement st;
  // The upsert keeps one row per key: a second set replaces the value instead of failing on the
  // primary key.
  if (sqlite3_prepare_v2(db_,
                         "INSERT INTO settings(key, value) VALUES (?1, ?2) "
                         "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                         -1, &st.s, nullptr) != SQLITE_OK)
    return false;
  sqlite3_bind_text(st.s, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(st.s, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  // Only SQLITE_DONE counts as success; a lock held past the timeout or a read-only file gives
  // false.
  return sqlite3_step(st.s) == SQLITE_DONE;
}

}  // namespace quillet::platform
