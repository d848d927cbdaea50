#pragma once

// CPU references of the tensor-hash tests.

#include <cstdint>
#include <span>
#include <vector>

#include "proof/hash32.h"

namespace korvane::test {

// The proof's root of data under key (the CPU Merkle tree).
Hash32 cpu_root(std::span<const uint8_t> data, const Hash32& key);

// The plain node (no ROOT) of chunks [first_chunk, first_chunk + count) of data,
// a short last chunk zero-filled, paired left to right with an odd node carried up.
Hash32 cpu_group_node(std::span<const uint8_t> data, const Hash32& key, uint64_t first_chunk, uint64_t count);

// The subroots of data in groups of group_chunks chunks.
std::vector<Hash32> cpu_subroots(std::span<const uint8_t> data, const Hash32& key, uint64_t group_chunks);

// Nodes combined by the same pairing, the top pair with ROOT (one node: itself).
Hash32 cpu_combine(std::vector<Hash32> nodes, const Hash32& key);

// length bytes of a pattern that never repeats a 1024-byte chunk: (i % 251) ^ (i >> 10) ^ seed.
std::vector<uint8_t> pattern_bytes(uint64_t length, uint8_t seed = 0);

// 32 bytes first, first + 1, ... (mod 256).
Hash32 counting_hash(uint8_t first);

}  // namespace korvane::test
