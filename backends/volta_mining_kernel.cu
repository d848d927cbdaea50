// The volta_sm70 search module: tovin_volta::headless_mine_kernel and
// the fused search operations (slots 4 and 5).
// Compute capability 7.0 has no int8 tensor cores, so the search multiplies on
// the integer pipes, four k values per __dp4a.
// Design target (tovin_volta::headless_mine_kernel): IDP pipe, 90% of peak
// (scripts/kernel-report): the dot-product pipe is busy nine cycles in ten of
// the main loop, loads, staging and the fold fit in the spare issue slots.

#include "backends/volta_mining_kernel.h"

#include "backends/headless_search.cuh"
#include "backends/headless_search_launch.cuh"

namespace tovin_volta {

KV_DEFINE_HEADLESS_MINE_KERNEL(::korvane::headless_search::Dp4aMath)

}  // namespace tovin_volta

namespace korvane {

KV_DEFINE_HEADLESS_SEARCH_OPERATIONS(tovin_volta, tovin_volta::headless_mine_kernel)

}  // namespace korvane
