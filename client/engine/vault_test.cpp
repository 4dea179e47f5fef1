#include "client/engine/vault.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "client/engine/test_support.h"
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
  return o;
}

State sampleState() {
  State s = initialState("abandon ability", Bytes(64, 7), 1'700'000'000'000);
  // Bytes, an integer-keyed map, a big integer and absent members.
  protocol::testing::Person p("pat", 0x42);
  Contact c;
  c.owner = p.ownerHex();
  c.name = "pat";
  c.idXPub = p.id.idXPub;
  c.bundle = p.bundle;
  c.bundle->created = 18'000'000'000'000'000'000ull;
  s.contacts.set(c.owner, c);
  protocol::GroupMap groups;
  Bytes gid(16, 3);
  std::vector<protocol::GroupMember> members = {{p.id.ownerPub, p.id.idXPub, "pat"}};
  protocol::applyGroupState(groups, p.id.ownerPub, p.id.ownerPub, protocol::buildGroupState(p.id, gid, 5, members));
  for (auto& [k, g] : groups) s.groups.set(k, g);
  Conversation convo;
  convo.id = "d:" + c.owner;
  convo.kind = "dm";
  convo.peer = c.owner;
  convo.title = "@pat";
  convo.msgs.push_back({"00ff", "me", "hello \xe2\x9c\x93", 1, 2, "sent", std::nullopt});
  s.convos.set(convo.id, convo);
  s.seenFC.set("aa", 3);
  return s;
}

std::optional<Bytes> rawRecord(const std::filesystem::path& db) {
  sqlite3* h = nullptr;
  sqlite3_open(db.c_str(), &h);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h, "SELECT value FROM vault WHERE key='main'", -1, &st, nullptr);
  std::optional<Bytes> out;
  if (sqlite3_step(st) == SQLITE_ROW) {
    auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 0));
    out = Bytes(p, p + sqlite3_column_bytes(st, 0));
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

void putRaw(const std::filesystem::path& db, const Bytes& value) {
  sqlite3* h = nullptr;
  sqlite3_open(db.c_str(), &h);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h, "UPDATE vault SET value=?1 WHERE key='main'", -1, &st, nullptr);
  sqlite3_bind_blob(st, 1, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
  sqlite3_step(st);
  sqlite3_finalize(st);
  sqlite3_close(h);
}

class VaultTest : public ::testing::Test {
 protected:
  asio::io_context io;
  TempDir dir;
  std::unique_ptr<Vault> open(VaultOptions o = fastOptions()) {
    return std::make_unique<Vault>(io.get_executor(), dir.path(), std::move(o));
  }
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
  // Bytes, integer-keyed maps and big integers come back exactly; absent members stay absent.
  // The vault numbers what it writes (the first write is 1).
  EXPECT_EQ(vault->data()->seq, 1);
  state.seq = 1;
  EXPECT_EQ(packState(*vault->data()), packState(state));
  EXPECT_FALSE(protocol::toJson(toValue(*vault->data())).find("\"bundleSec\"") != std::string::npos);

  runSync(io, vault->wipe());
  EXPECT_FALSE(runSync(io, vault->exists()));
}

TEST_F(VaultTest, OtherVersionsAndDamageAreRefused) {
  auto vault = open();
  runSync(io, vault->create("pw", sampleState()));
  Bytes good = *rawRecord(vault->databasePath());
  auto record = *decodeSealed(good);

  SealedRecord v1 = record;
  v1.v = 1;
  putRaw(vault->databasePath(), encodeSealed(v1));
  vault->lock();
  EXPECT_FALSE(runSync(io, vault->unlock("pw")));

  Bytes flipped = good;
  flipped[flipped.size() - 20] ^= 1;
  putRaw(vault->databasePath(), flipped);
  EXPECT_FALSE(runSync(io, vault->unlock("pw")));
  putRaw(vault->databasePath(), Bytes{1, 2, 3});
  EXPECT_FALSE(runSync(io, vault->unlock("pw")));

  // A well-sealed record whose plaintext is not a state.
  SealedRecord junk = record;
  junk.iv = Bytes(12, 9);
  auto key = protocol::scrypt(protocol::utf8("pw"), junk.salt, 1024, 8, 1, 32);
  junk.ct = protocol::aes256gcmSeal(key, junk.iv, protocol::utf8("{\"v\":1}"));
  putRaw(vault->databasePath(), encodeSealed(junk));
  EXPECT_FALSE(runSync(io, vault->unlock("pw")));

  putRaw(vault->databasePath(), good);
  EXPECT_TRUE(runSync(io, vault->unlock("pw")));
}

TEST_F(VaultTest, WritesUseFreshNoncesUnderOneSalt) {
  auto vault = open();
  runSync(io, vault->create("pw", sampleState()));
  auto first = *decodeSealed(*rawRecord(vault->databasePath()));
  runSync(io, vault->flush());
  auto second = *decodeSealed(*rawRecord(vault->databasePath()));
  EXPECT_EQ(first.salt, second.salt);
  EXPECT_NE(first.iv, second.iv);
  EXPECT_NE(first.ct, second.ct);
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

TEST_F(VaultTest, RekeyAndPasscodeBytesAsTyped) {
  auto vault = open();
  const std::string composed = "caf\xc3\xa9", decomposed = "cafe\xcc\x81";
  runSync(io, vault->create(composed, sampleState()));
  Bytes oldSalt = *vault->salt();
  vault->lock();
  EXPECT_FALSE(runSync(io, vault->unlock(decomposed)));
  ASSERT_TRUE(runSync(io, vault->unlock(composed)));

  runSync(io, vault->rekey("new passcode"));
  EXPECT_NE(*vault->salt(), oldSalt);
  EXPECT_EQ(decodeSealed(*rawRecord(vault->databasePath()))->salt, *vault->salt());
  vault->lock();
  EXPECT_FALSE(runSync(io, vault->unlock(composed)));
  EXPECT_TRUE(runSync(io, vault->unlock("new passcode")));
}

TEST_F(VaultTest, StoredFormatUsesTheFullWorkFactor) {
  auto vault = open(VaultOptions{});
  runSync(io, vault->create("pw", sampleState()));
  auto record = *decodeSealed(*rawRecord(vault->databasePath()));
  EXPECT_EQ(record.v, 2u);
  EXPECT_EQ(record.salt.size(), 16u);
  EXPECT_EQ(record.iv.size(), 12u);
  auto key = protocol::scrypt(protocol::utf8("pw"), record.salt, 32768, 8, 1, 32);
  auto plain = protocol::aes256gcmOpen(key, record.iv, record.ct);
  ASSERT_TRUE(plain);
  State written = sampleState();
  written.seq = 1;
  EXPECT_EQ(*plain, packState(written));
}

TEST_F(VaultTest, OneProcessPerProfile) {
  auto vault = open();
  EXPECT_THROW(open(), ProfileBusy);
  vault.reset();
  EXPECT_NO_THROW(open());
}

// A writer killed at random moments leaves a record that opens to the last
// completed state or the one being written, never a broken one.
TEST(VaultCrash, KilledWriterLeavesAWholeRecord) {
  std::mt19937 random(12345);
  for (int round = 0; round < 8; ++round) {
    TempDir dir;
    {
      asio::io_context io;
      Vault v(io.get_executor(), dir.path(), fastOptions());
      runSync(io, v.create("pw", sampleState()));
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
        v.data()->tipDaa = i;
        // Grow the state so that writes take a while.
        v.data()->seenIds.push_back(std::string(200, 'x'));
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
  }
}

}  // namespace
}  // namespace quillet::engine
