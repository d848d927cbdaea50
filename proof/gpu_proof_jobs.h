#pragma once

// The copy jobs of a GpuProofTemplate as the device reads them: plain 24-byte
// records copied to the device as is (little-endian hosts and devices).

#include <cstdint>

namespace korvane {

inline constexpr uint32_t kGpuProofMatrixA = 0;
inline constexpr uint32_t kGpuProofMatrixB = 1;

// Copies one 1024-byte chunk of a matrix into the proof.
struct GpuProofChunkCopy {
  uint32_t matrix;       // 0 = A, 1 = B
  uint32_t reserved;     // always 0
  uint64_t chunk_index;  // chunk of the matrix (bytes [1024 * index, +1024))
  uint64_t out_offset;   // byte offset of the chunk's 1024 bytes in the proof
};
static_assert(sizeof(GpuProofChunkCopy) == 24);

// Copies one 32-byte node of a matrix's node array into the proof.
struct GpuProofNodeCopy {
  uint32_t matrix;      // 0 = A, 1 = B
  uint32_t level;       // level count - 1 for the root entry, 0 for every sibling entry
  uint64_t node_index;  // entry of the flat node array (level offset + node number)
  uint64_t out_offset;  // byte offset of the node's 32 bytes in the proof
};
static_assert(sizeof(GpuProofNodeCopy) == 24);

}  // namespace korvane
