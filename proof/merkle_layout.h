#pragma once

#include <cstdint>
#include <vector>

namespace korvane {

// Shape of the Merkle tree over a byte length with 1024-byte leaves: the leaf
// level has max(1, ceil(length / 1024)) nodes, each next level ceil(size / 2),
// the last level is the single root. Node j of level L is entry
// level_offsets[L] + j of one flat array of 32-byte nodes. Example: 5120 bytes
// give sizes [5, 3, 2, 1], offsets [0, 5, 8, 10], 11 nodes.
struct MerkleLayout {
  MerkleLayout() = default;
  explicit MerkleLayout(uint64_t length);

  std::vector<uint64_t> level_offsets;  // first node of each level, leaf level first
  std::vector<uint64_t> level_sizes;    // node count of each level, root level (1) last
  uint64_t total_nodes = 0;             // sum of the level sizes
};

}  // namespace korvane
