// The devnet's SQLite connection: one connection in WAL mode, shared by every
// request thread and guarded by one mutex, with cached prepared statements.
//
// All SQL goes through `Stmt` with bound parameters; no value is ever spliced
// into SQL text. Work that must be atomic runs inside `transaction`, which holds
// the connection for its whole duration and rolls back when the body throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "client/protocol/bytes.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quillet::devnet {

class DbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Db;

// A prepared statement borrowed from the cache; reset and unbound when it goes away.
class Stmt {
 public:
  Stmt(Db& db, sqlite3_stmt* s) : db_(&db), s_(s) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt(Stmt&& o) noexcept : db_(o.db_), s_(o.s_) { o.s_ = nullptr; }
  ~Stmt();

  // Parameters are numbered from 1, as in SQLite.
  Stmt& bind(int i, std::int64_t v);
  Stmt& bind(int i, int v) { return bind(i, static_cast<std::int64_t>(v)); }
  Stmt& bind(int i, unsigned v) { return bind(i, static_cast<std::int64_t>(v)); }
  Stmt& bind(int i, std::size_t v) { return bind(i, static_cast<std::int64_t>(v)); }
  Stmt& bind(int i, std::string_view text);
  Stmt& bind(int i, const char* text) { return bind(i, std::string_view(text)); }
  Stmt& bind(int i, const std::string& text) { return bind(i, std::string_view(text)); }
  Stmt& bind(int i, protocol::ByteView blob);
  Stmt& bind(int i, const protocol::Bytes& blob) { return bind(i, protocol::ByteView(blob)); }
  Stmt& bindNull(int i);
  template <class T>
  Stmt& bind(int i, const std::optional<T>& v) {
    return v ? bind(i, *v) : bindNull(i);
  }

  // True while a row is available; false when the statement is done.
  bool step();
  // Runs a statement that returns no rows.
  void run();

  bool isNull(int col) const;
  std::int64_t integer(int col) const;
  std::string text(int col) const;
  protocol::Bytes blob(int col) const;

 private:
  Db* db_;
  sqlite3_stmt* s_;
};

class Db {
 public:
  // Opens (creating if needed) the database file and switches it to WAL.
  explicit Db(const std::filesystem::path& file);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs fn() inside BEGIN IMMEDIATE ... COMMIT while holding the connection.
  // An exception from fn rolls the transaction back and is passed on.
  template <class F>
  auto transaction(F&& fn) -> std::invoke_result_t<F> {
    std::lock_guard lock(mutex_);
    begin();
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
        fn();
        commit();
      } else {
        auto result = fn();
        commit();
        return result;
      }
    } catch (...) {
      rollback();
      throw;
    }
  }

  // A cached prepared statement. Only valid inside transaction() (the caller
  // holds the connection); each SQL text may be in use once at a time.
  Stmt prepare(std::string_view sql);
  // Runs SQL without parameters (schema, pragmas). Caller holds the connection.
  void exec(const char* sql);
  // Rows changed by the last INSERT/UPDATE/DELETE.
  int changes() const;

  [[noreturn]] void fail(std::string_view what) const;

 private:
  void begin();
  void commit();
  void rollback() noexcept;

  sqlite3* db_ = nullptr;
  std::mutex mutex_;
  std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
};

}  // namespace quillet::devnet
