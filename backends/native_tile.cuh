#pragma once

// The tile configuration of the blackwell_native_sm120 module (its fallback
// search, debug tile and coordinate dump): ada_sm89's 128 x 256 x 128 shape,
// two stages, 2 x 4 warps of m16n8k32 MMAs, ldmatrix x4 for A and x2 for B,
// but with the shared tiles in the 128-byte swizzle of the image's TMA boxes:
// Swizzle<3, 4, 3> XORs address bits 4-6 with 7-9, so the eight 128-byte rows
// an ldmatrix reads lie in eight different bank groups.

#include <cute/tensor.hpp>

#include "backends/tensor_core_tiles.cuh"

namespace korvane {

inline constexpr TensorCoreTileShape kNativeTileShape{128, 256, 128, 2, 256};
static_assert(kNativeTileShape.shared_bytes() == 98304);

}  // namespace korvane

namespace korvane::tc {

template <int Rows, int TileK, int Stages>
using Swizzled128Layout =
    decltype(tile_to_shape(composition(Swizzle<3, 4, 3>{}, Layout<Shape<_8, Int<TileK>>, Stride<Int<TileK>, _1>>{}),
                           Shape<Int<Rows>, Int<TileK>, Int<Stages>>{}));

struct NativeTile : TileConfig<ptx::SM80_16x8x32_S32S8S8S32_TN, kNativeTileShape, 2, 4, AsyncCopy16,
                               ptx::SM75_U32x4_LDSM_N, ptx::SM75_U32x2_LDSM_N> {
  using SharedLayoutA = Swizzled128Layout<kNativeTileShape.tile_m, kNativeTileShape.tile_k,
                                          kNativeTileShape.stages>;  // (BLK_M,BLK_K,PIPE)
  using SharedLayoutB = Swizzled128Layout<kNativeTileShape.tile_n, kNativeTileShape.tile_k,
                                          kNativeTileShape.stages>;  // (BLK_N,BLK_K,PIPE)
  static_assert((cosize(SharedLayoutA{}) + cosize(SharedLayoutB{})) == kSharedBytes);
};

}  // namespace korvane::tc
