#pragma once

// The opening of a matrix's rows: the 1024-byte chunks that hold them and the
// Merkle path nodes that tie those chunks to the keyed root.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "proof/hash32.h"
#include "proof/merkle_tree.h"

namespace korvane {

using MerkleChunk = std::array<uint8_t, kMerkleChunkBytes>;

struct MatrixOpening {
  std::vector<MerkleChunk> chunks;       // chunk data in chunk_indices order, zero-filled past the end
  std::vector<uint64_t> chunk_indices;   // the chunk set of the rows, ascending, no repeats
  uint64_t leaf_count = 0;               // ceil(length / 1024)
  Hash32 root{};                         // the tree's root
  std::vector<Hash32> siblings;          // path nodes, level by level from the leaves
  std::vector<uint64_t> rows;            // the requested rows, as given
};

// A node of the tree by level (0 = leaves) and index within the level.
struct MerkleNodeRef {
  uint64_t level;
  uint64_t index;
  bool operator==(const MerkleNodeRef&) const = default;
};

// Chunks touched by rows of k bytes: floor(r*k / 1024) .. floor((r*k + k - 1) / 1024)
// for every row r, ascending without repeats. k must be positive.
std::vector<uint64_t> row_chunk_set(const std::vector<uint64_t>& rows, uint64_t k);

// The sibling nodes of a chunk set in a tree of leaf_count leaves, in proof
// order: per level from the leaves up to the level of size 2, the partner of
// each opened node in ascending order, skipping partners that are opened
// themselves and odd last nodes that have no partner.
std::vector<MerkleNodeRef> merkle_sibling_walk(const std::vector<uint64_t>& chunk_set, uint64_t leaf_count);

// Builds the keyed tree of data (rows of k bytes) and opens the given rows.
// Throws std::runtime_error when k is 0 or a row lies at or beyond the matrix's
// row count (data.size() / k), whose path would fall outside the tree.
MatrixOpening merkle_commit(std::span<const uint8_t> data, uint64_t k, const std::vector<uint64_t>& rows,
                            const Hash32& key);

}  // namespace korvane
