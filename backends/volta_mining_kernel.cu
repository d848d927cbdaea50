// The volta_sm70 search module: tovin_volta::headless_mine_kernel.
// Compute capability 7.0 has no int8 tensor cores, so the search multiplies on
// the integer pipes, four k values per __dp4a.

#include "backends/headless_search.cuh"

namespace tovin_volta {

KV_DEFINE_HEADLESS_MINE_KERNEL(::korvane::headless_search::Dp4aMath)

}  // namespace tovin_volta
