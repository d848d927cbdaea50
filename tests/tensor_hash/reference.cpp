#include "reference.h"

#include <algorithm>

#include "csrc/tensor_hash/blake3_core.h"
#include "proof/merkle_tree.h"

namespace korvane::test {
namespace {

namespace b3 = korvane::blake3;

struct Words {
  uint32_t w[8];
};

Words words_of(const Hash32& h) {
  Words out{};
  b3::load_words_le(h.data(), out.w, 8);
  return out;
}

Hash32 hash_of(const uint32_t w[8]) {
  Hash32 out{};
  b3::store_words_le(w, out.data(), 8);
  return out;
}

// One level of pairing: parents of neighbours, an odd last node carried up.
std::vector<Hash32> pair_level(const std::vector<Hash32>& level, const Words& key, bool root) {
  std::vector<Hash32> next;
  for (size_t i = 0; i + 1 < level.size(); i += 2) {
    uint32_t parent[8];
    b3::parent_node(key.w, words_of(level[i]).w, words_of(level[i + 1]).w, b3::KEYED_HASH, root, parent);
    next.push_back(hash_of(parent));
  }
  if (level.size() % 2 == 1) next.push_back(level.back());
  return next;
}

}  // namespace

Hash32 cpu_root(std::span<const uint8_t> data, const Hash32& key) { return build_merkle_tree(data, key).root(); }

Hash32 cpu_group_node(std::span<const uint8_t> data, const Hash32& key, uint64_t first_chunk, uint64_t count) {
  const Words k = words_of(key);
  std::vector<Hash32> level;
  for (uint64_t c = first_chunk; c < first_chunk + count; ++c) {
    uint8_t chunk[1024] = {};
    const uint64_t begin = c * 1024;
    const uint64_t end = std::min<uint64_t>(data.size(), begin + 1024);
    std::copy(data.begin() + static_cast<std::ptrdiff_t>(begin), data.begin() + static_cast<std::ptrdiff_t>(end),
              chunk);
    uint32_t cv[8];
    b3::chunk_cv(k.w, chunk, c, b3::KEYED_HASH, cv);
    level.push_back(hash_of(cv));
  }
  while (level.size() > 1) level = pair_level(level, k, false);
  return level.front();
}

std::vector<Hash32> cpu_subroots(std::span<const uint8_t> data, const Hash32& key, uint64_t group_chunks) {
  const uint64_t chunks = (data.size() + 1023) / 1024;
  std::vector<Hash32> subroots;
  for (uint64_t first = 0; first < chunks; first += group_chunks) {
    subroots.push_back(cpu_group_node(data, key, first, std::min(group_chunks, chunks - first)));
  }
  return subroots;
}

Hash32 cpu_combine(std::vector<Hash32> nodes, const Hash32& key) {
  const Words k = words_of(key);
  while (nodes.size() > 1) nodes = pair_level(nodes, k, nodes.size() == 2);
  return nodes.front();
}

std::vector<uint8_t> pattern_bytes(uint64_t length, uint8_t seed) {
  std::vector<uint8_t> bytes(length);
  for (uint64_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>((i % 251) ^ (i >> 10) ^ seed);
  return bytes;
}

Hash32 counting_hash(uint8_t first) {
  Hash32 h{};
  for (uint32_t i = 0; i < 32; ++i) h[i] = static_cast<uint8_t>(first + i);
  return h;
}

}  // namespace korvane::test
