// Directories of a profile (the engine's store, tor's data, the web view's
// data) are for their owner only.
#pragma once

#include <filesystem>

namespace quillet::platform {

// Creates `dir` and any missing parents. When `dir` itself had to be made,
// its permissions become 0700; an existing directory is left as it is (its
// owner may have chosen otherwise). Returns `dir`. Throws
// std::filesystem::filesystem_error when it cannot be made.
std::filesystem::path makePrivateDir(const std::filesystem::path& dir);

}  // namespace quillet::platform
