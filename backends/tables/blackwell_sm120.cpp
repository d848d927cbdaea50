// The blackwell_sm120 table: compute capability 12.x, by name only.
// Operations: tovin_blackwell_* of blackwell_shared_ops.cu (slots 0, 1, 6 and
// 7) and blackwell_mining_kernel.cu (slot 5; slot 4 through an adapter that
// passes scratch, entry_adapters.h). No split operations.
// A launch slot stays null until its operation is built ("not built yet");
// "none" marks a slot this backend never provides.

#include "backends/backend_tables.h"
#include "backends/constant_slots.h"
#include "backends/entry_adapters.h"
#include "backends/tensor_core_search_ops.h"
#include "backends/tensor_core_shared_ops.h"

namespace korvane {

const MiningBackend blackwell_sm120_backend = {
    .name = "blackwell_sm120",
    .fill_int8 = tovin_blackwell_fill_int8,
    .noise_gen = tovin_blackwell_noise_gen,
    .apply_sparse_noise = nullptr,  // none
    .headless_mine_raw = nullptr,  // none
    .sparse_headless_mine_raw = blackwell_sm120_sparse_headless_mine_raw_entry,
    .sparse_headless_mine_debug = tovin_blackwell_sparse_headless_mine_debug,
    .dump_headless_coords = tovin_blackwell_dump_headless_coords,
    .debug_gemm_tile = tovin_blackwell_debug_gemm_tile,
    .signal_header_bytes = host_signal_header_bytes,
    .signal_sync_bytes = host_signal_sync_bytes,
    .debug_tile_m = nullptr,  // none: the caller's default
    .debug_tile_n = nullptr,  // none: the caller's default
    .debug_tile_k = nullptr,  // none: the caller's default
    .debug_col_group = nullptr,  // none: the caller's default
};

}  // namespace korvane
