/*
 * Sets up the devnet's persistent state. It makes sure the data directory exists and opens the
 * SQLite database. On first run it creates the schema; it refuses a database whose schema version
 * is newer than this program's. It records the genesis time once in `meta` and derives the token
 * key pair from a seed file kept beside the database. The clock and random source are picked first
 * because the genesis time and a new seed both need them.
 */
#include "devnet/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "client/protocol/poprf.h"
#include "devnet/http.h"

namespace quillet::devnet {

namespace {

namespace fs = std::filesystem;

// Run once, as one script, when `user_version` is still 0. The primary key of `spent` makes a
// second row with the same (info, input) pair fail. `bundles.seq` points at the slot row that
// holds each bundle.
const char* const kSchema = R"sql(
CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
-- Accounts are known by a digest of their secret; the secret is not stored.
CREATE TABLE accounts(
  id BLOB PRIMARY KEY,
  kind TEXT NOT NULL,
  credits INTEGER NOT NULL CHECK (credits >= 0),
  created INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE spent(
  info TEXT NOT NULL,
  input BLOB NOT NULL,
  at INTEGER NOT NULL,
  PRIMARY KEY (info, input)
) WITHOUT ROWID;
CREATE TABLE slots(
  seq INTEGER PRIMARY KEY,
  txid TEXT NOT NULL UNIQUE,
  bucket INTEGER NOT NULL,
  filed INTEGER NOT NULL,
  kind TEXT NOT NULL,
  slot BLOB NOT NULL
);
CREATE INDEX slots_by_bucket ON slots(bucket, filed);
CREATE TABLE bundles(
  tag BLOB PRIMARY KEY,
  bucket INTEGER NOT NULL,
  created INTEGER NOT NULL,
  seq INTEGER NOT NULL REFERENCES slots(seq)
) WITHOUT ROWID;
CREATE INDEX bundles_by_bucket ON bundles(bucket);
CREATE TABLE names(
  name TEXT PRIMARY KEY,
  bucket INTEGER NOT NULL,
  owner BLOB NOT NULL,
  expiry INTEGER NOT NULL,
  n INTEGER,
  registered INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX names_by_bucket ON names(bucket);
CREATE INDEX names_by_owner ON names(owner);
CREATE TABLE challenges(
  challenge TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  bits INTEGER NOT NULL,
  created INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX challenges_by_age ON challenges(created);
CREATE TABLE orders(
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  name TEXT,
  owner BLOB,
  months INTEGER,
  amount INTEGER NOT NULL,
  address TEXT NOT NULL,
  claim BLOB NOT NULL,
  extra BLOB NOT NULL,
  status TEXT NOT NULL,
  error TEXT,
  extra_sompi INTEGER NOT NULL DEFAULT 0,
  created INTEGER NOT NULL,
  paid_at INTEGER
) WITHOUT ROWID;
CREATE INDEX orders_by_status ON orders(status);
CREATE INDEX orders_by_claim ON orders(claim);
CREATE TABLE reports(id INTEGER PRIMARY KEY, at INTEGER NOT NULL, body TEXT NOT NULL);
CREATE TABLE feedback(id INTEGER PRIMARY KEY, at INTEGER NOT NULL, body TEXT NOT NULL);
CREATE TABLE push(
  token TEXT PRIMARY KEY,
  env TEXT NOT NULL,
  buckets TEXT NOT NULL,
  at INTEGER NOT NULL
) WITHOUT ROWID;
)sql";

// The owner-only mode is only applied to a directory this call creates; an existing directory
// keeps its mode. A path that exists but is not a directory is refused.
void ensureDataDir(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) throw std::runtime_error("cannot create " + dir.string() + ": " + ec.message());
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  if (!fs::is_directory(dir, ec)) throw std::runtime_error(dir.string() + " is not a directory");
}

// The 32-byte seed of the token key: read from `path`, or made and written
// there with mode 0600 on the first start. A key file readable by others is
// narrowed to 0600.
protocol::Bytes loadOrCreateSeed(const fs::path& path, const protocol::RandomSource& rng) {
  constexpr std::size_t kSeed = protocol::poprf::kSeedBytes;
  protocol::Bytes seed(kSeed);
  // O_NOFOLLOW makes the open fail on a symbolic link instead of reading the file it points to.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    struct stat st {};
    // Mask 077 selects the group and other permission bits; any of them being set triggers the
    // narrowing.
    if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) {
      ::fchmod(fd, 0600);
      logLine("narrowed the permissions of " + path.string() + " to 0600");
    }
    ssize_t n = ::read(fd, seed.data(), kSeed);
    char extra;
    // A second one-byte read must hit end of file (0). A longer file fails here, and so does a
    // short first read, so only files of exactly kSeed bytes are accepted.
    ssize_t more = ::read(fd, &extra, 1);
    ::close(fd);
    if (n != static_cast<ssize_t>(kSeed) || more != 0)
      throw std::runtime_error(path.string() + " is not a token key (expected 32 bytes)");
    return seed;
  }
  // errno still comes from the failed open. Only a missing file leads to creating a new key; any
  // other error is fatal.
  if (errno != ENOENT) throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(errno));
  rng(seed);
  // The seed is written and synced to `path.new` first. It is then hard-linked into place, so
  // `path` only ever appears with complete contents.
  fs::path tmp = path;
  tmp += ".new";
  ::unlink(tmp.c_str());
  fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + tmp.string() + ": " + std::strerror(errno));
  bool ok = ::write(fd, seed.data(), kSeed) == static_cast<ssize_t>(kSeed) && ::fsync(fd) == 0;
  ::close(fd);
  // link() refuses to replace an existing file, so two devnets started on one
  // directory at once cannot end up with different keys.
  if (!ok || ::link(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    // EEXIST means another process linked its key first. Recursing reads that key, so both
    // processes use the same seed.
    if (ok && err == EEXIST) return loadOrCreateSeed(path, rng);
    throw std::runtime_error("cannot write " + path.string());
  }
  ::unlink(tmp.c_str());
  return seed;
}

std::int64_t systemMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Service::Service(Options options) : opt_(std::move(options)) {
  // Options may leave the clock or random source empty; the fallbacks must be in place before the
  // transaction and the seed below use them.
  clock_ = opt_.clock ? opt_.clock : systemMs;
  rng_ = opt_.rng ? opt_.rng : protocol::systemRandom();
  if (opt_.dataDir.empty()) throw std::runtime_error("no data directory given");
  ensureDataDir(opt_.dataDir);
  db_ = std::make_unique<Db>(opt_.dataDir / "devnet.db");

  genesisMs_ = db_->transaction([&] {
    std::int64_t version = 0;
    {
      Stmt s = db_->prepare("PRAGMA user_version");
      if (s.step()) version = s.integer(0);
    }
    if (version == 0) {
      db_->exec(kSchema);
      db_->exec("PRAGMA user_version = 1");
      static_assert(kSchemaVersion == 1, "add the migration from the previous version here");
    } else if (version > kSchemaVersion) {
      throw std::runtime_error("the database in " + opt_.dataDir.string() + " has schema version " +
                               std::to_string(version) + ", newer than this program's " +
                               std::to_string(kSchemaVersion));
    }
    Stmt get = db_->prepare("SELECT value FROM meta WHERE key = 'genesis_ms'");
    // The genesis time is stored as decimal text in `meta` and converted back here.
    if (get.step()) return static_cast<std::int64_t>(std::stoll(get.text(0)));
    std::int64_t genesis = clock_();
    db_->prepare("INSERT INTO meta(key, value) VALUES ('genesis_ms', ?1)").bind(1, std::to_string(genesis)).run();
    return genesis;
  });

  // Only the seed is stored on disk; the key pair is derived from it, with a fixed context string,
  // on each start.
  protocol::Bytes seed = loadOrCreateSeed(opt_.dataDir / "token.key", rng_);
  auto kp = protocol::poprf::deriveKeyPair(seed, protocol::view("quillet-devnet token key"));
  if (!kp) throw std::runtime_error("cannot derive the token key");
  tokenSecretKey_ = std::move(kp->secretKey);
  tokenPublicKey_ = std::move(kp->publicKey);
}

// Example: 2500 ms after genesis gives 2500 * 10 / 1000 = 25. Integer division truncates, and any
// time at or before genesis gives 0.
std::int64_t Service::daaAt(std::int64_t ms) const {
  std::int64_t elapsed = ms - genesisMs_;
  return elapsed <= 0 ? 0 : elapsed * kDaaPerSecond / 1000;
}

// Fills `bytes` random bytes from the service's source and returns their hex text.
std::string Service::randomHex(std::size_t bytes) const {
  protocol::Bytes b(bytes);
  rng_(b);
  return protocol::toHex(b);
}

}  // namespace quillet::devnet
