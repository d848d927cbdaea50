#pragma once
// Tensor maps on the CPU device. cuTensorMapEncodeTiled checks its arguments
// as the driver documents them and records them in the map's 128 opaque
// bytes; TMA copies read them back. Tests read them back with read_tensor_map.

#include <cstdint>

#include "cuda.h"

namespace korvane::sim {

struct TensorMapFields {
  CUtensorMapDataType type = CU_TENSOR_MAP_DATA_TYPE_UINT8;
  unsigned rank = 0;
  void* address = nullptr;
  std::uint64_t dims[5] = {};     // elements, dimension 0 innermost
  std::uint64_t strides[5] = {};  // bytes; strides[0] is the element size
  std::uint32_t box[5] = {};
  std::uint32_t element_strides[5] = {};
  CUtensorMapInterleave interleave = CU_TENSOR_MAP_INTERLEAVE_NONE;
  CUtensorMapSwizzle swizzle = CU_TENSOR_MAP_SWIZZLE_NONE;
  CUtensorMapL2promotion l2_promotion = CU_TENSOR_MAP_L2_PROMOTION_NONE;
  CUtensorMapFloatOOBfill oob_fill = CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE;
};

// False when the bytes are not a map the CPU device encoded.
bool read_tensor_map(const CUtensorMap& map, TensorMapFields& fields);

// Bytes of one element of a (non-packed) tensor map data type; 0 for the packed types.
unsigned tensor_map_element_bytes(CUtensorMapDataType type);

}  // namespace korvane::sim
