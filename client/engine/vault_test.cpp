#include "client/engine/vault.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <set>

#include "client/engine/test_support.h"
#include "client/protocol/first_contact.h"
#include "client/protocol/tagged.h"
#include "client/protocol/test_support.h"

namespace quillet::engine {
namespace {

using testing::runFor;
using testing::runSync;
using testing::TempDir;

VaultOptions fastOptions() {
  VaultOptions o;
  o.scryptN = 1024;  // the stored format's 32768 is exercised by one test below
  o.checkSaves = true;
  return o;
}

protocol::Session sessionWith(const protocol::testing::Person& peer) {
  protocol::testing::Person me("me", 0x11);
  return protocol::startFirstContact(me.id, me.name, peer.bundle, {}, 1'700'000'000'000).session;
}

Message text(const std::string& id, const std::string& body) {
  return {id, Sender::me(), body, 1, 2, "sent", std::nullopt};
}

OwnerKey ownerOf(char digit) { return *OwnerKey::parse(std::string(64, digit)); }

State sampleState() {
  State s = initialState("abandon ability", Bytes(64, 7), 1'700'000'000'000);
  // Bytes, an integer-keyed map, a big integer and absent members.
  protocol::testing::Person p("pat", 0x42);
  Contact c;
  c.owner = OwnerKey::of(p.id.ownerPub);
  c.name = "pat";
  c.idXPub = p.id.idXPub;
  c.bundle = p.bundle;
  c.bundle->created = 18'000'000'000'000'000'000ull;
  s.contacts.set(c.owner, c);
  protocol::GroupMap groups;
  Bytes gid(16, 3);
  std::vector<protocol::GroupMember> members = {{p.id.ownerPub, p.id.idXPub, "pat"}};
  protocol::applyGroupState(groups, p.id.ownerPub, p.id.ownerPub, protocol::buildGroupState(p.id, gid, 5, members));
  for (auto& [k, g] : groups) s.groups.set(*GroupId::parse(k), g);
  Conversation convo;
  convo.id = ConvoId::direct(c.owner);
  convo.kind = "dm";
  convo.peer = c.owner;
  convo.title = "@pat";
  convo.msgs.push_back({"00ff", Sender::me(), "hello \xe2\x9c\x93", 1, 2, "sent", std::nullopt});
  convo.msgs.push_back({"0100", c.owner, "a note", 3, 4, std::nullopt, true});
  // More than one chunk of history.
  for (int i = 0; i < 300; ++i) convo.msgs.push_back(text("m" + std::to_string(i), "text " + std::to_string(i)));
  s.convos.set(convo.id, convo);
  Conversation other;
  other.id = ConvoId::direct(ownerOf('b'));
  other.kind = "dm";
  other.title = "@other";
  s.convos.set(other.id, other);
  s.seenFC.set("aa", 3);
  s.readonly[ownerOf('a')].push_back(ReadonlySession{sessionWith(p), Bytes(16, 1), 5, nullptr});
  return s;
}

// The rows of the vault table, key -> value.
std::map<std::string, Bytes> rows(const std::filesystem::path& db) {
  sqlite3* h = nullptr;
  sqlite3_open(db.c_str(), &h);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h, "SELECT key, value FROM vault", -1, &st, nullptr);
  std::map<std::string, Bytes> out;
  while (sqlite3_step(st) == SQLITE_ROW) {
    auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 1));
    out[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] = Bytes(p, p + sqlite3_column_bytes(st, 1));
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

void putRow(const std::filesystem::path& db, const std::string& key, const std::optional<Bytes>& value) {
  sqlite3* h = nullptr;
  sqlite3_open(db.c_str(), &h);
  sqlite3_stmt* st = nullptr;
  if (value) {
    sqlite3_prepare_v2(h, "INSERT OR REPLACE INTO vault(key, value) VALUES(?1, ?2)", -1, &st, nullptr);
    sqlite3_bind_blob(st, 2, value->data(), static_cast<int>(value->size()), SQLITE_STATIC);
  } else {
    sqlite3_prepare_v2(h, "DELETE FROM vault WHERE key = ?1", -1, &st, nullptr);
  }
  sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_STATIC);
  sqlite3_step(st);
  sqlite3_finalize(st);
  sqlite3_close(h);
}

// Rows whose value differs between two readings (added and removed ones too).
std::set<std::string> changedRows(const std::map<std::string, Bytes>& a, const std::map<std::string, Bytes>& b) {
  std::set<std::string> out;
  for (const auto& [k, v] : a)
    if (!b.contains(k) || b.at(k) != v) out.insert(k);
  for (const auto& [k, v] : b)
    if (!a.contains(k)) out.insert(k);
  return out;
}

class VaultTest : public ::testing::Test {
 protected:
  asio::io_context io;
  TempDir dir;
  std::unique_ptr<Vault> open(VaultOptions o = fastOptions()) {
    return std::make_unique<Vault>(io.get_executor(), dir.path(), std::move(o));
  }
  std::filesystem::path db() const { return dir.path() / "quillet.db"; }
};

TEST_F(VaultTest, CreateUnlockAndWrongPasscode) {
  auto vault = open();
  EXPECT_FALSE(runSync(io, vault->exists()));
  EXPECT_FALSE(runSync(io, vault->unlock("anything")));
  State state = sampleState();
  runSync(io, vault->create("correct horse", state));
  EXPECT_TRUE(runSync(io, vault->exists()));
  vault->lock();
  EXPECT_FALSE(vault->unlocked());

  EXPECT_FALSE(runSync(io, vault->unlock("correct hors")));
  EXPECT_FALSE(vault->unlocked());
  EXPECT_EQ(vault->data(), nullptr);
  EXPECT_EQ(vault->salt(), nullptr);

  ASSERT_TRUE(runSync(io, vault->unlock("correct horse")));
  // Bytes, integer-keyed maps and big integers come back exactly, in their
  // order; absent members stay absent. The vault numbers what it writes
  // (the first write is 1).
  EXPECT_EQ(vault->data()->seq, 1);
  state.seq = 1;
  EXPECT_EQ(packState(*vault->data()), packState(state));
  EXPECT_FALSE(protocol::toJson(toValue(*vault->data())).find("\"bundleSec\"") != std::string::npos);

  runSync(io, vault->wipe());
  EXPECT_FALSE(runSync(io, vault->exists()));
  EXPECT_TRUE(rows(db()).empty());
}

// A write stores only the records that changed, with a new manifest; a
// write with nothing changed stores nothing, and the poll cursor alone
// waits for a bigger step or another change.
TEST_F(VaultTest, WritesOnlyWhatChanged) {
  auto vault = open();
  runSync(io, vault->create("pw", sampleState()));
  auto before = rows(db());
  std::uint64_t writes = vault->writes();
  runSync(io, vault->flush());
  vault->data()->since += 1'000;
  runSync(io, vault->flush());
  EXPECT_EQ(vault->writes(), writes);
  EXPECT_EQ(rows(db()), before);

  // One new message: its chunk, its conversation (count) and the manifest.
  State& s = *vault->data();
  Conversation& c = *s.convos.find(ConvoId::direct(s.contacts.begin()->first));
  c.msgs.push_back(text("new", "one more"));
  runSync(io, vault->flush());
  auto after = rows(db());
  EXPECT_EQ(changedRows(before, after).size(), 3u);
  EXPECT_EQ(vault->writes(), writes + 1);

  // A change through a keyed map touches that entry's record only.
  before = after;
  s.sessions.set(ownerOf('c'), SessionEntry{sessionWith(protocol::testing::Person("sam", 0x43)), Bytes(16, 2), nullptr,
                                            std::nullopt});
  runSync(io, vault->flush());
  after = rows(db());
  EXPECT_EQ(changedRows(before, after).size(), 2u);  // the new session and the manifest

  // Removing entries removes their records; the state opens as it was left.
  s.sessions.erase(ownerOf('c'));
  s.convos.find(ConvoId::direct(ownerOf('b')))->msgs.push_back(text("x", "y"));
  s.convos.find(ConvoId::direct(s.contacts.begin()->first))->msgs.eraseIf([](const Message& m) {
    return m.id.size() < 4;
  });
  s.since += 200'000;
  runSync(io, vault->flush());
  State expected = s;
  vault->lock();
  ASSERT_TRUE(runSync(io, vault->unlock("pw")));
  EXPECT_EQ(packState(*vault->data()), packState(expected));
  // The session's record and the big history's second chunk went; the other history got its first.
  EXPECT_EQ(rows(db()).size(), after.size() - 1);
}

// Every flipped byte in any row, a record swapped with another, an older
// record or manifest put back, a missing record or one from another profile:
// a clean refusal saying the data is damaged, never another state and never
// a wrong passcode. A wrong passcode stays a wrong passcode.
TEST_F(VaultTest, DamageIsToldFromAWrongPasscode) {
  auto vault = open();
  runSync(io, vault->create("pw", sampleState()));
  auto first = rows(db());
  vault->data()->tipDaa = 7;
  runSync(io, vault->flush());
  auto good = rows(db());
  vault->lock();
  EXPECT_FALSE(runSync(io, vault->unlock("wrong")));

  auto restore = [&] {
    for (const auto& [k, v] : rows(db())) putRow(db(), k, std::nullopt);
    for (const auto& [k, v] : good) putRow(db(), k, v);
  };
  auto refused = [&](const std::string& what) {
    EXPECT_THROW(runSync(io, vault->unlock("pw")), VaultDamaged) << what;
    EXPECT_FALSE(vault->unlocked()) << what;
    restore();
  };
  std::mt19937 random(7);
  for (const auto& [key, value] : good) {
    for (int i = 0; i < 4; ++i) {
      Bytes flipped = value;
      flipped[random() % flipped.size()] ^= static_cast<std::uint8_t>(1 + random() % 255);
      putRow(db(), key, flipped);
      refused("a flipped byte in " + key);
    }
  }
  std::vector<std::string> records;
  for (const auto& [key, value] : good)
    if (key[0] == 'r') records.push_back(key);
  ASSERT_GE(records.size(), 6u);
  putRow(db(), records[0], good.at(records[1]));
  refused("two records swapped");
  putRow(db(), records[2], std::nullopt);
  refused("a missing record");
  for (const auto& [key, value] : first)
    if (good.at(key) != value && key != "manifest") {
      putRow(db(), key, value);
      refused("an older record");
    }
  putRow(db(), "manifest", first.at("manifest"));
  refused("an older manifest");

  {
    TempDir otherDir;
    Vault other(io.get_executor(), otherDir.path(), fastOptions());
    runSync(io, other.create("pw", sampleState()));
    auto theirs = rows(otherDir.path() / "quillet.db");
    putRow(db(), "manifest", theirs.at("manifest"));
    refused("another profile's manifest");
    putRow(db(), records[0], theirs.upper_bound("r")->second);
    refused("another profile's record");
  }

  ASSERT_TRUE(runSync(io, vault->unlock("pw")));
  EXPECT_EQ(vault->data()->tipDaa, 7);
}

// A profile written by the single-record layout (testdata/vault-v2.db, made
// by that code) opens and converts in one transaction that drops the old
// record: at unlock, or, for a copy found reused, with the engine's first
// write. Either way it then opens to the same state.
TEST_F(VaultTest, ConvertsTheSingleRecordLayout) {
  std::ifstream json("client/engine/testdata/vault-v2.json");
  std::string expected((std::istreambuf_iterator<char>(json)), std::istreambuf_iterator<char>());
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  auto asWritten = [](State s, std::int64_t seq) {
    EXPECT_EQ(s.seq, seq);
    s.seq = 1;
    return protocol::toJson(toValue(s));
  };
  for (bool ownMark : {true, false}) {
    TempDir here;
    std::filesystem::path file = here.path() / "quillet.db";
    std::filesystem::copy_file("client/engine/testdata/vault-v2.db", file);
    if (ownMark) {
      // The mark this profile's last write left (see doc/vault.md).
      struct stat d {
      }, f{};
      ASSERT_EQ(::stat(here.path().c_str(), &d), 0);
      ASSERT_EQ(::stat(file.c_str(), &f), 0);
      Bytes mark = protocol::utf8("QLMK");
      for (std::uint64_t v : {std::uint64_t{1}, std::uint64_t(d.st_dev), std::uint64_t(d.st_ino),
                              std::uint64_t(f.st_dev), std::uint64_t(f.st_ino)})
        for (int i = 7; i >= 0; --i) mark.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
      std::ofstream(here.path() / "quillet.mark", std::ios::binary)
          .write(reinterpret_cast<const char*>(mark.data()), static_cast<std::streamsize>(mark.size()));
    }
    Vault vault(io.get_executor(), here.path(), fastOptions());
    EXPECT_TRUE(runSync(io, vault.exists()));
    EXPECT_FALSE(runSync(io, vault.unlock("wrong")));
    ASSERT_TRUE(runSync(io, vault.unlock("fixture passcode")));
    EXPECT_EQ(vault.reused(), !ownMark);
    if (!ownMark) {
      EXPECT_TRUE(rows(file).contains("main"));
      EXPECT_EQ(asWritten(*vault.data(), 1), expected);
      runSync(io, vault.flush());
    }
    EXPECT_EQ(vault.writes(), 1u);
    auto converted = rows(file);
    EXPECT_FALSE(converted.contains("main"));
    EXPECT_TRUE(converted.contains("head"));
    vault.lock();
    ASSERT_TRUE(runSync(io, vault.unlock("fixture passcode")));
    EXPECT_FALSE(vault.reused());
    EXPECT_EQ(asWritten(*vault.data(), 2), expected);
  }
}

TEST_F(VaultTest, SavesCoalesceAndLockDropsAPendingWrite) {
  // A longer delay than the usual 400 ms keeps the test steady on a busy machine.
  VaultOptions options = fastOptions();
  options.saveDelay = std::chrono::milliseconds(1500);
  auto vault = open(options);
  runSync(io, vault->create("pw", sampleState()));
  std::uint64_t before = vault->writes();
  for (int i = 0; i < 10; ++i) {
    vault->data()->tipDaa = i;
    vault->save();
    runFor(io, std::chrono::milliseconds(20));
  }
  EXPECT_EQ(vault->writes(), before);  // nothing yet: the last save was moments ago
  runFor(io, std::chrono::milliseconds(2000));
  EXPECT_EQ(vault->writes(), before + 1);

  vault->data()->tipDaa = 99;
  vault->save();
  vault->lock();
  runFor(io, std::chrono::milliseconds(2000));
  EXPECT_EQ(vault->writes(), before + 1);
  ASSERT_TRUE(runSync(io, vault->unlock("pw")));
  EXPECT_EQ(vault->data()->tipDaa, 9);

  vault->lock();
  runSync(io, vault->flush());  // locked: completes and writes nothing
  EXPECT_EQ(vault->writes(), before + 1);
}

// Rekey re-seals every record under the new key in one write: no row of
// the old key is left, the old passcode no longer opens.
TEST_F(VaultTest, RekeyAndPasscodeBytesAsTyped) {
  auto vault = open();
  const std::string composed = "caf\xc3\xa9", decomposed = "cafe\xcc\x81";
  runSync(io, vault->create(composed, sampleState()));
  Bytes oldSalt = *vault->salt();
  vault->lock();
  EXPECT_FALSE(runSync(io, vault->unlock(decomposed)));
  ASSERT_TRUE(runSync(io, vault->unlock(composed)));
  State expected = *vault->data();
  auto before = rows(db());

  runSync(io, vault->rekey("new passcode"));
  EXPECT_NE(*vault->salt(), oldSalt);
  auto after = rows(db());
  EXPECT_EQ(after.size(), before.size());
  for (const auto& [key, value] : after) EXPECT_NE(before[key], value) << key;
  vault->lock();
  EXPECT_FALSE(runSync(io, vault->unlock(composed)));
  ASSERT_TRUE(runSync(io, vault->unlock("new passcode")));
  expected.seq = 2;
  EXPECT_EQ(packState(*vault->data()), packState(expected));
}

TEST_F(VaultTest, StoredFormatUsesTheFullWorkFactor) {
  auto vault = open(VaultOptions{});
  runSync(io, vault->create("pw", sampleState()));
  Bytes head = rows(db()).at("head");
  ASSERT_EQ(head.size(), 60u);
  EXPECT_EQ(protocol::readU32be(head, 4), 3u);
  Bytes salt(head.begin() + 8, head.begin() + 24);
  auto key = protocol::scrypt(protocol::utf8("pw"), salt, 32768, 8, 1, 32);
  EXPECT_TRUE(protocol::aes256gcmOpen(key, protocol::ByteView(head).subspan(24, 12),
                                      protocol::ByteView(head).subspan(36, 16),
                                      protocol::view(std::string_view("quillet vault check"))));
  vault->lock();
  EXPECT_TRUE(runSync(io, vault->unlock("pw")));
}

// A database the user made read-only stays so: it opens and reads, and a
// change is refused saying why. A full disk (here SQLite's page limit)
// still reads, and refuses a write whole with a clear message.
TEST_F(VaultTest, ReadOnlyFileAndFullDisk) {
  State state = sampleState();
  {
    auto vault = open();
    runSync(io, vault->create("pw", state));
  }
  ASSERT_EQ(::chmod(db().c_str(), 0400), 0);
  {
    auto vault = open();
    EXPECT_TRUE(vault->readOnly());
    ASSERT_TRUE(runSync(io, vault->unlock("pw")));
    vault->data()->tipDaa = 5;
    try {
      runSync(io, vault->flush());
      ADD_FAILURE() << "a write to a read-only file";
    } catch (const VaultError& e) {
      EXPECT_NE(std::string(e.what()).find("read-only"), std::string::npos) << e.what();
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat(db().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  ASSERT_EQ(::chmod(db().c_str(), 0600), 0);

  sqlite3* h = nullptr;
  sqlite3_open(db().c_str(), &h);
  sqlite3_exec(h, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(h, "PRAGMA page_count", -1, &q, nullptr);
  sqlite3_step(q);
  std::uint64_t pages = static_cast<std::uint64_t>(sqlite3_column_int64(q, 0));
  sqlite3_finalize(q);
  sqlite3_close(h);
  {
    VaultOptions o = fastOptions();
    o.maxPages = pages;
    auto vault = open(o);
    ASSERT_TRUE(runSync(io, vault->unlock("pw")));
    Conversation& c = *vault->data()->convos.find(ConvoId::direct(ownerOf('b')));
    for (int i = 0; i < 2000; ++i) c.msgs.push_back(text("f" + std::to_string(i), std::string(100, 'z')));
    try {
      runSync(io, vault->flush());
      ADD_FAILURE() << "a write past the disk's end";
    } catch (const VaultError& e) {
      EXPECT_NE(std::string(e.what()).find("disk is full"), std::string::npos) << e.what();
    }
    // Later writes keep failing clearly, never half-written.
    c.msgs.pop_back();
    EXPECT_THROW(runSync(io, vault->flush()), VaultError);
  }
  auto vault = open();
  ASSERT_TRUE(runSync(io, vault->unlock("pw")));
  state.seq = 1;
  EXPECT_EQ(packState(*vault->data()), packState(state));
}

TEST_F(VaultTest, OneProcessPerProfile) {
  auto vault = open();
  EXPECT_THROW(open(), ProfileBusy);
  vault.reset();
  EXPECT_NO_THROW(open());
}

// A writer killed at random moments leaves a profile that opens to the last
// completed state or the one being written, every record of it from the same
// write, never a broken one.
TEST(VaultCrash, KilledWriterLeavesAWholeState) {
  std::mt19937 random(12345);
  for (int round = 0; round < 8; ++round) {
    TempDir dir;
    ConvoId convo;
    {
      asio::io_context io;
      Vault v(io.get_executor(), dir.path(), fastOptions());
      State s = sampleState();
      convo = s.convos.begin()->first;
      runSync(io, v.create("pw", s));
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      asio::io_context io;
      Vault v(io.get_executor(), dir.path(), fastOptions());
      if (!runSync(io, v.unlock("pw"))) _exit(2);
      for (std::int64_t i = 1;; ++i) {
        // Three records change in every write: the core, the seen list and
        // the history's last chunk (and now and then a new one).
        v.data()->tipDaa = i;
        v.data()->seenIds.push_back(std::string(200, 'x'));
        v.data()->convos.find(convo)->msgs.push_back(text("k" + std::to_string(i), std::string(300, 'y')));
        runSync(io, v.flush());
        if (write(fds[1], &i, sizeof i) != sizeof i) _exit(3);
      }
    }
    close(fds[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 200));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    std::int64_t last = 0, i = 0;
    while (read(fds[0], &i, sizeof i) == sizeof i) last = i;
    close(fds[0]);

    asio::io_context io;
    Vault v(io.get_executor(), dir.path(), fastOptions());
    ASSERT_TRUE(runSync(io, v.unlock("pw"))) << "round " << round;
    std::int64_t stored = v.data()->tipDaa;
    EXPECT_TRUE(stored == last || stored == last + 1) << "stored " << stored << ", last completed " << last;
    EXPECT_EQ(static_cast<std::int64_t>(v.data()->seenIds.size()), stored);
    const History& msgs = v.data()->convos.find(convo)->msgs;
    EXPECT_EQ(static_cast<std::int64_t>(msgs.size()), 302 + stored);
    if (stored > 0) {
      EXPECT_EQ(msgs.back().id, "k" + std::to_string(stored));
    }
  }
}

}  // namespace
}  // namespace quillet::engine
