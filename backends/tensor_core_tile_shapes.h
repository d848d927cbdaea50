#pragma once

// Tile geometry of the tensor-core backends (their search kernels, debug tiles
// and coordinate dumps): turing_sm75, ampere_sm8x and cmp170hx_sm80 on 128 x
// 128 tiles, ada_sm89 and blackwell_sm120 on 128 x 256. Plain constants,
// usable where CuTe is not (host code, the CPU device); tensor_core_tiles.cuh
// builds the CuTe configurations from them.

#include <cstddef>

namespace korvane {

struct TensorCoreTileShape {
  int tile_m;  // rows of A per tile
  int tile_n;  // rows of B per tile
  int tile_k;  // k depth of one shared-memory stage
  int stages;
  int threads;  // threads of a search block
  // Both operands' shared tiles over all stages, bytes of int8.
  constexpr int shared_bytes() const { return (tile_m + tile_n) * tile_k * stages; }
};

inline constexpr TensorCoreTileShape kTuringTileShape{128, 128, 64, 1, 128};
inline constexpr TensorCoreTileShape kAmpereTileShape{128, 128, 64, 3, 128};
inline constexpr TensorCoreTileShape kCmp170hxTileShape{128, 128, 128, 2, 128};
inline constexpr TensorCoreTileShape kAdaTileShape{128, 256, 128, 2, 256};  // ada_sm89 and blackwell_sm120

// The size rule of a tensor-core search: whole tiles, and k and the fold
// interval whole tile depths (so every fold falls on a stage boundary; k need
// not be a multiple of rank, the k values after the last fold are multiplied
// but never folded).
constexpr bool tensor_core_search_shape_ok(const TensorCoreTileShape& s, int m, int n, int k, int rank) {
  return m > 0 && n > 0 && k > 0 && rank > 0 && m % s.tile_m == 0 && n % s.tile_n == 0 && k % s.tile_k == 0 &&
         rank % s.tile_k == 0;
}

// Row tiles per group of the one-dimensional search grid (search_grid.h).
inline constexpr int kTuringRowGroup = 8;
inline constexpr int kAmpereRowGroup = 8;
inline constexpr int kCmp170hxRowGroup = 16;
inline constexpr int kAdaRowGroup = 64;
inline constexpr int kBlackwellRowGroup = 128;

static_assert(kTuringTileShape.shared_bytes() == 16384);
static_assert(kAmpereTileShape.shared_bytes() == 49152);
static_assert(kCmp170hxTileShape.shared_bytes() == 65536);
static_assert(kAdaTileShape.shared_bytes() == 98304);

}  // namespace korvane
