// The ada_sm89 table: compute capability 8.x with minor 9 or more.
// Operations: tovin_ada_* of ada_shared_ops.cu (slots 0, 1, 2, 6 and 7) and
// ada_mining_kernel.cu (slots 4 and 5; slot 3 through an adapter that passes
// scratch, entry_adapters.h).
// A launch slot stays null until its operation is built ("not built yet");
// "none" marks a slot this backend never provides.

#include "backends/backend_tables.h"
#include "backends/constant_slots.h"
#include "backends/entry_adapters.h"
#include "backends/tensor_core_search_ops.h"
#include "backends/tensor_core_shared_ops.h"

namespace korvane {

const MiningBackend ada_sm89_backend = {
    .name = "ada_sm89",
    .fill_int8 = tovin_ada_fill_int8,
    .noise_gen = tovin_ada_noise_gen,
    .apply_sparse_noise = tovin_ada_apply_sparse_noise,
    .headless_mine_raw = ada_sm89_headless_mine_raw_entry,
    .sparse_headless_mine_raw = tovin_ada_sparse_headless_mine_raw,
    .sparse_headless_mine_debug = tovin_ada_sparse_headless_mine_debug,
    .dump_headless_coords = tovin_ada_dump_headless_coords,
    .debug_gemm_tile = tovin_ada_debug_gemm_tile,
    .signal_header_bytes = host_signal_header_bytes,
    .signal_sync_bytes = host_signal_sync_bytes,
    .debug_tile_m = nullptr,  // none: the caller's default
    .debug_tile_n = nullptr,  // none: the caller's default
    .debug_tile_k = nullptr,  // none: the caller's default
    .debug_col_group = nullptr,  // none: the caller's default
};

}  // namespace korvane
