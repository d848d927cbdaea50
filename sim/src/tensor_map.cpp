// Tensor maps: cuTensorMapEncodeTiled's checks, the record in the map's 128
// bytes, and the box copy of a TMA load.
#include "tensor_map.h"

#include <algorithm>
#include <cstring>

namespace korvane::sim {
namespace {

// Layout of the record in CUtensorMap's 128 bytes.
constexpr std::uint32_t kMagic = 0x70616d74;  // "tmap"
// The fields stored in the opaque CUtensorMap bytes by encode_tensor_map and read back by
// read_tensor_map. Only the first rank entries of each array are meaningful, and strides holds one
// fewer because dimension 0's stride is the element size.
struct Encoded {
  std::uint32_t magic;
  std::uint8_t type, rank, interleave, swizzle, l2_promotion, oob_fill, reserved[6];
  std::uint64_t address;
  std::uint64_t dims[5];
  std::uint64_t strides[4];  // of dimensions 1 .. rank - 1
  std::uint16_t box[5];
  std::uint8_t element_strides[5];
};
// A compile-time guarantee that the memcpy into and out of a map never runs past its bytes.
static_assert(sizeof(Encoded) <= sizeof(CUtensorMap), "the record fits the opaque bytes");

// Relies on the floating types being contiguous in the driver's enum, from FLOAT16 through
// TFLOAT32_FTZ.
bool is_float(CUtensorMapDataType type) {
  return type >= CU_TENSOR_MAP_DATA_TYPE_FLOAT16 && type <= CU_TENSOR_MAP_DATA_TYPE_TFLOAT32_FTZ;
}

// The span in bytes of one swizzle pattern; every 128-byte variant, including those with 32- or
// 64-byte atoms, returns 128.
unsigned swizzle_bytes(CUtensorMapSwizzle swizzle) {
  switch (swizzle) {
    case CU_TENSOR_MAP_SWIZZLE_32B: return 32;
    case CU_TENSOR_MAP_SWIZZLE_64B: return 64;
    case CU_TENSOR_MAP_SWIZZLE_NONE: return 0;
    default: return 128;
  }
}

}  // namespace

// Returns 0 for the packed sub-byte types, which encode_tensor_map then refuses as not supported.
unsigned tensor_map_element_bytes(CUtensorMapDataType type) {
  switch (type) {
    case CU_TENSOR_MAP_DATA_TYPE_UINT8: return 1;
    case CU_TENSOR_MAP_DATA_TYPE_UINT16:
    case CU_TENSOR_MAP_DATA_TYPE_FLOAT16:
    case CU_TENSOR_MAP_DATA_TYPE_BFLOAT16: return 2;
    case CU_TENSOR_MAP_DATA_TYPE_UINT32:
    case CU_TENSOR_MAP_DATA_TYPE_INT32:
    case CU_TENSOR_MAP_DATA_TYPE_FLOAT32:
    case CU_TENSOR_MAP_DATA_TYPE_FLOAT32_FTZ:
    case CU_TENSOR_MAP_DATA_TYPE_TFLOAT32:
    case CU_TENSOR_MAP_DATA_TYPE_TFLOAT32_FTZ: return 4;
    case CU_TENSOR_MAP_DATA_TYPE_UINT64:
    case CU_TENSOR_MAP_DATA_TYPE_INT64:
    case CU_TENSOR_MAP_DATA_TYPE_FLOAT64: return 8;
    default: return 0;
  }
}

CUresult encode_tensor_map(CUtensorMap* map, CUtensorMapDataType type, unsigned rank, void* address,
                           const std::uint64_t* dims, const std::uint64_t* strides, const std::uint32_t* box,
                           const std::uint32_t* element_strides, CUtensorMapInterleave interleave,
                           CUtensorMapSwizzle swizzle, CUtensorMapL2promotion promotion,
                           CUtensorMapFloatOOBfill fill) {
  const auto bad = CUDA_ERROR_INVALID_VALUE;
  // The map itself must be 64-byte aligned.
  if (map == nullptr || (reinterpret_cast<std::uintptr_t>(map) & 63u) != 0) return bad;
  if (static_cast<unsigned>(type) > CU_TENSOR_MAP_DATA_TYPE_16U6_ALIGN16B) return bad;
  const unsigned element = tensor_map_element_bytes(type);
  if (element == 0) return CUDA_ERROR_NOT_SUPPORTED;  // packed 4- and 6-bit types
  if (static_cast<unsigned>(interleave) > CU_TENSOR_MAP_INTERLEAVE_32B ||
      static_cast<unsigned>(swizzle) > CU_TENSOR_MAP_SWIZZLE_128B_ATOM_64B ||
      static_cast<unsigned>(promotion) > CU_TENSOR_MAP_L2_PROMOTION_L2_256B ||
      static_cast<unsigned>(fill) > CU_TENSOR_MAP_FLOAT_OOB_FILL_NAN_REQUEST_ZERO_FMA) {
    return bad;
  }
  if (rank == 0 || rank > 5 || (interleave != CU_TENSOR_MAP_INTERLEAVE_NONE && rank < 3)) return bad;
  // A 32-byte interleave needs a 32-byte aligned address and strides; every other case needs 16.
  const std::uintptr_t alignment = interleave == CU_TENSOR_MAP_INTERLEAVE_32B ? 32 : 16;
  // Drivers refuse a map over address 0 (CUTLASS's maps of a void operand
  // fail there on an H100), besides a misaligned one.
  if (address == nullptr || (reinterpret_cast<std::uintptr_t>(address) & (alignment - 1)) != 0) return bad;
  if (dims == nullptr || box == nullptr || element_strides == nullptr || (rank > 1 && strides == nullptr)) return bad;
  for (unsigned d = 0; d < rank; ++d) {
    // Each dimension has 1 to 2^32 elements, each box edge 1 to 256 elements, and each element
    // stride 1 to 8.
    if (dims[d] == 0 || dims[d] > (std::uint64_t{1} << 32)) return bad;
    if (box[d] == 0 || box[d] > 256) return bad;
    if (element_strides[d] == 0 || element_strides[d] > 8) return bad;
  }
  for (unsigned d = 0; d + 1 < rank; ++d) {
    // Strides of dimensions 1 to rank - 1 must be multiples of the alignment and below 2^40 bytes.
    if (strides[d] % alignment != 0 || strides[d] >= (std::uint64_t{1} << 40)) return bad;
  }
  // Example: a box row of 64 FLOAT16 elements is 128 bytes, a multiple of 16 that fits a 128-byte
  // swizzle but is refused with a 64-byte one.
  const std::uint64_t inner_bytes = std::uint64_t{box[0]} * element;
  if (interleave == CU_TENSOR_MAP_INTERLEAVE_NONE) {
    if (inner_bytes % 16 != 0) return bad;
    if (swizzle != CU_TENSOR_MAP_SWIZZLE_NONE && inner_bytes > swizzle_bytes(swizzle)) return bad;
  }
  // A 32-byte interleave must be paired with the 32-byte swizzle.
  if (interleave == CU_TENSOR_MAP_INTERLEAVE_32B && swizzle != CU_TENSOR_MAP_SWIZZLE_32B) return bad;
  // The NaN fill is allowed only for floating types.
  if (fill == CU_TENSOR_MAP_FLOAT_OOB_FILL_NAN_REQUEST_ZERO_FMA && !is_float(type)) return bad;

  // Zero-initialised, so unused dims, strides and box entries are stored as 0.
  Encoded e{};
  e.magic = kMagic;
  e.type = static_cast<std::uint8_t>(type);
  e.rank = static_cast<std::uint8_t>(rank);
  e.interleave = static_cast<std::uint8_t>(interleave);
  e.swizzle = static_cast<std::uint8_t>(swizzle);
  e.l2_promotion = static_cast<std::uint8_t>(promotion);
  e.oob_fill = static_cast<std::uint8_t>(fill);
  e.address = reinterpret_cast<std::uintptr_t>(address);
  for (unsigned d = 0; d < rank; ++d) {
    e.dims[d] = dims[d];
    e.box[d] = static_cast<std::uint16_t>(box[d]);
    e.element_strides[d] = static_cast<std::uint8_t>(element_strides[d]);
    if (d + 1 < rank) e.strides[d] = strides[d];
  }
  // The whole map is cleared before the record is copied in, so the bytes past the record are
  // zero.
  std::memset(map, 0, sizeof *map);
  std::memcpy(map, &e, sizeof e);
  return CUDA_SUCCESS;
}

// Returns false when the magic does not match or the rank would overrun the fixed arrays.
// Otherwise it unpacks into f with strides[0] set to the element size, so strides[d] is the byte
// stride of dimension d for every d.
bool read_tensor_map(const CUtensorMap& map, TensorMapFields& f) {
  Encoded e;
  std::memcpy(&e, &map, sizeof e);
  if (e.magic != kMagic || e.rank == 0 || e.rank > 5) return false;
  f = TensorMapFields{};
  f.type = static_cast<CUtensorMapDataType>(e.type);
  f.rank = e.rank;
  f.address = reinterpret_cast<void*>(static_cast<std::uintptr_t>(e.address));
  f.interleave = static_cast<CUtensorMapInterleave>(e.interleave);
  f.swizzle = static_cast<CUtensorMapSwizzle>(e.swizzle);
  f.l2_promotion = static_cast<CUtensorMapL2promotion>(e.l2_promotion);
  f.oob_fill = static_cast<CUtensorMapFloatOOBfill>(e.oob_fill);
  f.strides[0] = tensor_map_element_bytes(f.type);
  for (unsigned d = 0; d < f.rank; ++d) {
    f.dims[d] = e.dims[d];
    f.box[d] = e.box[d];
    f.element_strides[d] = e.element_strides[d];
    if (d + 1 < f.rank) f.strides[d + 1] = e.strides[d];
  }
  return true;
}

// Names the first feature copy_box does not handle, or returns an empty string when it handles the
// map. A swizzled box row must span exactly the swizzle width: 32 FLOAT32 elements fill a 128-byte
// swizzle, 16 do not.
std::string unsupported_tensor_copy(const TensorMapRecord& map) {
  if (map.interleave != CU_TENSOR_MAP_INTERLEAVE_NONE) return "interleaved tensor maps";
  if (map.swizzle > CU_TENSOR_MAP_SWIZZLE_128B) return "128-byte swizzles with 32- or 64-byte atoms";
  if (map.oob_fill != CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE) return "NaN out-of-bound fill";
  if (map.swizzle != CU_TENSOR_MAP_SWIZZLE_NONE && map.box[0] * map.strides[0] != swizzle_bytes(map.swizzle)) {
    return "a box row narrower than its swizzle span";
  }
  return "";
}

// Dimensions beyond the rank count as 1. Dimension 0 ignores its element stride, while higher ones
// count the strided elements inside the box: a box of 10 with element stride 4 gives (10 + 3) / 4
// = 3.
std::uint32_t box_extent(const TensorMapRecord& map, unsigned d) {
  if (d >= map.rank) return 1;
  if (d == 0) return map.box[0];
  return (map.box[d] + map.element_strides[d] - 1) / map.element_strides[d];
}

// Example: a rank-2 FLOAT32 box of 32 by 10, with element stride 4 in dimension 1, holds 4 * 32 *
// 3 = 384 bytes.
std::uint32_t box_bytes(const TensorMapRecord& map) {
  std::uint32_t bytes = static_cast<std::uint32_t>(map.strides[0]);
  for (unsigned d = 0; d < map.rank; ++d) bytes *= box_extent(map, d);
  return bytes;
}

std::uintptr_t swizzled(std::uintptr_t address, CUtensorMapSwizzle swizzle) {
  const unsigned bits = swizzle == CU_TENSOR_MAP_SWIZZLE_32B   ? 1
                        : swizzle == CU_TENSOR_MAP_SWIZZLE_64B ? 2
                        : swizzle == CU_TENSOR_MAP_SWIZZLE_128B ? 3
                                                                : 0;
  const std::uintptr_t mask = (std::uintptr_t{1} << bits) - 1;
  // Bits 7 and up of the address, masked to the swizzle's width, are XORed into bits 4 to 6. With
  // the 128-byte swizzle, address 0x190 gives (0x190 >> 7) & 7 = 3, so 0x30 is XORed in and the
  // unit lands at 0x1A0.
  return address ^ (((address >> 7) & mask) << 4);
}

// Fills destination with the box at coords, row by row. Each row of dimension 0 is gathered into a
// local buffer with zeros for elements outside the tensor, then written in 16-byte units at their
// swizzled addresses.
void copy_box(const TensorMapRecord& map, const std::int32_t* coords, unsigned char* destination) {
  const unsigned element = static_cast<unsigned>(map.strides[0]);
  std::uint32_t extent[5];
  for (unsigned d = 0; d < 5; ++d) extent[d] = box_extent(map, d);
  const std::uint32_t row_bytes = extent[0] * element;  // a multiple of 16
  const auto* base = static_cast<const unsigned char*>(map.address);
  const std::int64_t c0 = coords[0];
  // Whether every element of dimension 0 falls inside the tensor; this is the same for every row,
  // so it is computed once.
  const bool row_inside = c0 >= 0 && static_cast<std::uint64_t>(c0) + extent[0] <= map.dims[0];
  std::uintptr_t row_address = reinterpret_cast<std::uintptr_t>(destination);
  unsigned char row[256 * 8];  // one row of dimension 0: at most 256 elements of 8 bytes
  for (std::uint32_t j4 = 0; j4 < extent[4]; ++j4) {
    for (std::uint32_t j3 = 0; j3 < extent[3]; ++j3) {
      for (std::uint32_t j2 = 0; j2 < extent[2]; ++j2) {
        // row_address advances by one row per iteration, so rows are laid out densely in the order
        // of dimensions 1 to 4, with dimension 1 fastest.
        for (std::uint32_t j1 = 0; j1 < extent[1]; ++j1, row_address += row_bytes) {
          const std::uint32_t j[5] = {0, j1, j2, j3, j4};
          bool outer_inside = true;
          // The byte offset from map.address of the row's first element, negative when coordinates
          // are; it is dereferenced only where the bounds tests below allow.
          std::int64_t offset = c0 * static_cast<std::int64_t>(element);
          for (unsigned d = 1; d < map.rank; ++d) {
            const std::int64_t c = std::int64_t{coords[d]} + std::int64_t{j[d]} * map.element_strides[d];
            outer_inside = outer_inside && c >= 0 && static_cast<std::uint64_t>(c) < map.dims[d];
            offset += c * static_cast<std::int64_t>(map.strides[d]);
          }
          // Three cases: a row wholly inside is copied at once, a row whose outer coordinates fall
          // outside is all zeros, and a row only partly inside along dimension 0 is copied element
          // by element with zeros outside.
          if (outer_inside && row_inside) {
            std::memcpy(row, base + offset, row_bytes);
          } else if (!outer_inside) {
            std::memset(row, 0, row_bytes);
          } else {
            for (std::uint32_t e = 0; e < extent[0]; ++e) {
              const std::int64_t c = c0 + e;
              unsigned char* out = row + std::size_t{e} * element;
              if (c >= 0 && static_cast<std::uint64_t>(c) < map.dims[0]) {
                std::memcpy(out, base + offset + std::int64_t{e} * element, element);
              } else {
                std::memset(out, 0, element);
              }
            }
          }
          // The swizzle moves whole 16-byte units.
          for (std::uint32_t q = 0; q < row_bytes; q += 16) {
            // The swizzle is applied to the absolute destination address, so the placement depends
            // on where destination lies, not only on the offset within the box.
            auto* unit = reinterpret_cast<unsigned char*>(swizzled(row_address + q, map.swizzle));
            std::memcpy(unit, row + q, 16);
          }
        }
      }
    }
  }
}

}  // namespace korvane::sim
