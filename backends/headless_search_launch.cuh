#pragma once

// Host side of the fused search operations of the volta_sm70,
// cmp170hx_dp2a_int and cmp170hx_scalar_int modules (operations 4 and 5):
// the sparse noise of A, then of B, then one search launch, all on the
// caller's stream. Included by exactly those modules; each instantiates it
// with its own kernel, so the launches carry that module's architectures.
//
// Phases and results: each phase checks its own arguments just before it
// launches; a failed check returns 1 (cudaErrorInvalidValue) with the earlier
// phases' launches left queued, any other non-zero code is returned at once,
// and the search launch's cudaGetLastError is the result.

#include <cuda_runtime.h>

#include <cstdint>

#include "app/launch.h"
#include "backends/headless_common.h"
#include "backends/headless_search.cuh"

namespace korvane::headless_search {

using SearchKernel = void (*)(const int8_t* a, const int8_t* b, int m, int n, int k, int rank,
                              HostSignalHeader* header, HostSignalSync* sync, const uint32_t* target,
                              const uint32_t* key, TovinHeadlessJackpotDumpEntry* entries, int32_t* values,
                              uint32_t* value_counts, int steps);

// The sparse noise of one operand: src (rows, k) into dst.
struct NoisePhase {
  const int8_t* src;
  const int8_t* left;
  const int8_t* right;
  int8_t* dst;
  int16_t* idx0;
  int16_t* idx1;
  int rows;
};

inline bool noise_phase_ok(const NoisePhase& p, int k, int rank) {
  return p.src != nullptr && p.left != nullptr && p.right != nullptr && p.dst != nullptr && p.idx0 != nullptr &&
         p.idx1 != nullptr && p.rows > 0 && k > 0 && rank > 0;
}

inline int run_noise_phase(const NoisePhase& p, int k, int rank, cudaStream_t stream) {
  if (!noise_phase_ok(p, k, rank)) return cudaErrorInvalidValue;
  return tovin_headless_common_sparse_noise(p.src, p.left, p.right, p.dst, p.idx0, p.idx1, p.rows, k, rank, stream);
}

// Internal linkage: kv_launch takes the including module's architectures.
namespace {

// Grid (m / 128, n / 128): block (x, y) searches rows 128x.. of A' against rows 128y.. of B'.
[[maybe_unused]] int sparse_headless_mine(SearchKernel kernel, const NoisePhase& a_phase, const NoisePhase& b_phase,
                                          const SearchArgs& s, cudaStream_t stream) {
  if (const int r = run_noise_phase(a_phase, s.k, s.rank, stream); r != 0) return r;
  if (const int r = run_noise_phase(b_phase, s.k, s.rank, stream); r != 0) return r;
  if (s.header == nullptr || s.sync == nullptr || s.target == nullptr || s.key == nullptr ||
      !search_shape_ok(s.m, s.n, s.k, s.rank)) {
    return cudaErrorInvalidValue;
  }
  const dim3 grid(static_cast<unsigned>(s.m / kTileRows), static_cast<unsigned>(s.n / kTileCols), 1);
  return kv_launch(kernel, grid, dim3(kThreads, 1, 1), 0, stream, s.a, s.b, s.m, s.n, s.k, s.rank, s.header,
                   s.sync, s.target, s.key, s.entries, s.values, s.value_counts, s.steps);
}

}  // namespace
}  // namespace korvane::headless_search

// Defines a module's operations 4 and 5, PREFIX_sparse_headless_mine_raw and
// PREFIX_sparse_headless_mine_debug (declared through the table's function
// types in the module's header), on KERNEL. Operation 4 takes scratch and
// never reads it; it searches without a dump.
#define KV_DEFINE_HEADLESS_SEARCH_OPERATIONS(PREFIX, KERNEL)                                                     \
  int PREFIX##_sparse_headless_mine_raw(                                                                         \
      const int8_t* a, const int8_t* b, const int8_t* a_left, const int8_t* b_left, const int8_t* a_right,       \
      const int8_t* b_right, int8_t* a_noised, int8_t* b_noised, int16_t* a_idx0, int16_t* a_idx1,              \
      int16_t* b_idx0, int16_t* b_idx1, int m, int n, int k, int rank, HostSignalHeader* header,                \
      HostSignalSync* sync, const uint32_t* target, const uint32_t* key, uint32_t* /*scratch*/,                  \
      cudaStream_t stream) {                                                                                     \
    return ::korvane::headless_search::sparse_headless_mine(                                                    \
        &KERNEL, {a, a_left, a_right, a_noised, a_idx0, a_idx1, m}, {b, b_left, b_right, b_noised, b_idx0, b_idx1, n}, \
        {a_noised, b_noised, m, n, k, rank, header, sync, target, key, nullptr, nullptr, nullptr, 0}, stream);     \
  }                                                                                                              \
  int PREFIX##_sparse_headless_mine_debug(                                                                       \
      const int8_t* a, const int8_t* b, const int8_t* a_left, const int8_t* b_left, const int8_t* a_right,       \
      const int8_t* b_right, int8_t* a_noised, int8_t* b_noised, int16_t* a_idx0, int16_t* a_idx1,              \
      int16_t* b_idx0, int16_t* b_idx1, int m, int n, int k, int rank, HostSignalHeader* header,                \
      HostSignalSync* sync, const uint32_t* target, const uint32_t* key, TovinHeadlessJackpotDumpEntry* entries, \
      int32_t* values, uint32_t* value_counts, int steps, cudaStream_t stream) {                                 \
    return ::korvane::headless_search::sparse_headless_mine(                                                    \
        &KERNEL, {a, a_left, a_right, a_noised, a_idx0, a_idx1, m}, {b, b_left, b_right, b_noised, b_idx0, b_idx1, n}, \
        {a_noised, b_noised, m, n, k, rank, header, sync, target, key, entries, values, value_counts, steps},      \
        stream);                                                                                                 \
  }
