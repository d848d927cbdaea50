#pragma once

// The shared kernels of the backend modules (fill, sparse indices, sparse
// noise, plain debug GEMM and plain coordinate dump), namespace
// tovin_headless_common. Each is a template on the tag of the module that
// compiles it: a module's copy is the instantiation on its own tag, built for
// that module's compute capabilities. The tag gives the module's constants
// (Module::kApplyColumns, the columns C of one apply block).

#include <cuda_runtime.h>

#include <cstdint>

#include "backends/default_candidate_map.h"
#include "backends/dynamic_shared.cuh"
#include "csrc/gemm/fill_rule.h"
#include "csrc/gemm/noise_rule.h"

namespace korvane {

// One thread per 4-byte word of dst (fill_rule.h); the last word may be short.
__device__ __forceinline__ void fill_int8_thread(int8_t* dst, int64_t bytes, uint64_t seed) {
  const int64_t word = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  const int64_t first = word * 4;
  if (first >= bytes) return;
  const uint32_t value = fill_word(seed, static_cast<uint64_t>(word));
  if (first + 4 <= bytes && (reinterpret_cast<uintptr_t>(dst + first) & 3u) == 0) {
    *reinterpret_cast<uint32_t*>(dst + first) = value;
    return;
  }
  for (int64_t b = 0; b < 4 && first + b < bytes; ++b) dst[first + b] = static_cast<int8_t>(value >> (8 * b));
}

// One thread per column j of the rank x k right factor.
__device__ __forceinline__ void extract_sparse_indices_thread(const int8_t* right, int16_t* idx0, int16_t* idx1, int k,
                                                              int rank) {
  const int64_t j = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (j >= k) return;
  noise::sparse_indices(right + j, k, rank, &idx0[j], &idx1[j]);
}

// Block (r, g): row r, columns [g C, min((g + 1) C, k)). left_row is the
// block's dynamic shared memory, (rank) bytes: row r of the left factor, staged
// once and read for every column. src and dst may be the same buffer: each
// element is read and written by the same thread.
template <int C>
__device__ __forceinline__ void apply_sparse_noise_block(const int8_t* src, const int8_t* left, const int16_t* idx0,
                                                         const int16_t* idx1, int8_t* dst, int k, int rank,
                                                         int8_t* left_row) {
  const int64_t r = blockIdx.x;
  for (int c = threadIdx.x; c < rank; c += blockDim.x) left_row[c] = left[r * rank + c];
  __syncthreads();
  const int64_t begin = static_cast<int64_t>(blockIdx.y) * C;
  const int64_t end = begin + C < k ? begin + C : k;
  const int8_t* src_row = src + r * k;
  int8_t* dst_row = dst + r * k;
  for (int64_t j = begin + threadIdx.x; j < end; j += blockDim.x) {
    dst_row[j] = noise::noised_element(src_row[j], left_row[idx0[j]], left_row[idx1[j]]);
  }
}

// One thread per cell of c = a (tile_m x k) * b (tile_n x k)^T; counts the write.
__device__ __forceinline__ void plain_debug_gemm_cell(const int8_t* a, const int8_t* b, int32_t* c, int32_t* counts,
                                                      int tile_m, int tile_n, int k) {
  const int64_t cell = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (cell >= static_cast<int64_t>(tile_m) * tile_n) return;
  const int64_t row = cell / tile_n;
  const int64_t col = cell % tile_n;
  const int8_t* a_row = a + row * k;
  const int8_t* b_row = b + col * k;
  uint32_t sum = 0;  // int32 wrap-around, as the tensor cores accumulate
  for (int i = 0; i < k; ++i) sum += static_cast<uint32_t>(static_cast<int32_t>(a_row[i]) * b_row[i]);
  c[cell] = static_cast<int32_t>(sum);
  atomicAdd(&counts[cell], 1);
}

// One block of the plain search kernel's thread count: the tile coordinates of
// every accumulator value (default_candidate_map.h), 256 slots per thread.
__device__ __forceinline__ void plain_coordinate_dump_thread(uint16_t* rows, uint16_t* cols, int32_t* meta) {
  const int t = threadIdx.x;
  for (int v = 0; v < kDefaultCandidateCells; ++v) {
    rows[t * 256 + v] = static_cast<uint16_t>(default_candidate_row(t, v, kDefaultTileRows));
    cols[t * 256 + v] = static_cast<uint16_t>(default_candidate_column(t, v, kDefaultTileRows));
  }
  if (t == 0) {
    meta[0] = kDefaultCandidateCells;
    meta[1] = static_cast<int32_t>(blockDim.x);
  }
}

}  // namespace korvane

namespace tovin_headless_common {

template <class Module>
__global__ void fill_int8_kernel(int8_t* dst, int64_t bytes, uint64_t seed) {
  korvane::fill_int8_thread(dst, bytes, seed);
}

template <class Module>
__global__ void extract_sparse_indices_kernel(const int8_t* right, int16_t* idx0, int16_t* idx1, int k, int rank) {
  korvane::extract_sparse_indices_thread(right, idx0, idx1, k, rank);
}

// Dynamic shared memory: (rank) bytes, row blockIdx.x of the left factor.
template <class Module>
__global__ void apply_sparse_noise_kernel(const int8_t* src, const int8_t* left, const int16_t* idx0,
                                          const int16_t* idx1, int8_t* dst, int rows, int k, int rank) {
  (void)rows;
  korvane::apply_sparse_noise_block<Module::kApplyColumns>(src, left, idx0, idx1, dst, k, rank,
                                                           reinterpret_cast<int8_t*>(korvane::dynamic_shared_bytes()));
}

template <class Module>
__global__ void plain_dump_headless_coords_kernel(uint16_t* rows, uint16_t* cols, int32_t* meta) {
  korvane::plain_coordinate_dump_thread(rows, cols, meta);
}

template <class Module>
__global__ void plain_debug_gemm_tile_kernel(const int8_t* a, const int8_t* b, int32_t* c, int32_t* counts, int tile_m,
                                             int tile_n, int k) {
  korvane::plain_debug_gemm_cell(a, b, c, counts, tile_m, tile_n, k);
}

}  // namespace tovin_headless_common
