// The vault: the state sealed under a key derived from the passcode, kept in
// the profile's SQLite file quillet.db, table vault(key TEXT PRIMARY KEY,
// value BLOB), as separately sealed records (the layout is in doc/vault.md):
// a plain head with the key derivation's salt and a check value, a sealed
// manifest of every record's version, and one sealed record per part of the
// state: the account's core, each contact, session, group and conversation,
// and each chunk of a conversation's history. A write seals and stores only
// the records that changed, with a new manifest, in one transaction; when
// nothing changed it writes nothing. A profile written by earlier versions
// (one record "main" holding the whole state) opens and is converted by the
// first write, which replaces everything in one transaction.
//
// What may have changed is noted by the state itself: the keyed maps and the
// histories mark what is reached through their changing accessors
// (ordered_map.h, History in state.h), and the small records that are
// marked are encoded and compared with what was last written.
//
// Threads: every method is called on the engine thread. The key derivation
// runs on a worker pool; SQLite runs on one storage thread, so writes reach
// the file in the order they were started and an older snapshot never
// replaces a newer one. A write that fails makes the store refuse the writes
// queued behind it, and the next write replaces every record, so what the
// file holds always matches its manifest.
//
// One profile is opened by one process at a time: the constructor takes an
// exclusive lock on the profile directory and throws ProfileBusy otherwise.
//
// The lock does not stop a profile from being run twice from the same saved
// state (a copied directory, a backup put back, a write-ahead log lost in a
// crash), and a ratchet must never send twice from one position. So every
// write numbers the state (State::seq, kept in the manifest), and after
// committing it the vault records the number in the mark file quillet.mark
// beside the database, with the identity (device and inode) of the directory
// and the database file. unlock() compares the two: a state older than the
// mark, or a mark made for another directory or file (or missing while the
// state is numbered), means this is not the copy that last wrote, and
// reused() tells the engine, which then stops sending on the sessions it
// holds. The format is in doc/vault.md.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "client/engine/async.h"
#include "client/engine/state.h"

namespace quillet::engine {

// The store could not be read or written. Its message says why in words a
// user can act on (a read-only file, a full disk).
class VaultError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The profile's file is damaged: the passcode was right (or cannot be told)
// but what is stored does not open whole. Nothing in it is used.
class VaultDamaged : public VaultError {
 public:
  using VaultError::VaultError;
};

// Another process holds the profile.
class ProfileBusy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The single record of the earlier layout ("main").
struct SealedRecord {
  std::uint32_t v = 2;
  Bytes salt;  // 16
  Bytes iv;    // 12
  Bytes ct;    // AES-256-GCM ciphertext || 16-byte tag
};
// Binary form: "QLVT", u32be v, salt, iv, ct. Nothing for other bytes.
std::optional<SealedRecord> decodeSealed(protocol::ByteView b);

struct VaultOptions {
  // scrypt work factor; the stored format uses 32768.
  std::uint64_t scryptN = 32768;
  std::chrono::milliseconds saveDelay{400};
  protocol::RandomSource rng = protocol::systemRandom();
  // Called on the storage thread after each committed write, with the
  // database path; crash tests copy the file there to get every state a
  // crash could leave behind. Unset in the programs.
  std::function<void(const std::filesystem::path&)> afterWrite;
  // Tests: after every write, encode the whole state and stop the process
  // when a record changed without being marked (a change the write missed).
  bool checkSaves = false;
  // Tests: the most pages the database may hold (SQLite's max_page_count),
  // which makes a write fail as on a full disk. 0: no limit.
  std::uint64_t maxPages = 0;
};

class Vault {
 public:
  // Opens (creating when needed) quillet.db in the profile directory. A
  // database the user made read-only is opened for reading; writes then
  // fail saying so. Throws ProfileBusy or VaultError.
  Vault(asio::any_io_executor engine, const std::filesystem::path& profileDir, VaultOptions options = {});
  ~Vault();
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;

  // True when a vault is stored, whatever its version.
  Task<bool> exists();
  // Deletes the vault. The open state in memory is left alone.
  Task<void> wipe();
  // New salt and key; takes the state as the open state and writes at once.
  Task<void> create(SecretText passcode, State state);
  // False for no vault, another version or a wrong passcode; the vault is
  // then unchanged. Throws VaultDamaged when the passcode is right (or a
  // damaged head hides whether it is) but the stored state does not open
  // whole, and VaultError when the store cannot be read.
  Task<bool> unlock(SecretText passcode);
  // New salt and key from a new passcode; re-seals every record in one
  // transaction. Needs an unlocked vault.
  Task<void> rekey(SecretText passcode);
  // Schedules a write 400 ms from now, replacing a write already scheduled.
  void save();
  // Cancels a scheduled write and writes what changed now (nothing when
  // locked or when nothing changed). The snapshot is taken before this
  // returns its first wait.
  Task<void> flush();
  // Forgets the key and the open state. A scheduled write then writes nothing.
  void lock();

  // Holds writes back while a change that spans several steps (and waits) is
  // made, so that no half-made change reaches the file: flush() and the
  // scheduled write only note that a write is due. Holds nest; the outermost
  // release() writes, awaited, when a write fell due meanwhile. A release
  // must follow every hold, also when the change failed part-way (what it
  // made so far is then written).
  void hold() { ++holds_; }
  Task<void> release();
  bool held() const { return holds_ > 0; }

  bool unlocked() const { return key_.has_value() && data_ != nullptr; }
  // After unlock(): the state is not the newest this profile wrote, or the
  // profile is a copy of another (see above). The next write marks the state
  // as this copy's own.
  bool reused() const { return reused_; }
  // The database file cannot be written (its mode, or a read-only medium).
  bool readOnly() const;
  State* data() { return data_.get(); }
  const Bytes* salt() const { return salt_ ? &*salt_ : nullptr; }
  // Number of writes that reached the file so far (for tests and diagnostics).
  std::uint64_t writes() const { return writes_; }

  const std::filesystem::path& databasePath() const;

 private:
  struct Store;
  struct Batch;
  struct Known {
    Bytes row;  // the record's row id
    std::uint64_t version = 0;
    Bytes digest;            // of the plaintext last written; empty when not known
    std::uint64_t seen = 0;  // the walk that last met it
  };
  using KnownMap = std::unordered_map<std::string, Known>;
  struct Loaded;

  Bytes deriveKey(const SecretText& passcode, protocol::ByteView salt) const;
  Task<Bytes> deriveKeyOffThread(SecretText passcode, Bytes salt);
  std::unique_ptr<Batch> collect(bool everything);
  void checkNothingMissed();
  Task<void> write(std::unique_ptr<Batch> batch);

  asio::any_io_executor engine_;
  VaultOptions options_;
  std::unique_ptr<Store> store_;
  asio::steady_timer timer_;
  std::optional<Bytes> key_;
  std::optional<Bytes> salt_;
  std::unique_ptr<State> data_;
  KnownMap known_;  // every record as last handed to the store
  std::uint64_t walk_ = 0;
  std::uint64_t seq_ = 0;  // of the last write handed to the store
  std::int64_t writtenSince_ = 0;
  bool replaceAll_ = false;  // the next write replaces every record (and the head)
  std::uint64_t writes_ = 0;
  int holds_ = 0;
  bool heldWrite_ = false;
  bool reused_ = false;
};

}  // namespace quillet::engine
