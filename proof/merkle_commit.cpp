#include "proof/merkle_commit.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace korvane {
namespace {

void sort_unique(std::vector<uint64_t>& values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

void check_rows(uint64_t length, uint64_t k, const std::vector<uint64_t>& rows) {
  if (k == 0) throw std::runtime_error("merkle_commit: row length k must be positive");
  const uint64_t row_count = length / k;
  for (uint64_t row : rows) {
    if (row >= row_count) {
      throw std::runtime_error("merkle_commit: row " + std::to_string(row) + " is outside the matrix of " +
                               std::to_string(row_count) + " rows (k=" + std::to_string(k) + ", " +
                               std::to_string(length) + " bytes)");
    }
  }
}

}  // namespace

std::vector<uint64_t> row_chunk_set(const std::vector<uint64_t>& rows, uint64_t k) {
  std::vector<uint64_t> chunks;
  for (uint64_t row : rows) {
    const uint64_t first_byte = row * k;
    for (uint64_t c = first_byte / kMerkleChunkBytes; c <= (first_byte + k - 1) / kMerkleChunkBytes; ++c) {
      chunks.push_back(c);
    }
  }
  sort_unique(chunks);
  return chunks;
}

std::vector<MerkleNodeRef> merkle_sibling_walk(const std::vector<uint64_t>& chunk_set, uint64_t leaf_count) {
  std::vector<MerkleNodeRef> siblings;
  std::vector<uint64_t> opened = chunk_set;
  uint64_t size = leaf_count;
  for (uint64_t level = 0; size >= 2 && !opened.empty(); ++level) {
    for (uint64_t j : opened) {
      const bool odd = (j & 1) != 0;
      const uint64_t partner = odd ? j - 1 : j + 1;
      if (!odd && partner >= size) continue;  // odd last node: carried up, no partner
      if (std::binary_search(opened.begin(), opened.end(), partner)) continue;
      siblings.push_back({level, partner});
    }
    for (uint64_t& j : opened) j /= 2;
    sort_unique(opened);
    size = (size + 1) / 2;
  }
  return siblings;
}

MatrixOpening merkle_commit(std::span<const uint8_t> data, uint64_t k, const std::vector<uint64_t>& rows,
                            const Hash32& key) {
  check_rows(data.size(), k, rows);
  const MerkleTree tree = build_merkle_tree(data, key);

  MatrixOpening opening;
  opening.leaf_count = tree.leaf_count;
  opening.root = tree.root();
  opening.rows = rows;
  opening.chunk_indices = row_chunk_set(rows, k);
  opening.chunks.resize(opening.chunk_indices.size());
  for (size_t i = 0; i < opening.chunk_indices.size(); ++i) {
    const uint64_t begin = opening.chunk_indices[i] * kMerkleChunkBytes;
    const uint64_t end = std::min<uint64_t>(data.size(), begin + kMerkleChunkBytes);
    MerkleChunk& chunk = opening.chunks[i];
    chunk.fill(0);
    if (begin < end) std::copy(data.begin() + begin, data.begin() + end, chunk.begin());
  }
  for (const MerkleNodeRef& ref : merkle_sibling_walk(opening.chunk_indices, tree.leaf_count)) {
    opening.siblings.push_back(tree.node(ref.level, ref.index));
  }
  return opening;
}

}  // namespace korvane
