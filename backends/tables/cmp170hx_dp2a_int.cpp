// The cmp170hx_dp2a_int table: CMP 170HX with integer dot-product arithmetic, by name only.
// Operations: tovin_cmp170hx_dp2a_* of cmp170hx_dp2a_mining_kernel.cu (search)
// and cmp170hx_dp2a_shared_ops.cu (the shared operations).
// A launch slot stays null until its operation is built ("not built yet");
// "none" marks a slot this backend never provides.

#include "backends/backend_tables.h"
#include "backends/cmp170hx_dp2a_mining_kernel.h"
#include "backends/constant_slots.h"
#include "backends/plain_shared_ops.h"

namespace korvane {

const MiningBackend cmp170hx_dp2a_int_backend = {
    .name = "cmp170hx_dp2a_int",
    .fill_int8 = tovin_cmp170hx_dp2a_fill_int8,
    .noise_gen = tovin_cmp170hx_dp2a_noise_gen,
    .apply_sparse_noise = nullptr,  // none
    .headless_mine_raw = nullptr,  // none
    .sparse_headless_mine_raw = tovin_cmp170hx_dp2a_sparse_headless_mine_raw,
    .sparse_headless_mine_debug = tovin_cmp170hx_dp2a_sparse_headless_mine_debug,
    .dump_headless_coords = tovin_cmp170hx_dp2a_dump_headless_coords,
    .debug_gemm_tile = tovin_cmp170hx_dp2a_debug_gemm_tile,
    .signal_header_bytes = host_signal_header_bytes,
    .signal_sync_bytes = host_signal_sync_bytes,
    .debug_tile_m = nullptr,  // none: the caller's default
    .debug_tile_n = nullptr,  // none: the caller's default
    .debug_tile_k = nullptr,  // none: the caller's default
    .debug_col_group = nullptr,  // none: the caller's default
};

}  // namespace korvane
