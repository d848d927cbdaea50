#pragma once

// Host side of the fused search operations of the volta_sm70,
// cmp170hx_dp2a_int and cmp170hx_scalar_int modules (operations 4 and 5):
// the sparse noise of A, then of B, then one search launch, all on the
// caller's stream. Included by exactly those modules; each module's entry
// points call sparse_headless_mine with its own kernel, so the launches carry
// that module's architectures.
//
// Phases and results (noise_phases.h): each phase checks its own arguments
// just before it launches; a failed check returns 1 (cudaErrorInvalidValue)
// with the earlier phases' launches left queued, any other non-zero code is
// returned at once, and the search launch's cudaGetLastError is the result.

#include <cuda_runtime.h>

#include <cstdint>

#include "app/launch.h"
#include "backends/headless_search.cuh"
#include "backends/mining_backend.h"
#include "backends/noise_phases.h"

namespace korvane::headless_search {

using SearchKernel = void (*)(const int8_t* a, const int8_t* b, int m, int n, int k, int rank,
                              HostSignalHeader* header, HostSignalSync* sync, const uint32_t* target,
                              const uint32_t* key, TovinHeadlessJackpotDumpEntry* entries, int32_t* values,
                              uint32_t* value_counts, int steps);

// Internal linkage: kv_launch takes the including module's architectures.
namespace {

// The shared body of every module's operations 4 and 5: noise A, noise B (with
// the module's own sparse-noise step), then grid (m / 128, n / 128): block
// (x, y) searches rows 128x.. of A' against rows 128y.. of B'.
[[maybe_unused]] int sparse_headless_mine(SearchKernel kernel, ApplySparseNoiseFn noise_step,
                                          const SparseSearchArgs& x, const SearchDumpArgs& dump, cudaStream_t stream) {
  if (const int r = run_noise_phases(x, noise_step, stream); r != 0) return r;
  if (x.header == nullptr || x.sync == nullptr || x.target == nullptr || x.key == nullptr ||
      !search_shape_ok(x.m, x.n, x.k, x.rank)) {
    return cudaErrorInvalidValue;
  }
  const dim3 grid(static_cast<unsigned>(x.m / kTileRows), static_cast<unsigned>(x.n / kTileCols), 1);
  return kv_launch(kernel, grid, dim3(kThreads, 1, 1), 0, stream, static_cast<const int8_t*>(x.a_noised),
                   static_cast<const int8_t*>(x.b_noised), x.m, x.n, x.k, x.rank, x.header, x.sync, x.target, x.key,
                   dump.entries, dump.values, dump.value_counts, dump.steps);
}

}  // namespace
}  // namespace korvane::headless_search
