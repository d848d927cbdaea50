// The blackwell_native_sm120 table: compute capability 12.x.
// Operations: tovin_blackwell_native_* of blackwell_native_shared_ops.cu
// (slots 0, 1, 2, 6 and 7) and blackwell_native_mining_kernel.cu (slots 3, 4
// and 5, the search: the loaded image or its fallback), each slot pointing
// straight at its function; the debug geometry (slots 10-13).

#include "backends/backend_tables.h"
#include "backends/blackwell_native_mining_kernel.h"
#include "backends/constant_slots.h"

namespace korvane {

const MiningBackend blackwell_native_sm120_backend = {
    .name = "blackwell_native_sm120",
    .fill_int8 = tovin_blackwell_native_fill_int8,
    .noise_gen = tovin_blackwell_native_noise_gen,
    .apply_sparse_noise = tovin_blackwell_native_apply_sparse_noise,
    .headless_mine_raw = tovin_blackwell_native_headless_mine_raw,
    .sparse_headless_mine_raw = tovin_blackwell_native_sparse_headless_mine_raw,
    .sparse_headless_mine_debug = tovin_blackwell_native_sparse_headless_mine_debug,
    .dump_headless_coords = tovin_blackwell_native_dump_headless_coords,
    .debug_gemm_tile = tovin_blackwell_native_debug_gemm_tile,
    .signal_header_bytes = host_signal_header_bytes,
    .signal_sync_bytes = host_signal_sync_bytes,
    .debug_tile_m = tovin_blackwell_native_debug_tile_m,
    .debug_tile_n = tovin_blackwell_native_debug_tile_n,
    .debug_tile_k = tovin_blackwell_native_debug_tile_k,
    .debug_col_group = tovin_blackwell_native_debug_col_group,
};

}  // namespace korvane
