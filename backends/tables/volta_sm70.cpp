// The volta_sm70 table: compute capability 7.0.
// Operations: tovin_volta_* of volta_mining_kernel.cu (search) and
// volta_shared_ops.cu (the shared operations).
// A launch slot stays null until its operation is built ("not built yet");
// "none" marks a slot this backend never provides.

#include "backends/backend_tables.h"
#include "backends/constant_slots.h"
#include "backends/plain_shared_ops.h"
#include "backends/volta_mining_kernel.h"

namespace korvane {

const MiningBackend volta_sm70_backend = {
    .name = "volta_sm70",
    .fill_int8 = tovin_volta_fill_int8,
    .noise_gen = tovin_volta_noise_gen,
    .apply_sparse_noise = nullptr,  // none
    .headless_mine_raw = nullptr,  // none
    .sparse_headless_mine_raw = tovin_volta_sparse_headless_mine_raw,
    .sparse_headless_mine_debug = tovin_volta_sparse_headless_mine_debug,
    .dump_headless_coords = tovin_volta_dump_headless_coords,
    .debug_gemm_tile = tovin_volta_debug_gemm_tile,
    .signal_header_bytes = host_signal_header_bytes,
    .signal_sync_bytes = host_signal_sync_bytes,
    .debug_tile_m = nullptr,  // none: the caller's default
    .debug_tile_n = nullptr,  // none: the caller's default
    .debug_tile_k = nullptr,  // none: the caller's default
    .debug_col_group = nullptr,  // none: the caller's default
};

}  // namespace korvane
