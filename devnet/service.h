// What every endpoint family shares: the settings, the database, the clock,
// the random source, the simulated chain and the token key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/protocol/bytes.h"
#include "devnet/db.h"
#include "devnet/options.h"

namespace quillet::devnet {

// DAA score per second of the simulated chain, and per plan month of 30 days.
inline constexpr std::int64_t kDaaPerSecond = 10;
inline constexpr std::int64_t kDaaPerMonth = 25'920'000;
inline constexpr int kSchemaVersion = 1;

class Service {
 public:
  // Creates the data directory (0700), opens the database, creates or checks
  // the schema, and loads or creates the genesis time and the token key.
  // Throws std::runtime_error when any of it fails.
  explicit Service(Options options);

  const Options& opt() const { return opt_; }
  Db& db() { return *db_; }

  std::int64_t now() const { return clock_(); }
  // DAA score of the simulated chain tip at a time: 10 per second since genesis.
  std::int64_t daaAt(std::int64_t ms) const;
  std::int64_t daa() const { return daaAt(now()); }
  std::int64_t genesisMs() const { return genesisMs_; }

  void random(protocol::MutableByteView out) const { rng_(out); }
  const protocol::RandomSource& rng() const { return rng_; }
  std::string randomHex(std::size_t bytes) const;

  const protocol::Bytes& tokenSecretKey() const { return tokenSecretKey_; }
  const protocol::Bytes& tokenPublicKey() const { return tokenPublicKey_; }

 private:
  Options opt_;
  std::unique_ptr<Db> db_;
  std::function<std::int64_t()> clock_;
  protocol::RandomSource rng_;
  std::int64_t genesisMs_ = 0;
  protocol::Bytes tokenSecretKey_, tokenPublicKey_;
};

}  // namespace quillet::devnet
