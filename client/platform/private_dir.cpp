/*
 * Creates a directory and its missing parents, and restricts the directory to its owner only when
 * this call made it.
 */
#include "client/platform/private_dir.h"

namespace quillet::platform {

std::filesystem::path makePrivateDir(const std::filesystem::path& dir) {
  if (std::filesystem::create_directories(dir))
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  return dir;
}

}  // namespace quillet::platform
