/*
 * Wraps one SQLite connection for the devnet. Db opens the file in WAL mode with foreign keys on
 * and a 5-second busy wait. prepare caches statements by SQL text and finalizes them only in its
 * destructor, so the same SQL reuses one compiled statement. A Stmt binds, steps and reads
 * columns, and its destructor resets the statement and clears its bindings; SQLite failures become
 * a DbError with SQLite's message.
 */
#include "devnet/db.h"

#include <sqlite3.h>

namespace quillet::devnet {

Stmt::~Stmt() {
  if (s_) {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
}

Stmt& Stmt::bind(int i, std::int64_t v) {
  if (sqlite3_bind_int64(s_, i, v) != SQLITE_OK) db_->fail("bind");
  return *this;
}

Stmt& Stmt::bind(int i, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view may end right after the call.
  if (sqlite3_bind_text64(s_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    db_->fail("bind");
  return *this;
}

Stmt& Stmt::bind(int i, protocol::ByteView blob) {
  // A zero-length blob must still bind as a blob, not as NULL.
  static const std::uint8_t empty = 0;
  const void* p = blob.empty() ? &empty : blob.data();
  if (sqlite3_bind_blob64(s_, i, p, blob.size(), SQLITE_TRANSIENT) != SQLITE_OK) db_->fail("bind");
  return *this;
}

Stmt& Stmt::bindNull(int i) {
  if (sqlite3_bind_null(s_, i) != SQLITE_OK) db_->fail("bind");
  return *this;
}

bool Stmt::step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  db_->fail("step");
}

void Stmt::run() {
  while (step()) {
  }
}

bool Stmt::isNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }

std::int64_t Stmt::integer(int col) const { return sqlite3_column_int64(s_, col); }

std::string Stmt::text(int col) const {
  const unsigned char* p = sqlite3_column_text(s_, col);
  int n = sqlite3_column_bytes(s_, col);
  // A NULL column gives an empty string. The length is read after the text so that it counts the
  // converted bytes.
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

protocol::Bytes Stmt::blob(int col) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s_, col));
  int n = sqlite3_column_bytes(s_, col);
  return p ? protocol::Bytes(p, p + n) : protocol::Bytes();
}

Db::Db(const std::filesystem::path& file) {
  // NOMUTEX leaves the connection without SQLite's own locking. Even a failed open can leave a
  // handle, which is closed before throwing.
  int rc =
      sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw DbError("cannot open " + file.string() + ": " + msg);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, 5000);
  std::lock_guard lock(mutex_);
  exec("PRAGMA journal_mode=WAL");
  // WAL with NORMAL survives a crash of this process; only a power loss may
  // drop the last transactions.
  exec("PRAGMA synchronous=NORMAL");
  exec("PRAGMA foreign_keys=ON");
}

Db::~Db() {
  for (auto& [sql, s] : cache_) sqlite3_finalize(s);
  if (db_) sqlite3_close(db_);
}

Stmt Db::prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr) !=
        SQLITE_OK)
      fail("prepare");
    it = cache_.emplace(std::string(sql), s).first;
  }
  return Stmt(*this, it->second);
}

void Db::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown error";
    sqlite3_free(err);
    throw DbError(std::string("sqlite: ") + msg);
  }
}

int Db::changes() const { return sqlite3_changes(db_); }

void Db::fail(std::string_view what) const {
  throw DbError("sqlite " + std::string(what) + ": " + sqlite3_errmsg(db_));
}

// IMMEDIATE takes the write lock at the start, so a transaction that reads and then writes waits
// at BEGIN instead of failing later.
void Db::begin() { exec("BEGIN IMMEDIATE"); }
void Db::commit() { exec("COMMIT"); }
void Db::rollback() noexcept {
  // Rolls back only when a transaction is open, and ignores the result so it can run while an
  // error unwinds.
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace quillet::devnet
