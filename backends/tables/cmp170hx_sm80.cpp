// The cmp170hx_sm80 table: the CMP 170HX (8.0, 70 SMs).
// Operations: tovin_cmp170hx_* of cmp170hx_shared_ops.cu (slots 0, 1, 6 and 7)
// and cmp170hx_mining_kernel.cu (slot 5; slot 4 through an adapter that drops
// scratch, entry_adapters.h). No split operations.
// A launch slot stays null until its operation is built ("not built yet");
// "none" marks a slot this backend never provides.

#include "backends/backend_tables.h"
#include "backends/constant_slots.h"
#include "backends/entry_adapters.h"
#include "backends/tensor_core_search_ops.h"
#include "backends/tensor_core_shared_ops.h"

namespace korvane {

const MiningBackend cmp170hx_sm80_backend = {
    .name = "cmp170hx_sm80",
    .fill_int8 = tovin_cmp170hx_fill_int8,
    .noise_gen = tovin_cmp170hx_noise_gen,
    .apply_sparse_noise = nullptr,  // none
    .headless_mine_raw = nullptr,  // none
    .sparse_headless_mine_raw = cmp170hx_sm80_sparse_headless_mine_raw_entry,
    .sparse_headless_mine_debug = tovin_cmp170hx_sparse_headless_mine_debug,
    .dump_headless_coords = tovin_cmp170hx_dump_headless_coords,
    .debug_gemm_tile = tovin_cmp170hx_debug_gemm_tile,
    .signal_header_bytes = host_signal_header_bytes,
    .signal_sync_bytes = host_signal_sync_bytes,
    .debug_tile_m = nullptr,  // none: the caller's default
    .debug_tile_n = nullptr,  // none: the caller's default
    .debug_tile_k = nullptr,  // none: the caller's default
    .debug_col_group = nullptr,  // none: the caller's default
};

}  // namespace korvane
