// The ampere_sm8x table: compute capability 8.x and the fallback for capabilities without a rule.
// Operations: tovin_ampere_* of ampere_shared_ops.cu (slots 0, 1, 2, 6 and 7)
// and ampere_mining_kernel.cu (slot 5; slots 3 and 4 through adapters that
// drop scratch, entry_adapters.h).
// A launch slot stays null until its operation is built ("not built yet");
// "none" marks a slot this backend never provides.

#include "backends/backend_tables.h"
#include "backends/constant_slots.h"
#include "backends/entry_adapters.h"
#include "backends/tensor_core_search_ops.h"
#include "backends/tensor_core_shared_ops.h"

namespace korvane {

const MiningBackend ampere_sm8x_backend = {
    .name = "ampere_sm8x",
    .fill_int8 = tovin_ampere_fill_int8,
    .noise_gen = tovin_ampere_noise_gen,
    .apply_sparse_noise = tovin_ampere_apply_sparse_noise,
    .headless_mine_raw = ampere_sm8x_headless_mine_raw_entry,
    .sparse_headless_mine_raw = ampere_sm8x_sparse_headless_mine_raw_entry,
    .sparse_headless_mine_debug = tovin_ampere_sparse_headless_mine_debug,
    .dump_headless_coords = tovin_ampere_dump_headless_coords,
    .debug_gemm_tile = tovin_ampere_debug_gemm_tile,
    .signal_header_bytes = host_signal_header_bytes,
    .signal_sync_bytes = host_signal_sync_bytes,
    .debug_tile_m = nullptr,  // none: the caller's default
    .debug_tile_n = nullptr,  // none: the caller's default
    .debug_tile_k = nullptr,  // none: the caller's default
    .debug_col_group = nullptr,  // none: the caller's default
};

}  // namespace korvane
