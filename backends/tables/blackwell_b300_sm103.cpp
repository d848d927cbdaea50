// The blackwell_b300_sm103 table: compute capability 10.3 and up.
// Operations: no search for these GPUs is built into the program, so slots 3
// and 4 are tovin_blackwell_b300_* of datacenter_blackwell.cpp, which print
// their line and abort; every other slot is the blackwell_native_sm120
// function of the same slot (none of whose kernels runs on 10.x).

#include "backends/backend_tables.h"
#include "backends/blackwell_native_mining_kernel.h"
#include "backends/constant_slots.h"
#include "backends/datacenter_blackwell.h"

namespace korvane {

const MiningBackend blackwell_b300_sm103_backend = {
    .name = "blackwell_b300_sm103",
    .fill_int8 = tovin_blackwell_native_fill_int8,
    .noise_gen = tovin_blackwell_native_noise_gen,
    .apply_sparse_noise = tovin_blackwell_native_apply_sparse_noise,
    .headless_mine_raw = tovin_blackwell_b300_headless_mine_raw,
    .sparse_headless_mine_raw = tovin_blackwell_b300_sparse_headless_mine_raw,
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
