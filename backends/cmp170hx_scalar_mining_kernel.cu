// The cmp170hx_scalar_int search module: tovin_cmp170hx_scalar::headless_mine_kernel.
// The search is bound by the integer multiply-add pipe: operands are widened to
// int32 when staged in shared memory, so each cell costs one multiply-add per k
// value, and the broadcast B loads and the fold stay below one instruction in seven.

#include "backends/headless_search.cuh"

namespace tovin_cmp170hx_scalar {

KV_DEFINE_HEADLESS_MINE_KERNEL(::korvane::headless_search::ScalarMath)

}  // namespace tovin_cmp170hx_scalar
