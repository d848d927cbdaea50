// The cmp170hx_dp2a_int search module: tovin_cmp170hx_dp2a::headless_mine_kernel.
// The search multiplies with two-way integer dot products: A widened to int16
// pairs when staged, B packed as int8.

#include "backends/headless_search.cuh"

namespace tovin_cmp170hx_dp2a {

KV_DEFINE_HEADLESS_MINE_KERNEL(::korvane::headless_search::Dp2aMath)

}  // namespace tovin_cmp170hx_dp2a
