#include "client/engine/vault.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/protocol/crypto.h"
#include "client/protocol/tagged.h"

namespace quillet::engine {

namespace {

constexpr char kMagic[4] = {'Q', 'L', 'V', 'T'};
constexpr std::size_t kSaltBytes = 16, kIvBytes = 12, kTagBytes = 16, kHeadBytes = 4 + 4 + kSaltBytes + kIvBytes;

// The head of the record layout: "QLVT", u32be 3, salt, the check value's
// nonce and tag, and 8 bytes of SHA-256 over what precedes them.
constexpr std::uint32_t kLayout = 3;
constexpr std::size_t kSumBytes = 8, kNewHeadBytes = 4 + 4 + kSaltBytes + kIvBytes + kTagBytes + kSumBytes;
constexpr std::string_view kCheckAd = "quillet vault check";
constexpr std::string_view kManifestAd = "quillet vault manifest";
constexpr char kManifestMagic[4] = {'Q', 'L', 'M', 'F'};
constexpr char kRecordAd[4] = {'Q', 'L', 'R', 'C'};
constexpr std::size_t kRowBytes = 16;

// The cursor of the polls moves every poll; it is written with the core
// record when something else changes, or once it is this far ahead of the
// stored one. A stale cursor costs a longer first poll after a restart, and
// slots seen twice are recognised by their ids.
constexpr std::int64_t kSinceSlackMs = 120'000;

// Members of the state stored as records of their own.
const std::initializer_list<std::string_view> kApart = {"contacts", "sessions", "readonly", "groups",
                                                        "convos",   "seq",      "seenIds",  "seenFC"};
const std::initializer_list<std::string_view> kSeen = {"seenIds", "seenFC"};

const std::string kDamaged = "This profile's data is damaged";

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
  struct stat d {
  }, f{};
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
  if (fd < 0)
    throw VaultError(std::string("storage failed: cannot write ") + tmp.string() + ": " + std::strerror(errno));
  bool ok = ::write(fd, b, sizeof b) == static_cast<ssize_t>(sizeof b) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0)
    throw VaultError(std::string("storage failed: cannot write ") + file.string() + ": " + std::strerror(errno));
}

// --- record plaintexts -----------------------------------------------------
//
// A record's plaintext is its name (u32be length, UTF-8) and then its body:
// the tagged JSON encoding of its part of the state, or, for a chunk of a
// history, the compact message form below.

void putVarint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}
void putText(Bytes& out, std::string_view s) {
  putVarint(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}
std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
std::int64_t unzigzag(std::uint64_t v) { return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1); }

struct Reader {
  protocol::ByteView b;
  std::size_t at = 0;
  bool ok = true;
  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at >= b.size()) break;
      std::uint8_t c = b[at++];
      v |= static_cast<std::uint64_t>(c & 0x7f) << shift;
      if (!(c & 0x80)) return v;
    }
    ok = false;
    return 0;
  }
  std::string text() {
    std::uint64_t n = varint();
    if (!ok || n > b.size() - at) {
      ok = false;
      return {};
    }
    std::string s(reinterpret_cast<const char*>(b.data() + at), n);
    at += n;
    return s;
  }
};

// A message: flags (1: state, 2: note, 4: note is true), id, from, text, t
// and arrived (zigzag varints), then the state's text when present (a text
// that is not a message state does not decode).
void putMessage(Bytes& out, const Message& m) {
  std::uint64_t flags = (m.state ? 1 : 0) | (m.note ? 2 : 0) | (m.note.value_or(false) ? 4 : 0);
  putVarint(out, flags);
  putText(out, m.id);
  putText(out, m.from.text());
  putText(out, m.text);
  putVarint(out, zigzag(m.t));
  putVarint(out, zigzag(m.arrived));
  if (m.state) putText(out, m.state->text());
}

bool readMessages(Reader& r, History& into, std::size_t count) {
  for (std::size_t i = 0; i < count && r.ok; ++i) {
    Message m;
    std::uint64_t flags = r.varint();
    if (flags > 7) return false;
    m.id = r.text();
    if (!parseKey(r.text(), m.from)) return false;
    m.text = r.text();
    m.t = unzigzag(r.varint());
    m.arrived = unzigzag(r.varint());
    if (flags & 1) {
      m.state = MessageState::fromText(r.text());
      if (!m.state) return false;
    }
    if (flags & 2) m.note = (flags & 4) != 0;
    if (!r.ok) return false;
    into.push_back(std::move(m));
  }
  return r.ok && r.at == r.b.size();
}

Bytes framed(const std::string& name, std::size_t hint) {
  Bytes out;
  out.reserve(4 + name.size() + hint);
  out.resize(4);
  protocol::putU32be(out.data(), static_cast<std::uint32_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  return out;
}
Bytes framedValue(const std::string& name, const Value& v) {
  Bytes body = protocol::packTagged(v);
  Bytes out = framed(name, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Names of records: "core", "seen", and a kind with the key of its entry.
std::string chunkName(std::uint64_t chunk, const ConvoId& convo) {
  return "msgs:" + std::to_string(chunk) + ":" + convo.text();
}

Value convoValue(const Conversation& c) {
  Value v = toValuePart(c, {"msgs"}, false);
  v.getRecord()->set("base", Value(static_cast<std::int64_t>(c.msgs.base())));
  v.getRecord()->set("count", Value(static_cast<std::int64_t>(c.msgs.size())));
  return v;
}

Bytes chunkPlain(const std::string& name, const History& h, std::uint64_t chunk) {
  std::uint64_t from = std::max(chunk * History::kChunk, h.base()) - h.base();
  std::uint64_t to = std::min((chunk + 1) * History::kChunk - h.base(), static_cast<std::uint64_t>(h.size()));
  Bytes out = framed(name, (to - from) * 160);
  for (std::uint64_t i = from; i < to; ++i) putMessage(out, h[i]);
  return out;
}

std::uint64_t firstChunk(const History& h) { return h.base() / History::kChunk; }
std::uint64_t endChunk(const History& h) {
  return h.empty() ? firstChunk(h) : (h.base() + h.size() - 1) / History::kChunk + 1;
}

Bytes recordAd(protocol::ByteView row, std::uint64_t version) {
  Bytes ad(kRecordAd, kRecordAd + 4);
  ad.insert(ad.end(), row.begin(), row.end());
  ad.resize(ad.size() + 8);
  protocol::putU64be(ad.data() + ad.size() - 8, version);
  return ad;
}

std::string rowText(protocol::ByteView row) { return "r" + protocol::toHex(row); }

Bytes sealWith(protocol::ByteView key, protocol::ByteView plain, protocol::ByteView ad,
               const protocol::RandomSource& rng) {
  Bytes iv = protocol::randomBytes(kIvBytes, rng);
  Bytes ct = protocol::aes256gcmSeal(key, iv, plain, ad);
  iv.insert(iv.end(), ct.begin(), ct.end());
  return iv;
}
std::optional<Bytes> openWith(protocol::ByteView key, protocol::ByteView sealed, protocol::ByteView ad) {
  if (sealed.size() < kIvBytes + kTagBytes) return std::nullopt;
  return protocol::aes256gcmOpen(key, sealed.subspan(0, kIvBytes), sealed.subspan(kIvBytes), ad);
}

struct Head {
  Bytes salt, iv, tag;
};
Bytes encodeHead(const Head& h) {
  Bytes out(kMagic, kMagic + 4);
  out.resize(8);
  protocol::putU32be(out.data() + 4, kLayout);
  out.insert(out.end(), h.salt.begin(), h.salt.end());
  out.insert(out.end(), h.iv.begin(), h.iv.end());
  out.insert(out.end(), h.tag.begin(), h.tag.end());
  Bytes sum = protocol::sha256(out);
  out.insert(out.end(), sum.begin(), sum.begin() + kSumBytes);
  return out;
}
Head newHead(protocol::ByteView key, Bytes salt, const protocol::RandomSource& rng) {
  Head h;
  h.salt = std::move(salt);
  h.iv = protocol::randomBytes(kIvBytes, rng);
  h.tag = protocol::aes256gcmSeal(key, h.iv, {}, protocol::view(kCheckAd));
  return h;
}

}  // namespace

std::optional<SealedRecord> decodeSealed(protocol::ByteView b) {
  if (b.size() < kHeadBytes || std::memcmp(b.data(), kMagic, 4) != 0) return std::nullopt;
  SealedRecord r;
  r.v = protocol::readU32be(b, 4);
  r.salt.assign(b.begin() + 8, b.begin() + 8 + kSaltBytes);
  r.iv.assign(b.begin() + 8 + kSaltBytes, b.begin() + kHeadBytes);
  r.ct.assign(b.begin() + kHeadBytes, b.end());
  return r;
}

// One write: the records that changed, those that went, and the manifest;
// with replaceAll, every row goes first and the head is written anew.
struct Vault::Batch {
  std::uint64_t seq = 0;
  bool replaceAll = false;
  Bytes head;
  std::vector<std::pair<std::string, Bytes>> puts;
  std::vector<std::string> deletes;
  Bytes manifest;
};

// The SQLite file, the profile lock and the two worker pools.
struct Vault::Store {
  std::filesystem::path dir;
  std::filesystem::path path;
  std::filesystem::path markPath;
  int lockFd = -1;
  sqlite3* db = nullptr;
  bool readOnly = false;
  bool unreadable = false;   // not a database, or damaged past opening
  bool broken = false;       // a write failed: only a write of everything may follow
  asio::thread_pool io{1};   // every SQLite call, in order
  asio::thread_pool cpu{1};  // key derivations

  Store(const std::filesystem::path& profileDir, std::uint64_t maxPages)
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
    // A file its owner made read-only is opened for reading and stays so
    // (judged by its mode, which holds for a process that could write anyway).
    struct stat mode {};
    readOnly = ::stat(path.c_str(), &mode) == 0 && !(mode.st_mode & S_IWUSR);
    int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
      std::string message = db ? sqlite3_errmsg(db) : "out of memory";
      close();
      throw VaultError("cannot open " + path.string() + ": " + message);
    }
    // Only the owner may read it; the owner's write bit is left as it is.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077)) ::chmod(path.c_str(), st.st_mode & 0700);
    sqlite3_busy_timeout(db, 5000);
    try {
      if (!readOnly) {
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=FULL");
        exec("CREATE TABLE IF NOT EXISTS vault(key TEXT PRIMARY KEY, value BLOB)");
        if (maxPages) exec(("PRAGMA max_page_count=" + std::to_string(maxPages)).c_str());
      }
      if (sqlite3_db_readonly(db, "main") == 1) readOnly = true;
    } catch (const VaultDamaged&) {
      unreadable = true;  // said at unlock, where the user can be told what to do
    }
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
  // The error of the last call, in words a user can act on.
  [[noreturn]] void fail() {
    int rc = sqlite3_errcode(db);
    std::string detail = sqlite3_errmsg(db);
    if (rc == SQLITE_FULL)
      throw VaultError("The disk is full: changes cannot be saved until space is freed (" + path.string() + ").");
    if (rc == SQLITE_READONLY) throw VaultError(readOnlyMessage());
    if (rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB)
      throw VaultDamaged(kDamaged + " (" + path.string() + ": " + detail + ").");
    throw VaultError("storage failed: " + detail);
  }
  std::string readOnlyMessage() const {
    return "This profile's database is read-only (" + path.string() + "): changes cannot be saved.";
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail();
  }
  struct Statement {
    sqlite3_stmt* st = nullptr;
    Statement(Store& s, const char* sql) {
      if (sqlite3_prepare_v2(s.db, sql, -1, &st, nullptr) != SQLITE_OK) s.fail();
    }
    ~Statement() { sqlite3_finalize(st); }
  };
  void checkReadable() {
    if (unreadable) throw VaultDamaged(kDamaged + " (" + path.string() + " is not a readable database).");
  }
  // The value of a row, or nothing.
  std::optional<Bytes> get(const std::string& key) {
    checkReadable();
    Statement s(*this, "SELECT value FROM vault WHERE key = ?1");
    sqlite3_bind_text(s.st, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    int rc = sqlite3_step(s.st);
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) fail();
    auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s.st, 0));
    int n = sqlite3_column_bytes(s.st, 0);
    Bytes out(p, p + n);
    return out;
  }
  bool any() {
    if (unreadable) return true;
    Statement s(*this, "SELECT 1 FROM vault WHERE key IN ('head', 'main') LIMIT 1");
    int rc = sqlite3_step(s.st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail();
    return rc == SQLITE_ROW;
  }
  void put(Statement& s, const std::string& key, const Bytes& value) {
    sqlite3_reset(s.st);
    sqlite3_bind_text(s.st, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_blob(s.st, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    if (sqlite3_step(s.st) != SQLITE_DONE) fail();
  }
  void commit(const Batch& b) {
    if (readOnly) throw VaultError(readOnlyMessage());
    if (broken && !b.replaceAll) throw VaultError("storage failed: an earlier write did not complete");
    exec("BEGIN IMMEDIATE");
    try {
      if (b.replaceAll) exec("DELETE FROM vault");
      Statement put(*this,
                    "INSERT INTO vault(key, value) VALUES(?1, ?2) "
                    "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
      if (!b.head.empty()) this->put(put, "head", b.head);
      for (const auto& [key, value] : b.puts) this->put(put, key, value);
      Statement del(*this, "DELETE FROM vault WHERE key = ?1");
      for (const auto& key : b.deletes) {
        sqlite3_reset(del.st);
        sqlite3_bind_text(del.st, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
        if (sqlite3_step(del.st) != SQLITE_DONE) fail();
      }
      this->put(put, "manifest", b.manifest);
      exec("COMMIT");
    } catch (...) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      broken = true;
      throw;
    }
    broken = false;
  }
  void remove() {
    if (readOnly) throw VaultError(readOnlyMessage());
    exec("DELETE FROM vault");
  }
};

// What unlock read from the records: the state and what was last written.
struct Vault::Loaded {
  State state;
  KnownMap known;
  std::uint64_t seq = 0;
};

namespace {

// Reads the record layout with the key: the manifest, then every record it
// lists, in its order. Anything that does not open, or does not fit the
// manifest, throws VaultDamaged.
template <class Store, class Known, class Loaded>
void loadRecords(Store& store, protocol::ByteView key, protocol::ByteView nameKey, bool digestChunks, Loaded& out) {
  auto damaged = [&](const std::string& what) { return VaultDamaged(kDamaged + " (" + what + ")."); };
  auto sealedManifest = store.get("manifest");
  if (!sealedManifest) throw damaged("no manifest");
  auto manifest = openWith(key, *sealedManifest, protocol::view(kManifestAd));
  if (!manifest || manifest->size() < 16 || std::memcmp(manifest->data(), kManifestMagic, 4) != 0)
    throw damaged("the manifest does not open");
  out.seq = protocol::readU64be(*manifest, 4);
  std::uint32_t count = protocol::readU32be(*manifest, 12);
  if (manifest->size() != 16 + static_cast<std::size_t>(count) * (kRowBytes + 8)) throw damaged("the manifest is cut");

  State& s = out.state;
  std::optional<Value> core, seen;
  struct Expect {
    ConvoId id;
    std::uint64_t next = 0, end = 0, count = 0;
  };
  std::optional<Expect> pending;  // the conversation whose chunks come next
  auto closeConvo = [&] {
    if (!pending) return;
    Conversation* c = s.convos.find(pending->id);
    if (pending->next != pending->end || c->msgs.size() != pending->count) throw damaged("a history is incomplete");
    pending.reset();
  };
  for (std::uint32_t i = 0; i < count; ++i) {
    std::size_t at = 16 + static_cast<std::size_t>(i) * (kRowBytes + 8);
    protocol::ByteView row = protocol::ByteView(*manifest).subspan(at, kRowBytes);
    std::uint64_t version = protocol::readU64be(*manifest, at + kRowBytes);
    auto sealed = store.get(rowText(row));
    if (!sealed) throw damaged("a record is missing");
    auto plain = openWith(key, *sealed, recordAd(row, version));
    if (!plain || plain->size() < 4) throw damaged("a record does not open");
    std::uint32_t nameLen = protocol::readU32be(*plain, 0);
    if (nameLen > plain->size() - 4) throw damaged("a record is cut");
    std::string name(reinterpret_cast<const char*>(plain->data() + 4), nameLen);
    Bytes expectRow = protocol::hmacSha256(nameKey, protocol::view(name));
    if (!std::equal(row.begin(), row.end(), expectRow.begin())) throw damaged("a record is out of place");
    protocol::ByteView body = protocol::ByteView(*plain).subspan(4 + nameLen);
    Known k;
    k.row.assign(row.begin(), row.end());
    k.version = version;
    bool isChunk = name.rfind("msgs:", 0) == 0;
    if (!isChunk || digestChunks) k.digest = protocol::digest(*plain, 16);
    if (!out.known.emplace(name, std::move(k)).second) throw damaged("a record is listed twice");

    if (isChunk) {
      std::size_t colon = name.find(':', 5);
      if (colon == std::string::npos || !pending || name.substr(colon + 1) != pending->id.text() ||
          name.substr(5, colon - 5) != std::to_string(pending->next))
        throw damaged("a history chunk is out of order");
      Conversation* c = s.convos.find(pending->id);
      std::uint64_t first = std::max(pending->next * History::kChunk, c->msgs.base());
      std::uint64_t last = std::min((pending->next + 1) * History::kChunk, c->msgs.base() + pending->count);
      Reader r{body};
      if (last <= first || !readMessages(r, c->msgs, last - first)) throw damaged("a history chunk does not decode");
      ++pending->next;
      continue;
    }
    closeConvo();
    auto v = protocol::unpackTagged(body);
    if (!v) throw damaged("a record does not decode");
    auto kindKey = [&](std::string_view kind) -> std::optional<std::string> {
      if (name.size() <= kind.size() || name.compare(0, kind.size(), kind) != 0) return std::nullopt;
      return name.substr(kind.size());
    };
    bool ok = true;
    if (name == "core") {
      core = std::move(*v);
    } else if (name == "seen") {
      seen = std::move(*v);
    } else if (auto k1 = kindKey("contact:")) {
      Contact c;
      OwnerKey owner;
      ok = parseKey(*k1, owner) && fromValue(*v, c) && !s.contacts.contains(owner);
      s.contacts.set(owner, std::move(c));
    } else if (auto k2 = kindKey("session:")) {
      SessionEntry e;
      OwnerKey owner;
      ok = parseKey(*k2, owner) && fromValue(*v, e) && !s.sessions.contains(owner);
      s.sessions.set(owner, std::move(e));
    } else if (auto k3 = kindKey("readonly:")) {
      std::vector<ReadonlySession> list;
      OwnerKey owner;
      ok = parseKey(*k3, owner) && fromValue(*v, list) && !s.readonly.contains(owner);
      s.readonly.set(owner, std::move(list));
    } else if (auto k4 = kindKey("group:")) {
      protocol::GroupRecord g;
      GroupId gid;
      ok = parseKey(*k4, gid) && fromValue(*v, g) && !s.groups.contains(gid);
      s.groups.set(gid, std::move(g));
    } else if (auto k5 = kindKey("convo:")) {
      Conversation c;
      std::int64_t base = 0, n = 0;
      const Value* b = v->get("base");
      const Value* cnt = v->get("count");
      ok = fromValuePart(*v, c, {"msgs"}) && b && cnt && fromValue(*b, base) && fromValue(*cnt, n) && base >= 0 &&
           n >= 0 && c.id.text() == *k5 && !s.convos.contains(c.id);
      if (ok) {
        c.msgs.setBase(static_cast<std::uint64_t>(base));
        c.msgs.reserve(static_cast<std::size_t>(std::min<std::int64_t>(n, 1 << 24)));
        Expect e{c.id, firstChunk(c.msgs), 0, static_cast<std::uint64_t>(n)};
        e.end = n == 0 ? e.next : (static_cast<std::uint64_t>(base + n) - 1) / History::kChunk + 1;
        s.convos.set(c.id, std::move(c));
        pending = std::move(e);
      }
    } else {
      ok = false;
    }
    if (!ok) throw damaged("a record does not fit");
  }
  closeConvo();
  if (!core || !seen) throw damaged("the core record is missing");
  protocol::Record* merged = core->getRecord();
  const protocol::Record* seenMembers = seen->getRecord();
  if (!merged || !seenMembers) throw damaged("the core record does not fit");
  for (const auto& [name, value] : *seenMembers) merged->set(name, value);
  if (!fromValuePart(*core, s, {"contacts", "sessions", "readonly", "groups", "convos", "seq"}))
    throw damaged("the core record does not fit");
  s.seq = static_cast<std::int64_t>(out.seq);
}

// Every record but the core, in stored order: visit(name, marked, encode),
// where marked says the record may have changed since the last walk and
// encode() gives its plaintext.
template <class Visit>
void eachRecord(State& s, Visit&& visit) {
  visit("seen", true, [&] { return framedValue("seen", toValuePart(s, kSeen, true)); });
  auto each = [&](auto& map, const std::string& kind) {
    for (std::size_t i = 0; i < map.size(); ++i) {
      const auto& [key, value] = map.at(i);
      std::string name = kind + keyText(key);
      visit(name, map.touched(i), [&] { return framedValue(name, toValue(value)); });
    }
  };
  each(s.contacts, "contact:");
  each(s.sessions, "session:");
  each(s.readonly, "readonly:");
  each(s.groups, "group:");
  for (std::size_t i = 0; i < s.convos.size(); ++i) {
    const auto& [id, c] = s.convos.at(i);
    const History& msgs = c.msgs;
    std::uint64_t first = firstChunk(msgs), end = endChunk(msgs);
    // The conversation's record holds the history's length and start.
    bool anyChunk = msgs.touched(end);
    for (std::uint64_t k = first; k < end && !anyChunk; ++k) anyChunk = msgs.touched(k);
    std::string name = "convo:" + id.text();
    visit(name, s.convos.touched(i) || anyChunk, [&] { return framedValue(name, convoValue(c)); });
    for (std::uint64_t k = first; k < end; ++k) {
      std::string chunk = chunkName(k, id);
      visit(chunk, msgs.touched(k), [&] { return chunkPlain(chunk, msgs, k); });
    }
  }
}

void untouchAll(State& s) {
  s.contacts.untouch();
  s.sessions.untouch();
  s.readonly.untouch();
  s.groups.untouch();
  s.convos.untouch();
  for (std::size_t i = 0; i < s.convos.size(); ++i) const_cast<History&>(s.convos.at(i).second.msgs).untouch();
}

}  // namespace

Vault::Vault(asio::any_io_executor engine, const std::filesystem::path& profileDir, VaultOptions options)
    : engine_(std::move(engine)),
      options_(std::move(options)),
      store_(std::make_unique<Store>(profileDir, options_.maxPages)),
      timer_(engine_) {}

Vault::~Vault() { timer_.cancel(); }

const std::filesystem::path& Vault::databasePath() const { return store_->path; }
bool Vault::readOnly() const { return store_->readOnly; }

// Coroutine bodies below keep every object that lives across a co_await in a
// named local: GCC 12 may destroy temporaries of a co_await expression twice.

Task<bool> Vault::exists() {
  Store* s = store_.get();
  auto where = s->io.get_executor();
  bool any = co_await offload(where, [s] { return s->any(); });
  co_return any;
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

Bytes Vault::deriveKey(const SecretText& passcode, protocol::ByteView salt) const {
  return protocol::scrypt(protocol::view(passcode.view()), salt, options_.scryptN, 8, 1, 32);
}

Task<Bytes> Vault::deriveKeyOffThread(SecretText passcode, Bytes salt) {
  auto where = store_->cpu.get_executor();
  auto work = [this, passcode = std::move(passcode), salt = std::move(salt)]() mutable {
    Bytes key = deriveKey(passcode, salt);
    passcode.clear();
    return key;
  };
  Bytes key = co_await offload(where, std::move(work));
  co_return key;
}

namespace {
Bytes nameKeyOf(protocol::ByteView key) {
  return protocol::hkdfSha256(key, {}, protocol::view(std::string_view("quillet vault row ids")), 32);
}
}  // namespace

// Walks the state in its stored order, encodes what may have changed, and
// builds the write of what did: nothing when nothing did.
std::unique_ptr<Vault::Batch> Vault::collect(bool everything) {
  State& s = *data_;
  Bytes nameKey = nameKeyOf(*key_);
  if (everything) known_.clear();
  ++walk_;
  std::uint64_t seq = seq_ + 1;
  std::vector<const Known*> order;
  order.reserve(known_.size() + 8);
  std::vector<std::pair<const Known*, Bytes>> changed;
  // The record's entry, met in this walk, in stored order.
  auto meet = [&](const std::string& name) -> std::pair<Known*, bool> {
    auto [it, fresh] = known_.try_emplace(name);
    Known& k = it->second;
    if (fresh) {
      k.row = protocol::hmacSha256(nameKey, protocol::view(name));
      k.row.resize(kRowBytes);
    }
    k.seen = walk_;
    order.push_back(&k);
    return {&k, fresh};
  };
  auto take = [&](Known& k, Bytes plain, Bytes digest) {
    k.digest = std::move(digest);
    k.version = seq;
    changed.emplace_back(&k, std::move(plain));
  };
  auto visit = [&](const std::string& name, bool marked, auto&& encode) {
    auto [k, fresh] = meet(name);
    if (!(everything || fresh || marked)) return;
    Bytes plain = encode();
    Bytes digest = protocol::digest(plain, 16);
    if (everything || fresh || digest != k->digest) take(*k, std::move(plain), std::move(digest));
  };

  // The core is compared with the poll cursor as last written while the
  // cursor moves by less than kSinceSlackMs, so that a poll with nothing
  // new changes nothing; when the core is written, the cursor goes with it.
  {
    auto [k, fresh] = meet("core");
    Value v = toValuePart(s, kApart, false);
    bool lazy = s.since >= writtenSince_ && s.since - writtenSince_ < kSinceSlackMs;
    v.getRecord()->set("since", Value(lazy ? writtenSince_ : s.since));
    Bytes plain = framedValue("core", v);
    Bytes digest = protocol::digest(plain, 16);
    if (everything || fresh || digest != k->digest) {
      if (s.since != writtenSince_) {
        v.getRecord()->set("since", Value(s.since));
        plain = framedValue("core", v);
        digest = protocol::digest(plain, 16);
      }
      writtenSince_ = s.since;
      take(*k, std::move(plain), std::move(digest));
    }
  }
  eachRecord(s, visit);
  untouchAll(s);

  std::vector<std::string> gone;
  for (auto it = known_.begin(); it != known_.end();) {
    if (it->second.seen != walk_) {
      gone.push_back(rowText(it->second.row));
      it = known_.erase(it);
    } else {
      ++it;
    }
  }
  if (changed.empty() && gone.empty() && !everything) return nullptr;

  auto batch = std::make_unique<Batch>();
  batch->seq = seq;
  batch->replaceAll = everything;
  if (everything) batch->head = encodeHead(newHead(*key_, *salt_, options_.rng));
  for (auto& [k, plain] : changed) {
    Bytes value = sealWith(*key_, plain, recordAd(k->row, k->version), options_.rng);
    protocol::secureWipe(plain.data(), plain.size());
    batch->puts.emplace_back(rowText(k->row), std::move(value));
  }
  if (!everything) batch->deletes = std::move(gone);
  Bytes manifest(16 + order.size() * (kRowBytes + 8));
  std::memcpy(manifest.data(), kManifestMagic, 4);
  protocol::putU64be(manifest.data() + 4, seq);
  protocol::putU32be(manifest.data() + 12, static_cast<std::uint32_t>(order.size()));
  std::uint8_t* p = manifest.data() + 16;
  for (const Known* k : order) {
    std::memcpy(p, k->row.data(), kRowBytes);
    protocol::putU64be(p + kRowBytes, k->version);
    p += kRowBytes + 8;
  }
  batch->manifest = sealWith(*key_, manifest, protocol::view(kManifestAd), options_.rng);
  seq_ = seq;
  s.seq = static_cast<std::int64_t>(seq);
  return batch;
}

// Tests: every record, encoded now, equals what the store was last given.
void Vault::checkNothingMissed() {
  State& s = *data_;
  auto check = [&](const std::string& name, const Bytes& plain) {
    auto it = known_.find(name);
    if (it == known_.end() || (!it->second.digest.empty() && it->second.digest != protocol::digest(plain, 16))) {
      std::fprintf(stderr, "vault: the record %s changed without being marked\n", name.c_str());
      std::abort();
    }
  };
  Value core = toValuePart(s, kApart, false);
  core.getRecord()->set("since", Value(writtenSince_));
  check("core", framedValue("core", core));
  eachRecord(s, [&](const std::string& name, bool, auto&& encode) { check(name, encode()); });
}

Task<void> Vault::write(std::unique_ptr<Batch> batch) {
  Store* s = store_.get();
  auto where = s->io.get_executor();
  std::shared_ptr<Batch> b(std::move(batch));
  auto work = [s, b, after = options_.afterWrite] {
    s->commit(*b);
    // After the commit: a mark ahead of the file's state is what a lost
    // write looks like; one behind it is harmless.
    if (auto m = markHere(s->dir, s->path, b->seq)) writeMark(s->markPath, *m);
    if (after) after(s->path);
  };
  std::exception_ptr failed;
  try {
    co_await offload(where, std::move(work));
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    // What the store holds is no longer what known_ says: the next write
    // replaces everything.
    replaceAll_ = true;
    std::rethrow_exception(failed);
  }
  ++writes_;
}

Task<void> Vault::create(SecretText passcode, State state) {
  Bytes salt = protocol::randomBytes(kSaltBytes, options_.rng);
  Bytes saltCopy = salt;
  Bytes key = co_await deriveKeyOffThread(std::move(passcode), std::move(saltCopy));
  // Salt, key and state change together, after the derivation.
  salt_ = std::move(salt);
  key_ = std::move(key);
  data_ = std::make_unique<State>(std::move(state));
  known_.clear();
  seq_ = static_cast<std::uint64_t>(data_->seq.value_or(0));
  writtenSince_ = data_->since;
  replaceAll_ = true;
  reused_ = false;
  co_await flush();
}

Task<bool> Vault::unlock(SecretText passcode) {
  Store* s = store_.get();
  auto where = s->io.get_executor();
  auto rows = co_await offload(where, [s] { return std::make_pair(s->get("head"), s->get("main")); });
  bool layout = rows.first.has_value();
  std::optional<Bytes> stored = layout ? std::move(rows.first) : std::move(rows.second);
  if (!stored) co_return false;
  std::optional<Loaded> loaded;
  Bytes salt, key;
  if (layout) {
    // The head's sum tells a damaged head from one of another version.
    if (stored->size() < 8 + kSumBytes ||
        !std::equal(stored->end() - kSumBytes, stored->end(),
                    protocol::sha256(protocol::ByteView(*stored).subspan(0, stored->size() - kSumBytes)).begin()) ||
        std::memcmp(stored->data(), kMagic, 4) != 0)
      throw VaultDamaged(kDamaged + " (the head of " + s->path.string() + " is damaged).");
    if (protocol::readU32be(*stored, 4) != kLayout || stored->size() != kNewHeadBytes) co_return false;
    salt.assign(stored->begin() + 8, stored->begin() + 8 + kSaltBytes);
    Bytes saltCopy = salt;
    key = co_await deriveKeyOffThread(std::move(passcode), std::move(saltCopy));
    protocol::ByteView head(*stored);
    if (!protocol::aes256gcmOpen(key, head.subspan(8 + kSaltBytes, kIvBytes),
                                 head.subspan(8 + kSaltBytes + kIvBytes, kTagBytes), protocol::view(kCheckAd)))
      co_return false;  // the check value does not open: a wrong passcode
    Bytes nameKey = nameKeyOf(key);
    bool digestChunks = options_.checkSaves;
    auto load = [s, key, nameKey, digestChunks] {
      Loaded out;
      loadRecords<Store, Known, Loaded>(*s, key, nameKey, digestChunks, out);
      return out;
    };
    loaded = co_await offload(where, std::move(load));
  } else {
    // The earlier layout: one record holding the whole state. A wrong
    // passcode and a damaged ciphertext look the same there.
    auto record = decodeSealed(*stored);
    if (!record) throw VaultDamaged(kDamaged + " (the record in " + s->path.string() + " is cut).");
    if (record->v != 2) co_return false;
    salt = record->salt;
    Bytes saltCopy = salt;
    key = co_await deriveKeyOffThread(std::move(passcode), std::move(saltCopy));
    auto plain = protocol::aes256gcmOpen(key, record->iv, record->ct);
    if (!plain) co_return false;
    auto state = unpackState(*plain);
    if (!state) throw VaultDamaged(kDamaged + " (the record in " + s->path.string() + " does not decode).");
    loaded.emplace();
    loaded->seq = static_cast<std::uint64_t>(state->seq.value_or(0));
    loaded->state = std::move(*state);
  }
  std::optional<Mark> mark = co_await offload(where, [s] { return readMark(s->markPath); });
  std::optional<Mark> here = co_await offload(where, [s] { return markHere(s->dir, s->path, 0); });
  if (loaded->state.seq) {
    auto seq = static_cast<std::uint64_t>(*loaded->state.seq);
    reused_ = !mark || !here || !mark->sameHome(*here) || seq < mark->seq;
  } else {
    reused_ = false;  // written before states were numbered: nothing to compare
  }
  salt_ = std::move(salt);
  key_ = std::move(key);
  data_ = std::make_unique<State>(std::move(loaded->state));
  untouchAll(*data_);
  known_ = std::move(loaded->known);
  seq_ = loaded->seq;
  writtenSince_ = data_->since;
  replaceAll_ = !layout;
  // An earlier layout is converted at once, in one transaction that also
  // drops the old record; a copy found reused is left to the engine, whose
  // first write (moving its sessions aside) converts it.
  if (!layout && !reused_ && !store_->readOnly) {
    try {
      co_await flush();
    } catch (const VaultError&) {
      // Kept in the earlier layout; the next write tries again.
    }
  }
  co_return true;
}

Task<void> Vault::rekey(SecretText passcode) {
  if (!unlocked()) throw VaultError("the vault is locked");
  if (store_->readOnly) throw VaultError(store_->readOnlyMessage());
  Bytes salt = protocol::randomBytes(kSaltBytes, options_.rng);
  Bytes saltCopy = salt;
  Bytes key = co_await deriveKeyOffThread(std::move(passcode), std::move(saltCopy));
  if (!unlocked()) throw VaultError("the vault is locked");
  salt_ = std::move(salt);
  key_ = std::move(key);
  replaceAll_ = true;
  co_await flush();
}

void Vault::save() {
  timer_.cancel();
  timer_.expires_after(options_.saveDelay);
  timer_.async_wait([this](const std::error_code& ec) {
    if (ec) return;  // cancelled by a newer save, a flush or the destructor
    // No caller to report to: a failed write is dropped; the next write replaces everything.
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
  bool everything = replaceAll_;
  auto batch = collect(everything);
  replaceAll_ = false;
  if (options_.checkSaves) checkNothingMissed();
  if (!batch) co_return;
  co_await write(std::move(batch));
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
  known_.clear();
  holds_ = 0;
  heldWrite_ = false;
  reused_ = false;
  replaceAll_ = false;
}

}  // namespace quillet::engine
