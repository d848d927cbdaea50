// The turing_sm75 search module: tovin_turing::headless_mine_kernel and the
// search operations 3, 4 and 5 (tensor_core_search_ops.h), built for compute
// capability 7.5 only.
//
// 128 x 128 tiles over 128 threads (2 x 2 warps of m8n8k16 int8 MMAs, each
// warp 64 x 64 of the tile), k in tiles of 64 through one shared stage: tile
// kt + 1 travels from global memory into registers while tile kt is
// multiplied. One kernel instance; the dump pointers decide at run time.
//
// Design target (tovin_turing::headless_mine_kernel): MMA pipe, 90% of peak
// (scripts/kernel-report). Per 64-deep k tile a warp issues 256 m8n8k16 MMAs
// (256 clocks of the SM's 1024 int8 multiply-adds per clock) and, besides,
// 16 x4 ldmatrix (64 shared wavefronts), 8 128-bit global loads and shared
// stores, two barriers and some 20 instructions of address arithmetic: about
// 75 issue clocks, so the tensor pipe is the limit. The fold (partial XORs,
// 8 shared atomics, the owner's read) adds some 120 instructions once per
// rank / 64 tiles, the hash one compression per 128 x 128 tile.

#include "backends/tensor_core_search_launch.cuh"
#include "backends/tensor_core_search_ops.h"
#include "backends/tensor_core_shared_ops.h"

namespace tovin_turing {

using Tile = korvane::tc::TuringTile;
using Family = korvane::DefaultCandidates<128>;

// Grid ((n / 128) * 8 * ceil((m / 128) / 8)), 128 threads, 16384 bytes of
// dynamic shared memory. The one instance picks its path once, at the top: a
// search that may dump at every fold needs more registers than the mining
// path has left, so the mining path is compiled without the dump.
__global__ void __launch_bounds__(Tile::kThreads)
    headless_mine_kernel(KORVANE_TENSOR_CORE_SEARCH_PARAMETERS(Tile)) {
  constexpr int kRowGroup = korvane::kTuringRowGroup;
  if (entries != nullptr && steps > 0) {
    korvane::tc::search_kernel<Tile, Family, kRowGroup, true>(KORVANE_TENSOR_CORE_SEARCH_ARGUMENTS,
                                                              korvane::dynamic_shared_bytes());
  } else {
    korvane::tc::search_kernel<Tile, Family, kRowGroup, false>(KORVANE_TENSOR_CORE_SEARCH_ARGUMENTS,
                                                               korvane::dynamic_shared_bytes());
  }
}

struct Search {
  using Tile = tovin_turing::Tile;
  static constexpr korvane::TensorCoreTileShape kTile = korvane::kTuringTileShape;
  static constexpr int kRowGroup = korvane::kTuringRowGroup;
  static constexpr bool kTakesScratch = false;
  static constexpr auto raw_kernel() { return &headless_mine_kernel; }
  static constexpr auto dump_kernel() { return &headless_mine_kernel; }
  static constexpr korvane::ApplySparseNoiseFn noise_step = korvane::tovin_turing_apply_sparse_noise;
};

}  // namespace tovin_turing

namespace korvane {

KORVANE_DEFINE_SEARCH_WITHOUT_SCRATCH(tovin_turing, tovin_turing::Search)

}  // namespace korvane
