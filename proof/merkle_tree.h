#pragma once

// The keyed BLAKE3 Merkle tree of a matrix on the CPU.
//
// Leaves are the keyed chunk chaining values of the 1024-byte chunks (a short
// last chunk zero-filled, counter = chunk index); neighbours pair left to right
// with an odd last node carried up; the top pair is compressed with ROOT. For
// two or more chunks the root is the standard keyed BLAKE3 hash of the data
// zero-extended to whole chunks; for one chunk it is the leaf (no ROOT); for no
// data it is zero.

#include <cstdint>
#include <span>
#include <vector>

#include "proof/hash32.h"
#include "proof/merkle_layout.h"

namespace korvane {

constexpr uint64_t kMerkleChunkBytes = 1024;

struct MerkleTree {
  MerkleLayout layout;        // the levels of the node array
  uint64_t leaf_count = 0;    // ceil(length / 1024); 0 for empty data
  std::vector<Hash32> nodes;  // layout.total_nodes nodes in layout order; empty when leaf_count is 0

  const Hash32& node(uint64_t level, uint64_t index) const { return nodes[layout.level_offsets[level] + index]; }
  // The top node, or 32 zero bytes for empty data.
  Hash32 root() const;
};

// Builds the whole tree, reading data in place (only a partial last chunk is copied).
MerkleTree build_merkle_tree(std::span<const uint8_t> data, const Hash32& key);

}  // namespace korvane
