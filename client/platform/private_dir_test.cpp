#include "client/platform/private_dir.h"

#include <gtest/gtest.h>

#include <fstream>

#include "client/platform/test_support.h"

namespace quillet::platform {
namespace {

namespace fs = std::filesystem;

// A directory made here is the owner's alone; one that exists keeps the
// permissions its owner gave it.
TEST(PrivateDir, MadeForTheOwnerAndExistingOnesLeftAlone) {
  testing::TempDir dir;
  fs::path made = dir.path() / "a" / "profile";
  EXPECT_EQ(makePrivateDir(made), made);
  EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);

  fs::path shared = dir.path() / "shared";
  fs::create_directory(shared);
  const fs::perms chosen = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
  fs::permissions(shared, chosen, fs::perm_options::replace);
  makePrivateDir(shared);
  EXPECT_EQ(fs::status(shared).permissions() & fs::perms::all, chosen);

  std::ofstream(dir.path() / "file") << "x";
  EXPECT_THROW(makePrivateDir(dir.path() / "file" / "below"), fs::filesystem_error);
}

}  // namespace
}  // namespace quillet::platform
