#include "opening_verifier.h"

#include <gtest/gtest.h>

#include <map>

#include "csrc/tensor_hash/blake3_core.h"

namespace korvane::test {
namespace {

namespace b3 = korvane::blake3;

Hash32 words_to_hash(const uint32_t words[8]) {
  Hash32 hash{};
  b3::store_words_le(words, hash.data(), 8);
  return hash;
}

}  // namespace

Hash32 chunk_value(const MerkleChunk& chunk, uint64_t index, const Hash32& key) {
  uint32_t kw[8];
  uint32_t out[8];
  b3::load_words_le(key.data(), kw, 8);
  b3::chunk_cv(kw, chunk.data(), index, b3::KEYED_HASH, out);
  return words_to_hash(out);
}

Hash32 root_from_opening(const MatrixOpening& opening, const Hash32& key) {
  uint32_t kw[8];
  b3::load_words_le(key.data(), kw, 8);
  std::map<uint64_t, Hash32> level;
  for (size_t i = 0; i < opening.chunk_indices.size(); ++i) {
    level[opening.chunk_indices[i]] = chunk_value(opening.chunks[i], opening.chunk_indices[i], key);
  }
  if (opening.leaf_count == 1) return level.at(0);
  size_t next_sibling = 0;
  for (uint64_t size = opening.leaf_count; size >= 2; size = (size + 1) / 2) {
    std::map<uint64_t, Hash32> known = level;
    for (const auto& [j, hash] : level) {
      const uint64_t partner = (j & 1) ? j - 1 : j + 1;
      if (partner >= size || level.count(partner)) continue;
      EXPECT_LT(next_sibling, opening.siblings.size()) << "path too short";
      if (next_sibling >= opening.siblings.size()) return {};
      known[partner] = opening.siblings[next_sibling++];
    }
    std::map<uint64_t, Hash32> above;
    for (const auto& [j, hash] : known) {
      if (j & 1) continue;
      if (j + 1 >= size) {
        above[j / 2] = hash;
        continue;
      }
      uint32_t left[8];
      uint32_t right[8];
      uint32_t out[8];
      b3::load_words_le(hash.data(), left, 8);
      b3::load_words_le(known.at(j + 1).data(), right, 8);
      b3::parent_node(kw, left, right, b3::KEYED_HASH, size == 2, out);
      above[j / 2] = words_to_hash(out);
    }
    level.swap(above);
  }
  EXPECT_EQ(next_sibling, opening.siblings.size()) << "unused siblings";
  return level.at(0);
}

}  // namespace korvane::test
