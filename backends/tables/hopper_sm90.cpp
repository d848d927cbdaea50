// The hopper_sm90 table: compute capability 9.x.
// Operations: the coordinate dump of the Hopper search module
// (hopper_mining_kernel.h); the search slots (3 through an adapter that drops
// scratch) wait for the Blackwell shared operations (slots 0, 1, 2 and 7).
// A launch slot stays null until its operation is built ("not built yet");
// "none" marks a slot this backend never provides.

#include "backends/backend_tables.h"
#include "backends/constant_slots.h"
#include "backends/hopper_mining_kernel.h"

namespace korvane {

const MiningBackend hopper_sm90_backend = {
    .name = "hopper_sm90",
    .fill_int8 = nullptr,  // not built yet
    .noise_gen = nullptr,  // not built yet
    .apply_sparse_noise = nullptr,  // not built yet
    .headless_mine_raw = nullptr,  // not built yet
    .sparse_headless_mine_raw = nullptr,  // not built yet
    .sparse_headless_mine_debug = nullptr,  // not built yet
    .dump_headless_coords = tovin_hopper_dump_headless_coords,
    .debug_gemm_tile = nullptr,  // not built yet
    .signal_header_bytes = host_signal_header_bytes,
    .signal_sync_bytes = host_signal_sync_bytes,
    .debug_tile_m = nullptr,  // none: the caller's default
    .debug_tile_n = nullptr,  // none: the caller's default
    .debug_tile_k = nullptr,  // none: the caller's default
    .debug_col_group = nullptr,  // none: the caller's default
};

}  // namespace korvane
