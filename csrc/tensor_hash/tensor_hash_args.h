#pragma once

// Argument checks of the tensor hash, made before anything is queued.

#include <cstdint>

namespace korvane {

struct HashShape {
  uint32_t len;     // bytes
  uint32_t chunks;  // ceil(len / 1024)
  uint32_t groups;  // ceil(chunks / threads_per_block)
};

// Throws std::runtime_error unless 1 <= len <= 2^32 - 1, data is 16-byte aligned
// and n is the group count of len for threads_per_block (a checked tuning value).
HashShape check_hash_shape(const uint8_t* data, uint64_t len, uint32_t n, uint32_t threads_per_block);

// The same for one subroot group: 1 <= len <= kSubrootGroupBytes.
HashShape check_group_shape(const uint8_t* data, uint64_t len);

// Throws unless 2 <= n <= kSubrootGroupChunks² (one combining block per 256 subroots,
// at most 256 such blocks for the final reduction).
void check_incremental_groups(uint32_t n);

}  // namespace korvane
