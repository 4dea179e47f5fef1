/*
 * Hashes the member tree: memberLeaf hashes one member record, emptySubtrees caches the
 * empty-subtree hash for each height, and treePath folds the leaves level by level up to the root
 * while collecting the sibling of the tracked position. treeRoot reuses treePath with index 0.
 */
#include "client/protocol/pool_tree.h"

#include "client/protocol/crypto.h"

namespace quillet::protocol::pooltree {

namespace {
void putU64le(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
}  // namespace

Bytes memberLeaf(ByteView idCommit, std::uint64_t start, std::uint64_t end) {
  Bytes in = utf8("lv/leaf/v1");
  in.insert(in.end(), idCommit.begin(), idCommit.end());
  putU64le(in, start);
  putU64le(in, end);
  return sha256(in);
}

const std::array<Bytes, kDepth + 1>& emptySubtrees() {
  static const std::array<Bytes, kDepth + 1> z = [] {
    std::array<Bytes, kDepth + 1> out;
    out[0] = Bytes(32, 0);
    for (int i = 0; i < kDepth; ++i) out[i + 1] = sha256(concatBytes({out[i], out[i]}));
    return out;
  }();
  return z;
}

TreePath treePath(const std::vector<Bytes>& leaves, std::uint64_t index) {
  const auto& z = emptySubtrees();
  std::vector<Bytes> level = leaves;
  std::uint64_t pos = index;
  TreePath out;
  for (int d = 0; d < kDepth; ++d) {
    std::uint64_t sibling = pos ^ 1;
    // For example, with three leaves and index 2, sibling 3 is past the level so it takes Z0. The
    // next level is H(a||b), H(c||Z0), and its sibling is H(a||b).
    out.path.push_back(sibling < level.size() ? level[sibling] : z[d]);
    std::vector<Bytes> next;
    if (level.empty()) {
      // With no leaves each level is a single empty node, which ends at Z20.
      next.push_back(z[d + 1]);
    } else {
      next.reserve((level.size() + 1) / 2);
      for (std::size_t i = 0; i < level.size(); i += 2) {
        ByteView right = i + 1 < level.size() ? ByteView(level[i + 1]) : ByteView(z[d]);
        next.push_back(sha256(concatBytes({level[i], right})));
      }
    }
    level = std::move(next);
    pos >>= 1;
  }
  out.root = level.front();
  return out;
}

Bytes treeRoot(const std::vector<Bytes>& leaves) { return treePath(leaves, 0).root; }

}  // namespace quillet::protocol::pooltree
