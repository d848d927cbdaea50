#include "proof/merkle_tree.h"

#include <algorithm>

#include "csrc/tensor_hash/blake3_core.h"

extern "C" {
#include "blake3_impl.h"
}

namespace korvane {
namespace {

static_assert(sizeof(Hash32) == 32, "nodes are packed 32-byte values");

// Inputs per blake3_hash_many call: the library hashes them in SIMD-wide groups.
constexpr size_t kInputsPerBatch = 256;

void hash_leaves(std::span<const uint8_t> data, const uint32_t key_words[8], uint64_t leaf_count, Hash32* leaves) {
  const uint64_t whole = data.size() / kMerkleChunkBytes;
  const uint8_t* inputs[kInputsPerBatch];
  for (uint64_t first = 0; first < whole; first += kInputsPerBatch) {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(kInputsPerBatch, whole - first));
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

// Parents of the adjacent pairs below[2i], below[2i + 1] for i < count, into
// above[0 .. count): each pair is one 64-byte block read in place, hashed with
// the library's many-input path (one block per input, counter 0, PARENT).
void hash_parents(const uint32_t key_words[8], const Hash32* below, uint64_t count, Hash32* above) {
  const uint8_t* inputs[kInputsPerBatch];
  for (uint64_t first = 0; first < count; first += kInputsPerBatch) {
    const size_t batch = static_cast<size_t>(std::min<uint64_t>(kInputsPerBatch, count - first));
    for (size_t i = 0; i < batch; ++i) inputs[i] = below[2 * (first + i)].data();
    blake3_hash_many(inputs, batch, 1, key_words, 0, false, blake3::KEYED_HASH | blake3::PARENT, 0, 0,
                     above[first].data());
  }
}

// The root: the ROOT-flagged parent of the last two nodes (first 32 output bytes).
Hash32 hash_root(const uint32_t key_words[8], const Hash32* pair) {
  uint8_t full[64];
  blake3_compress_xof(key_words, pair[0].data(), blake3::kBlockLen, 0,
                      static_cast<uint8_t>(blake3::KEYED_HASH | blake3::PARENT | blake3::ROOT), full);
  Hash32 root{};
  std::copy(full, full + 32, root.begin());
  return root;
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
    if (size == 2) {
      above[0] = hash_root(key_words, below);
      break;
    }
    hash_parents(key_words, below, size / 2, above);
    if (size % 2 == 1) above[size / 2] = below[size - 1];  // odd last node carried up
  }
  return tree;
}

}  // namespace korvane
