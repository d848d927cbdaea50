// The cmp170hx_dp2a_int search module: tovin_cmp170hx_dp2a::headless_mine_kernel and
// the fused search operations (slots 4 and 5).
// The search multiplies with two-way integer dot products: A widened to int16
// pairs when staged, B packed as int8.
// Design target (tovin_cmp170hx_dp2a::headless_mine_kernel): IDP pipe, 90% of
// peak (scripts/kernel-report).

#include "backends/cmp170hx_dp2a_mining_kernel.h"

#include "backends/headless_search.cuh"
#include "backends/headless_search_launch.cuh"

namespace tovin_cmp170hx_dp2a {

KV_DEFINE_HEADLESS_MINE_KERNEL(::korvane::headless_search::Dp2aMath)

}  // namespace tovin_cmp170hx_dp2a

namespace korvane {

KV_DEFINE_HEADLESS_SEARCH_OPERATIONS(tovin_cmp170hx_dp2a, tovin_cmp170hx_dp2a::headless_mine_kernel)

}  // namespace korvane
