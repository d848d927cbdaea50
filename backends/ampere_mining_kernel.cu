// The ampere_sm8x search module: tovin_ampere::headless_mine_kernel<false>
// (operations 3 and 4) and <true> (operation 5, the per-step dump), and the
// search operations (tensor_core_search_ops.h), built for compute capability
// 8.0, 8.6, 8.9, 9.0 and 12.0.
//
// 128 x 128 tiles over 128 threads (2 x 2 warps of m16n8k32 int8 MMAs, each
// warp 64 x 64 of the tile), k in tiles of 64 through three cp.async stages.
//
// Design target (tovin_ampere::headless_mine_kernel): MMA pipe, 90% of peak
// (scripts/kernel-report). Per 64-deep k tile a warp issues 64 m16n8k32 MMAs
// (128 clocks of a GA100 SM, 256 of a GA102 or AD102 SM) and, besides, 16 x4
// ldmatrix (64 shared wavefronts), 8 16-byte cp.async, one barrier and about
// 90 instructions of address arithmetic (about 50 issue clocks), so the
// tensor pipe is the limit. The fold (partial XORs, 8 shared atomics, the
// owner's read) adds some 80 instructions once per rank / 64 tiles, the hash
// one compression per 128 x 128 tile. On 9.0 the report rates these MMAs
// against the warpgroup MMA's peak, which mma.sync does not reach (Hopper
// mines with hopper_sm90).

#include "backends/tensor_core_search_launch.cuh"
#include "backends/tensor_core_search_ops.h"
#include "backends/tensor_core_shared_ops.h"

namespace tovin_ampere {

using Tile = korvane::tc::AmpereTile;
using Family = korvane::DefaultCandidates<128>;

// Grid ((n / 128) * 8 * ceil((m / 128) / 8)), 128 threads, 49152 bytes of
// dynamic shared memory.
template <bool kDump>
__global__ void __launch_bounds__(Tile::kThreads)
    headless_mine_kernel(KORVANE_TENSOR_CORE_SEARCH_PARAMETERS(Tile)) {
  korvane::tc::search_kernel<Tile, Family, korvane::kAmpereRowGroup, kDump>(KORVANE_TENSOR_CORE_SEARCH_ARGUMENTS,
                                                                            korvane::dynamic_shared_bytes());
}

struct Search {
  using Tile = tovin_ampere::Tile;
  static constexpr korvane::TensorCoreTileShape kTile = korvane::kAmpereTileShape;
  static constexpr int kRowGroup = korvane::kAmpereRowGroup;
  static constexpr bool kTakesScratch = false;
  static constexpr auto raw_kernel() { return &headless_mine_kernel<false>; }
  static constexpr auto dump_kernel() { return &headless_mine_kernel<true>; }
  static constexpr korvane::ApplySparseNoiseFn noise_step = korvane::tovin_ampere_apply_sparse_noise;
};

}  // namespace tovin_ampere

namespace korvane {

KORVANE_DEFINE_SEARCH_WITHOUT_SCRATCH(tovin_ampere, tovin_ampere::Search)

}  // namespace korvane
