// The blackwell_b300_sm103 table: compute capability 10.3 and up.
// Operations: the blackwell_native_sm120 debug geometry (slots 10-13); slots 3
// and 4 wait for tovin_blackwell_b300_*, the others for the blackwell_native_sm120
// functions.
// A launch slot stays null until its operation is built ("not built yet");
// "none" marks a slot this backend never provides.

#include "backends/backend_tables.h"
#include "backends/constant_slots.h"

namespace korvane {

const MiningBackend blackwell_b300_sm103_backend = {
    .name = "blackwell_b300_sm103",
    .fill_int8 = nullptr,  // not built yet
    .noise_gen = nullptr,  // not built yet
    .apply_sparse_noise = nullptr,  // not built yet
    .headless_mine_raw = nullptr,  // not built yet
    .sparse_headless_mine_raw = nullptr,  // not built yet
    .sparse_headless_mine_debug = nullptr,  // not built yet
    .dump_headless_coords = nullptr,  // not built yet
    .debug_gemm_tile = nullptr,  // not built yet
    .signal_header_bytes = host_signal_header_bytes,
    .signal_sync_bytes = host_signal_sync_bytes,
    .debug_tile_m = tovin_blackwell_native_debug_tile_m,
    .debug_tile_n = tovin_blackwell_native_debug_tile_n,
    .debug_tile_k = tovin_blackwell_native_debug_tile_k,
    .debug_col_group = tovin_blackwell_native_debug_col_group,
};

}  // namespace korvane
