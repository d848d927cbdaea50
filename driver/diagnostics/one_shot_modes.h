#pragma once

// The one-shot debug modes of a run: "--dump-coords", "--debug-gemm-tile" and
// "--debug-native-exact-rank-tile". Each allocates its own device memory,
// works on the default stream with blocking copies, writes its lines to the
// given stream (standard output in a run), frees what it allocated and
// returns; a failure is an exception (check_cuda labels, or the mode's own
// message). Mismatches are reported, never failures.

#include "app/config.h"
#include "backends/mining_backend.h"

#include <cuda_runtime.h>

#include <cstdint>
#include <ostream>

namespace korvane {

// The native-exact debug launchers (one 128 x 256 tile of the native search
// geometry): a, b, transcript_in, hashes, transcript_out, m, n, k, tile_row,
// tile_col[, k_offset, index], stream -> CUDA error code.
using NativeExactRankTileFn = int (*)(const int8_t* a, const int8_t* b, const uint32_t* transcript_in,
                                      uint32_t* hashes, uint32_t* transcript_out, int m, int n, int k, int tile_row,
                                      int tile_col, int k_offset, int index, cudaStream_t stream);
using NativeExactFullTileFn = int (*)(const int8_t* a, const int8_t* b, const uint32_t* transcript_in,
                                      uint32_t* hashes, uint32_t* transcript_out, int m, int n, int k, int tile_row,
                                      int tile_col, cudaStream_t stream);

struct NativeExactLaunchers {
  NativeExactRankTileFn debug_rank_tile = nullptr;
  NativeExactRankTileFn owner_debug_rank_tile = nullptr;
  NativeExactFullTileFn owner_debug_full_tile = nullptr;
};

// The launchers of module blackwell_native_exact_kernel (a null one makes the
// check say its kernels are not available).
NativeExactLaunchers built_native_exact_launchers();

void run_coord_dump(const MiningBackend& backend, std::ostream& out);
void run_gemm_tile_check(const MiningBackend& backend, int32_t k, std::ostream& out);
// Refuses a bad geometry first; then, without launchers, says the kernels are not in this build.
void run_native_exact_check(const MiningBackend& backend, const NativeExactLaunchers& launchers, std::ostream& out);

// Runs the first mode the configuration selects (in the order above) and
// returns true, or returns false when it selects none.
bool run_one_shot_mode(const Config& config, const MiningBackend& backend, std::ostream& out);

}  // namespace korvane
