// The cmp170hx_sm80 search module: tovin_cmp170hx::headless_mine_kernel<false>
// (operation 4) and <true> (operation 5, the per-step dump), and the search
// operations (tensor_core_search_ops.h), built for compute capability 8.0,
// 8.6, 8.9, 9.0 and 12.0. Operation 3 exists only as the last phase of
// operation 4: the cmp170hx_sm80 table has no split operations.
//
// 128 x 128 tiles over 128 threads (2 x 2 warps of m16n8k32 int8 MMAs, each
// warp 64 x 64 of the tile), k in tiles of 128 through two cp.async stages; A
// is read from shared memory by ldmatrix, B by plain 32-bit loads.
//
// Design target (tovin_cmp170hx::headless_mine_kernel): MMA pipe, 90% of peak
// (scripts/kernel-report). Per 128-deep k tile a warp issues 128 m16n8k32 MMAs
// (256 clocks of a GA100 SM) and, besides, 16 x4 ldmatrix for A and 64 32-bit
// shared loads for B (some 130 shared wavefronts), 16 16-byte cp.async, one
// barrier and about 90 instructions of address arithmetic (about 80 issue
// clocks), so the tensor pipe is the limit. The fold (partial XORs, 8 shared
// atomics, the owner's read) adds some 85 instructions once per rank / 128
// tiles, the hash one compression per 128 x 128 tile.

#include "backends/tensor_core_search_launch.cuh"
#include "backends/tensor_core_search_ops.h"
#include "backends/tensor_core_shared_ops.h"

namespace tovin_cmp170hx {

using Tile = korvane::tc::Cmp170hxTile;
using Family = korvane::DefaultCandidates<128>;

// Grid ((n / 128) * 16 * ceil((m / 128) / 16)), 128 threads, 65536 bytes of
// dynamic shared memory.
template <bool kDump>
__global__ void __launch_bounds__(Tile::kThreads)
    headless_mine_kernel(KORVANE_TENSOR_CORE_SEARCH_PARAMETERS(Tile)) {
  korvane::tc::search_kernel<Tile, Family, korvane::kCmp170hxRowGroup, kDump>(KORVANE_TENSOR_CORE_SEARCH_ARGUMENTS,
                                                                            korvane::dynamic_shared_bytes());
}

struct Search {
  using Tile = tovin_cmp170hx::Tile;
  static constexpr korvane::TensorCoreTileShape kTile = korvane::kCmp170hxTileShape;
  static constexpr int kRowGroup = korvane::kCmp170hxRowGroup;
  static constexpr bool kTakesScratch = false;
  static constexpr auto raw_kernel() { return &headless_mine_kernel<false>; }
  static constexpr auto dump_kernel() { return &headless_mine_kernel<true>; }
  static constexpr korvane::ApplySparseNoiseFn noise_step = korvane::tovin_cmp170hx_apply_sparse_noise;
};

}  // namespace tovin_cmp170hx

namespace korvane {

KORVANE_DEFINE_SEARCH_WITHOUT_SCRATCH(tovin_cmp170hx, tovin_cmp170hx::Search)

}  // namespace korvane
