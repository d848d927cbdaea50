#pragma once
// The CPU device's tensor maps: the record cuTensorMapEncodeTiled stores in a
// map's 128 bytes, and the box copy a TMA load performs through it.

#include <cstdint>
#include <string>

#include "korvane_sim/tensor_map.h"

namespace korvane::sim {

using TensorMapRecord = TensorMapFields;

// cuTensorMapEncodeTiled's checks and encoding (arguments as the driver takes them).
CUresult encode_tensor_map(CUtensorMap* map, CUtensorMapDataType type, unsigned rank, void* address,
                           const std::uint64_t* dims, const std::uint64_t* strides, const std::uint32_t* box,
                           const std::uint32_t* element_strides, CUtensorMapInterleave interleave,
                           CUtensorMapSwizzle swizzle, CUtensorMapL2promotion promotion,
                           CUtensorMapFloatOOBfill fill);

// Why the CPU device cannot copy through `map` ("" when it can): interleaved
// layouts, the 128-byte swizzles with 32- or 64-byte atoms, NaN fill and box
// rows narrower than the swizzle span are valid encodings it does not emulate.
std::string unsupported_tensor_copy(const TensorMapRecord& map);

// Elements of the box along dimension d (a traversal stride skips elements;
// dimension 0 has none) and the bytes of the whole box.
std::uint32_t box_extent(const TensorMapRecord& map, unsigned d);
std::uint32_t box_bytes(const TensorMapRecord& map);

// The smem byte address `address` after the map's swizzle: 16-byte unit bits
// [4, 4 + B) XOR address bits [7, 7 + B), B = 1, 2, 3 for 32, 64, 128 bytes.
std::uintptr_t swizzled(std::uintptr_t address, CUtensorMapSwizzle swizzle);

// Writes the box at `coords` (elements, dimension 0 first) into shared memory
// at `destination`: rows of dimension 0 one after the other, swizzled;
// elements outside the tensor read as zero.
void copy_box(const TensorMapRecord& map, const std::int32_t* coords, unsigned char* destination);

}  // namespace korvane::sim
