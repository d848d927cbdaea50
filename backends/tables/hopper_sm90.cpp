// The hopper_sm90 table: compute capability 9.x.
// Operations: the Blackwell module's fill, noise and debug tile (slots 0, 1
// and 7, blackwell_shared_ops.cu); the other launch slots wait for the
// backend's search module (slot 3 through an adapter that drops scratch).
// A launch slot stays null until its operation is built ("not built yet");
// "none" marks a slot this backend never provides.

#include "backends/backend_tables.h"
#include "backends/constant_slots.h"
#include "backends/tensor_core_shared_ops.h"

namespace korvane {

const MiningBackend hopper_sm90_backend = {
    .name = "hopper_sm90",
    .fill_int8 = tovin_blackwell_fill_int8,
    .noise_gen = tovin_blackwell_noise_gen,
    .apply_sparse_noise = nullptr,  // tovin_blackwell_apply_sparse_noise, set together with slot 3 (a pair)
    .headless_mine_raw = nullptr,  // not built yet
    .sparse_headless_mine_raw = nullptr,  // not built yet
    .sparse_headless_mine_debug = nullptr,  // not built yet
    .dump_headless_coords = nullptr,  // not built yet
    .debug_gemm_tile = tovin_blackwell_debug_gemm_tile,
    .signal_header_bytes = host_signal_header_bytes,
    .signal_sync_bytes = host_signal_sync_bytes,
    .debug_tile_m = nullptr,  // none: the caller's default
    .debug_tile_n = nullptr,  // none: the caller's default
    .debug_tile_k = nullptr,  // none: the caller's default
    .debug_col_group = nullptr,  // none: the caller's default
};

}  // namespace korvane
