// The sending pool's member tree, as the client proves membership in it and
// the service publishes its root: a binary SHA-256 tree of depth 20 whose
// leaves are member records. Client and service must hash it alike, so both
// use these functions.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "client/protocol/bytes.h"

namespace quillet::protocol::pooltree {

inline constexpr int kDepth = 20;

// A member's leaf: SHA-256("lv/leaf/v1" || idCommit || u64le start || u64le
// end), start and end being its first and last epoch.
Bytes memberLeaf(ByteView idCommit, std::uint64_t start, std::uint64_t end);

// The empty subtree hashes: Z0 = 32 zero bytes, Z(i+1) = SHA-256(Zi || Zi).
const std::array<Bytes, kDepth + 1>& emptySubtrees();

struct TreePath {
  Bytes root;
  std::vector<Bytes> path;  // kDepth siblings from the leaf level up
};

// Root and authentication path of leaf `index` over `leaves`. Nodes are
// SHA-256(left || right); a level's last unpaired node, and every position
// past the leaves, pairs with that level's empty subtree hash. An index past
// the leaves gets the path of an empty position.
TreePath treePath(const std::vector<Bytes>& leaves, std::uint64_t index);

// The root over `leaves` (Z20 for none).
Bytes treeRoot(const std::vector<Bytes>& leaves);

}  // namespace quillet::protocol::pooltree
