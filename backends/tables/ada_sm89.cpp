// The ada_sm89 table: compute capability 8.x with minor 9 or more.
// Operations: only the signal sizes are built; the launch slots wait for the
// backend's search module (slot 3 through an adapter that passes scratch).
// A launch slot stays null until its operation is built ("not built yet");
// "none" marks a slot this backend never provides.

#include "backends/backend_tables.h"
#include "backends/constant_slots.h"

namespace korvane {

const MiningBackend ada_sm89_backend = {
    .name = "ada_sm89",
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
    .debug_tile_m = nullptr,  // none: the caller's default
    .debug_tile_n = nullptr,  // none: the caller's default
    .debug_tile_k = nullptr,  // none: the caller's default
    .debug_col_group = nullptr,  // none: the caller's default
};

}  // namespace korvane
