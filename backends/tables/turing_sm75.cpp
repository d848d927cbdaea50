// The turing_sm75 table: compute capability 7.5.
// Operations: tovin_turing_* of turing_shared_ops.cu (slots 0, 1, 2, 6 and 7)
// and turing_mining_kernel.cu (slot 5; slots 3 and 4 through adapters that
// drop scratch, entry_adapters.h), and its debug tile sizes (slots 10-12).
// A launch slot stays null until its operation is built ("not built yet");
// "none" marks a slot this backend never provides.

#include "backends/backend_tables.h"
#include "backends/constant_slots.h"
#include "backends/entry_adapters.h"
#include "backends/tensor_core_search_ops.h"
#include "backends/tensor_core_shared_ops.h"

namespace korvane {

const MiningBackend turing_sm75_backend = {
    .name = "turing_sm75",
    .fill_int8 = tovin_turing_fill_int8,
    .noise_gen = tovin_turing_noise_gen,
    .apply_sparse_noise = tovin_turing_apply_sparse_noise,
    .headless_mine_raw = turing_sm75_headless_mine_raw_entry,
    .sparse_headless_mine_raw = turing_sm75_sparse_headless_mine_raw_entry,
    .sparse_headless_mine_debug = tovin_turing_sparse_headless_mine_debug,
    .dump_headless_coords = tovin_turing_dump_headless_coords,
    .debug_gemm_tile = tovin_turing_debug_gemm_tile,
    .signal_header_bytes = host_signal_header_bytes,
    .signal_sync_bytes = host_signal_sync_bytes,
    .debug_tile_m = tovin_turing_debug_tile_m,
    .debug_tile_n = tovin_turing_debug_tile_n,
    .debug_tile_k = tovin_turing_debug_tile_k,
    .debug_col_group = nullptr,  // none: the caller's default
};

}  // namespace korvane
