// The cmp170hx_scalar_int search module: tovin_cmp170hx_scalar::headless_mine_kernel and
// the fused search operations (slots 4 and 5).
// The search is bound by the integer multiply-add pipe: operands are widened to
// int32 when staged in shared memory, so each cell costs one multiply-add per k
// value, and the broadcast B loads and the fold stay below one instruction in
// seven. Design target: 64 int8 MACs per cycle per SM, the rate of 32-bit IMAD
// on compute capability 8.x and 9.0 (each warp IMAD holds its pipe for two
// cycles, the other issue slot takes the loads).
// Design target (tovin_cmp170hx_scalar::headless_mine_kernel): IMAD pipe, 90%
// of peak (scripts/kernel-report).

#include "backends/cmp170hx_scalar_mining_kernel.h"

#include "backends/headless_search.cuh"
#include "backends/headless_search_launch.cuh"

namespace tovin_cmp170hx_scalar {

KV_DEFINE_HEADLESS_MINE_KERNEL(::korvane::headless_search::ScalarMath)

}  // namespace tovin_cmp170hx_scalar

namespace korvane {

KV_DEFINE_HEADLESS_SEARCH_OPERATIONS(tovin_cmp170hx_scalar, tovin_cmp170hx_scalar::headless_mine_kernel)

}  // namespace korvane
