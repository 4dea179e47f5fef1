#include "client/engine/vault.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "client/protocol/crypto.h"

namespace quillet::engine {

namespace {

constexpr char kMagic[4] = {'Q', 'L', 'V', 'T'};
constexpr std::size_t kSaltBytes = 16, kIvBytes = 12, kHeadBytes = 4 + 4 + kSaltBytes + kIvBytes;

// The sending mark: "QLMK", then the highest state number written and the
// device and inode of the profile directory and of the database, each u64be.
constexpr char kMarkMagic[4] = {'Q', 'L', 'M', 'K'};
constexpr std::size_t kMarkBytes = 4 + 5 * 8;

struct Mark {
  std::uint64_t seq = 0;
  std::uint64_t dirDev = 0, dirIno = 0, dbDev = 0, dbIno = 0;
  bool sameHome(const Mark& o) const {
    return dirDev == o.dirDev && dirIno == o.dirIno && dbDev == o.dbDev && dbIno == o.dbIno;
  }
};

void putU64be(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
std::uint64_t getU64be(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

// Where the profile lives now: the mark of state number `seq` made here.
std::optional<Mark> markHere(const std::filesystem::path& dir, const std::filesystem::path& db, std::uint64_t seq) {
  struct stat d {}, f {};
  if (::stat(dir.c_str(), &d) != 0 || ::stat(db.c_str(), &f) != 0) return std::nullopt;
  return Mark{seq, static_cast<std::uint64_t>(d.st_dev), static_cast<std::uint64_t>(d.st_ino),
              static_cast<std::uint64_t>(f.st_dev), static_cast<std::uint64_t>(f.st_ino)};
}

std::optional<Mark> readMark(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::uint8_t b[kMarkBytes + 1];
  ssize_t n = ::read(fd, b, sizeof b);
  ::close(fd);
  if (n != static_cast<ssize_t>(kMarkBytes) || std::memcmp(b, kMarkMagic, 4) != 0) return std::nullopt;
  return Mark{getU64be(b + 4), getU64be(b + 12), getU64be(b + 20), getU64be(b + 28), getU64be(b + 36)};
}

// Replaces the mark file whole (a new file renamed over the old), synced.
void writeMark(const std::filesystem::path& file, const Mark& m) {
  std::uint8_t b[kMarkBytes];
  std::memcpy(b, kMarkMagic, 4);
  putU64be(b + 4, m.seq);
  putU64be(b + 12, m.dirDev);
  putU64be(b + 20, m.dirIno);
  putU64be(b + 28, m.dbDev);
  putU64be(b + 36, m.dbIno);
  std::filesystem::path tmp = file;
  tmp += ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw VaultError(std::string("storage failed: cannot write ") + tmp.string() + ": " + std::strerror(errno));
  bool ok = ::write(fd, b, sizeof b) == static_cast<ssize_t>(sizeof b) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0)
    throw VaultError(std::string("storage failed: cannot write ") + file.string() + ": " + std::strerror(errno));
}

}  // namespace

Bytes encodeSealed(const SealedRecord& r) {
  Bytes out(kHeadBytes + r.ct.size());
  std::memcpy(out.data(), kMagic, 4);
  protocol::putU32be(out.data() + 4, r.v);
  std::memcpy(out.data() + 8, r.salt.data(), kSaltBytes);
  std::memcpy(out.data() + 8 + kSaltBytes, r.iv.data(), kIvBytes);
  if (!r.ct.empty()) std::memcpy(out.data() + kHeadBytes, r.ct.data(), r.ct.size());
  return out;
}

std::optional<SealedRecord> decodeSealed(protocol::ByteView b) {
  if (b.size() < kHeadBytes || std::memcmp(b.data(), kMagic, 4) != 0) return std::nullopt;
  SealedRecord r;
  r.v = protocol::readU32be(b, 4);
  r.salt.assign(b.begin() + 8, b.begin() + 8 + kSaltBytes);
  r.iv.assign(b.begin() + 8 + kSaltBytes, b.begin() + kHeadBytes);
  r.ct.assign(b.begin() + kHeadBytes, b.end());
  return r;
}

// The SQLite file, the profile lock and the two worker pools.
struct Vault::Store {
  std::filesystem::path dir;
  std::filesystem::path path;
  std::filesystem::path markPath;
  int lockFd = -1;
  sqlite3* db = nullptr;
  asio::thread_pool io{1};   // every SQLite call, in order
  asio::thread_pool cpu{1};  // key derivations

  explicit Store(const std::filesystem::path& profileDir)
      : dir(profileDir), path(profileDir / "quillet.db"), markPath(profileDir / "quillet.mark") {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw VaultError("cannot create the profile directory " + dir.string() + ": " + ec.message());
    std::filesystem::path lockPath = dir / "quillet.lock";
    lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0) throw VaultError("cannot open " + lockPath.string() + ": " + std::strerror(errno));
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
      ::close(lockFd);
      throw ProfileBusy("This profile is already open in another Quillet process (" + dir.string() + ").");
    }
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
      std::string message = db ? sqlite3_errmsg(db) : "out of memory";
      close();
      throw VaultError("cannot open " + path.string() + ": " + message);
    }
    ::chmod(path.c_str(), 0600);
    sqlite3_busy_timeout(db, 5000);
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    exec("CREATE TABLE IF NOT EXISTS vault(key TEXT PRIMARY KEY, value BLOB)");
  }
  ~Store() {
    io.join();
    cpu.join();
    close();
  }
  void close() {
    if (db) sqlite3_close_v2(db);
    db = nullptr;
    if (lockFd >= 0) ::close(lockFd);
    lockFd = -1;
  }
  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string message = err ? err : "unknown error";
      sqlite3_free(err);
      throw VaultError(std::string("storage failed: ") + message);
    }
  }
  struct Statement {
    sqlite3_stmt* st = nullptr;
    Statement(sqlite3* db, const char* sql) {
      if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK)
        throw VaultError(std::string("storage failed: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(st); }
  };
  // The record under "main", or nothing.
  std::optional<Bytes> get() {
    Statement s(db, "SELECT value FROM vault WHERE key = 'main'");
    int rc = sqlite3_step(s.st);
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) throw VaultError(std::string("storage failed: ") + sqlite3_errmsg(db));
    auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s.st, 0));
    int n = sqlite3_column_bytes(s.st, 0);
    return Bytes(p, p + n);
  }
  void put(const Bytes& value) {
    Statement s(db,
                "INSERT INTO vault(key, value) VALUES('main', ?1) "
                "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    sqlite3_bind_blob(s.st, 1, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    if (sqlite3_step(s.st) != SQLITE_DONE) throw VaultError(std::string("storage failed: ") + sqlite3_errmsg(db));
  }
  void remove() {
    Statement s(db, "DELETE FROM vault WHERE key = 'main'");
    if (sqlite3_step(s.st) != SQLITE_DONE) throw VaultError(std::string("storage failed: ") + sqlite3_errmsg(db));
  }
};

Vault::Vault(asio::any_io_executor engine, const std::filesystem::path& profileDir, VaultOptions options)
    : engine_(std::move(engine)),
      options_(std::move(options)),
      store_(std::make_unique<Store>(profileDir)),
      timer_(engine_) {}

Vault::~Vault() { timer_.cancel(); }

asio::any_io_executor Vault::storageExecutor() { return store_->io.get_executor(); }
const std::filesystem::path& Vault::databasePath() const { return store_->path; }

// Coroutine bodies below keep every object that lives across a co_await in a
// named local: GCC 12 may destroy temporaries of a co_await expression twice.

Task<bool> Vault::exists() {
  Store* s = store_.get();
  auto where = s->io.get_executor();
  auto record = co_await offload(where, [s] { return s->get(); });
  co_return record.has_value();
}

Task<void> Vault::wipe() {
  Store* s = store_.get();
  auto where = s->io.get_executor();
  co_await offload(where, [s] {
    s->remove();
    std::error_code ec;
    std::filesystem::remove(s->markPath, ec);
  });
}

Bytes Vault::deriveKey(const std::string& passcode, protocol::ByteView salt) const {
  return protocol::scrypt(protocol::view(passcode), salt, options_.scryptN, 8, 1, 32);
}

Task<Bytes> Vault::deriveKeyOffThread(std::string passcode, Bytes salt) {
  auto where = store_->cpu.get_executor();
  auto work = [this, passcode = std::move(passcode), salt = std::move(salt)]() mutable {
    Bytes key = deriveKey(passcode, salt);
    protocol::secureWipe(passcode.data(), passcode.size());
    return key;
  };
  Bytes key = co_await offload(where, std::move(work));
  co_return key;
}

Bytes Vault::seal() {
  data_->seq = data_->seq.value_or(0) + 1;
  SealedRecord r;
  r.salt = *salt_;
  r.iv = protocol::randomBytes(kIvBytes, options_.rng);
  r.ct = protocol::aes256gcmSeal(*key_, r.iv, packState(*data_));
  return encodeSealed(r);
}

Task<void> Vault::writeSealed(Bytes sealed) {
  Store* s = store_.get();
  ++writes_;
  auto where = s->io.get_executor();
  std::uint64_t seq = static_cast<std::uint64_t>(data_ ? data_->seq.value_or(0) : 0);
  auto work = [s, sealed = std::move(sealed), seq, after = options_.afterWrite] {
    s->put(sealed);
    // After the commit: a mark ahead of the file's state is what a lost
    // write looks like; one behind it is harmless.
    if (auto m = markHere(s->dir, s->path, seq)) writeMark(s->markPath, *m);
    if (after) after(s->path);
  };
  co_await offload(where, std::move(work));
}

Task<void> Vault::create(std::string passcode, State state) {
  Bytes salt = protocol::randomBytes(kSaltBytes, options_.rng);
  Bytes saltCopy = salt;
  Bytes key = co_await deriveKeyOffThread(std::move(passcode), std::move(saltCopy));
  // Salt, key and state change together, after the derivation.
  salt_ = std::move(salt);
  key_ = std::move(key);
  data_ = std::make_unique<State>(std::move(state));
  reused_ = false;
  co_await flush();
}

Task<bool> Vault::unlock(std::string passcode) {
  Store* s = store_.get();
  auto where = s->io.get_executor();
  auto stored = co_await offload(where, [s] { return s->get(); });
  if (!stored) co_return false;
  auto record = decodeSealed(*stored);
  if (!record || record->v != 2 || record->salt.size() != kSaltBytes || record->iv.size() != kIvBytes)
    co_return false;
  Bytes salt = record->salt;
  Bytes key = co_await deriveKeyOffThread(std::move(passcode), std::move(salt));
  auto plain = protocol::aes256gcmOpen(key, record->iv, record->ct);
  if (!plain) co_return false;
  auto state = unpackState(*plain);
  if (!state) co_return false;
  std::optional<Mark> mark = co_await offload(where, [s] { return readMark(s->markPath); });
  std::optional<Mark> here = co_await offload(where, [s] { return markHere(s->dir, s->path, 0); });
  if (state->seq) {
    auto seq = static_cast<std::uint64_t>(*state->seq);
    reused_ = !mark || !here || !mark->sameHome(*here) || seq < mark->seq;
  } else {
    reused_ = false;  // written before states were numbered: nothing to compare
  }
  salt_ = std::move(record->salt);
  key_ = std::move(key);
  data_ = std::make_unique<State>(std::move(*state));
  co_return true;
}

Task<void> Vault::rekey(std::string passcode) {
  if (!unlocked()) throw VaultError("the vault is locked");
  Bytes salt = protocol::randomBytes(kSaltBytes, options_.rng);
  Bytes saltCopy = salt;
  Bytes key = co_await deriveKeyOffThread(std::move(passcode), std::move(saltCopy));
  if (!unlocked()) throw VaultError("the vault is locked");
  salt_ = std::move(salt);
  key_ = std::move(key);
  co_await flush();
}

void Vault::save() {
  timer_.cancel();
  timer_.expires_after(options_.saveDelay);
  timer_.async_wait([this](const std::error_code& ec) {
    if (ec) return;  // cancelled by a newer save, a flush or the destructor
    // No caller to report to: a failed write is dropped; the next change writes again.
    asio::co_spawn(engine_, flush(), asio::detached);
  });
}

Task<void> Vault::flush() {
  timer_.cancel();
  if (!unlocked()) co_return;
  if (holds_ > 0) {
    heldWrite_ = true;
    co_return;
  }
  Bytes sealed = seal();
  co_await writeSealed(std::move(sealed));
}

Task<void> Vault::release() {
  if (holds_ > 0) --holds_;
  if (holds_ > 0 || !heldWrite_) co_return;
  heldWrite_ = false;
  co_await flush();
}

void Vault::lock() {
  key_.reset();
  salt_.reset();
  data_.reset();
  holds_ = 0;
  heldWrite_ = false;
  reused_ = false;
}

}  // namespace quillet::engine
