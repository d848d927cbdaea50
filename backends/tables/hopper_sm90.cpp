// The hopper_sm90 table: compute capability 9.x.
// Operations: the Blackwell module's fill, noise, sparse noise and debug tile
// (slots 0, 1, 2 and 7, blackwell_shared_ops.cu) and the Hopper search module's
// search, fused and debug searches and coordinate dump (hopper_mining_kernel.h;
// slot 3 through an adapter that drops scratch).
// "none" marks a slot this backend never provides.

#include "backends/backend_tables.h"
#include "backends/constant_slots.h"
#include "backends/entry_adapters.h"
#include "backends/hopper_mining_kernel.h"
#include "backends/tensor_core_shared_ops.h"

namespace korvane {

const MiningBackend hopper_sm90_backend = {
    .name = "hopper_sm90",
    .fill_int8 = tovin_blackwell_fill_int8,
    .noise_gen = tovin_blackwell_noise_gen,
    .apply_sparse_noise = tovin_blackwell_apply_sparse_noise,
    .headless_mine_raw = hopper_sm90_headless_mine_raw_entry,
    .sparse_headless_mine_raw = tovin_hopper_sparse_headless_mine_raw,
    .sparse_headless_mine_debug = tovin_hopper_sparse_headless_mine_debug,
    .dump_headless_coords = tovin_hopper_dump_headless_coords,
    .debug_gemm_tile = tovin_blackwell_debug_gemm_tile,
    .signal_header_bytes = host_signal_header_bytes,
    .signal_sync_bytes = host_signal_sync_bytes,
    .debug_tile_m = nullptr,  // none: the caller's default
    .debug_tile_n = nullptr,  // none: the caller's default
    .debug_tile_k = nullptr,  // none: the caller's default
    .debug_col_group = nullptr,  // none: the caller's default
};

}  // namespace korvane
