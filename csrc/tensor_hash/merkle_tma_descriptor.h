#pragma once

// The TMA descriptor of the tensor hash's stage 1.

#include <cuda.h>

#include <cstdint>

namespace korvane {

// A rank-2 tiled map over whole_chunks rows of 256 little-endian u32 words
// (1024-byte row stride) starting at data (16-byte aligned, whole_chunks >= 1):
// box (32 words, box_rows rows), 128-byte swizzle, 128-byte L2 promotion, zero
// fill out of bounds. Encoded with cuTensorMapEncodeTiled from the driver table;
// a refused encoding throws std::runtime_error with the driver's error name.
CUtensorMap encode_chunk_tensor_map(const uint8_t* data, uint32_t whole_chunks, uint32_t box_rows);

}  // namespace korvane
