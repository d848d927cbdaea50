#include "proof/merkle_tree.h"

#include <algorithm>

#include "csrc/tensor_hash/blake3_core.h"

extern "C" {
#include "blake3_impl.h"
}

namespace korvane {
namespace {

static_assert(sizeof(Hash32) == 32, "nodes are packed 32-byte values");

// Leaves per blake3_hash_many call: the library hashes them in SIMD-wide groups.
constexpr size_t kLeavesPerBatch = 256;

void hash_leaves(std::span<const uint8_t> data, const uint32_t key_words[8], uint64_t leaf_count, Hash32* leaves) {
  const uint64_t whole = data.size() / kMerkleChunkBytes;
  const uint8_t* inputs[kLeavesPerBatch];
  for (uint64_t first = 0; first < whole; first += kLeavesPerBatch) {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(kLeavesPerBatch, whole - first));
    for (size_t i = 0; i < count; ++i) inputs[i] = data.data() + (first + i) * kMerkleChunkBytes;
    blake3_hash_many(inputs, count, blake3::kBlocksPerChunk, key_words, first, true, blake3::KEYED_HASH,
                     blake3::CHUNK_START, blake3::CHUNK_END, leaves[first].data());
  }
  if (whole < leaf_count) {
    uint8_t tail[kMerkleChunkBytes] = {};
    std::copy(data.begin() + static_cast<std::ptrdiff_t>(whole * kMerkleChunkBytes), data.end(), tail);
    const uint8_t* input = tail;
    blake3_hash_many(&input, 1, blake3::kBlocksPerChunk, key_words, whole, true, blake3::KEYED_HASH,
                     blake3::CHUNK_START, blake3::CHUNK_END, leaves[whole].data());
  }
}

// One keyed parent of the adjacent nodes pair[0], pair[1] (64 contiguous bytes).
void hash_parent(const uint32_t key_words[8], const Hash32* pair, uint32_t flags, Hash32& out) {
  const uint8_t* block = pair[0].data();
  if (flags & blake3::ROOT) {
    uint8_t full[64];
    blake3_compress_xof(key_words, block, blake3::kBlockLen, 0, static_cast<uint8_t>(flags), full);
    std::copy(full, full + 32, out.begin());
    return;
  }
  uint32_t cv[8];
  std::copy(key_words, key_words + 8, cv);
  blake3_compress_in_place(cv, block, blake3::kBlockLen, 0, static_cast<uint8_t>(flags));
  blake3::store_words_le(cv, out.data(), 8);
}

}  // namespace

Hash32 MerkleTree::root() const {
  if (leaf_count == 0) return Hash32{};
  return nodes[layout.total_nodes - 1];
}

MerkleTree build_merkle_tree(std::span<const uint8_t> data, const Hash32& key) {
  MerkleTree tree;
  tree.layout = MerkleLayout(data.size());
  tree.leaf_count = tree.layout.level_sizes[0];
  if (data.empty()) {
    tree.leaf_count = 0;
    return tree;
  }
  uint32_t key_words[8];
  blake3::load_words_le(key.data(), key_words, 8);
  tree.nodes.resize(tree.layout.total_nodes);
  hash_leaves(data, key_words, tree.leaf_count, tree.nodes.data());

  const auto& sizes = tree.layout.level_sizes;
  const auto& offsets = tree.layout.level_offsets;
  for (size_t level = 0; level + 1 < sizes.size(); ++level) {
    const Hash32* below = tree.nodes.data() + offsets[level];
    Hash32* above = tree.nodes.data() + offsets[level + 1];
    const uint64_t size = sizes[level];
    const uint32_t flags = blake3::KEYED_HASH | blake3::PARENT | (size == 2 ? blake3::ROOT : 0u);
    for (uint64_t i = 0; i + 1 < size; i += 2) hash_parent(key_words, below + i, flags, above[i / 2]);
    if (size % 2 == 1) above[size / 2] = below[size - 1];  // odd last node carried up
  }
  return tree;
}

}  // namespace korvane
