#pragma once

// Tile geometry of the tensor-core backends of compute capability 7.5 and 8.x
// (their search kernels, debug tiles and coordinate dumps). Plain constants,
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

static_assert(kTuringTileShape.shared_bytes() == 16384);
static_assert(kAmpereTileShape.shared_bytes() == 49152);
static_assert(kCmp170hxTileShape.shared_bytes() == 65536);

}  // namespace korvane
