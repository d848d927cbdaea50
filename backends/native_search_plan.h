#pragma once

// Which kernel the Blackwell-native search launches, and how: the loaded
// image (native_gemm_params.h) over exactly one block per 128 x 256 tile, or
// the module's own fallback headless_mine_kernel (rank-128 or general
// instance; the dump instance for the debug search) over a one-dimensional
// grid of (n / 256) x R blocks, R = m / 128 rounded up to a multiple of 128,
// whose blocks beyond m do nothing.

#include <cuda_runtime.h>

#include <cstdint>

#include "backends/native_gemm_params.h"

namespace korvane {

// The fallback's configuration: 128 x 256 x 128 block tiles over 256 threads,
// two stages of A and B in shared memory, and the shared words of the kernel.
inline constexpr int kNativeFallbackThreads = 256;
inline constexpr uint32_t kNativeFallbackSharedBytes = 98336;
inline constexpr int kNativeFallbackRowGroup = 128;

enum class NativeSearchPath {
  kImage,            // qm_compute_block_xform_unitcell<true> through cuLaunchKernel
  kFallbackRank128,  // headless_mine_kernel, rank fixed at 128
  kFallbackGeneral,  // headless_mine_kernel, any rank
  kFallbackDump,     // headless_mine_kernel with the per-step dump (the debug search)
};

struct NativeSearchPlan {
  NativeSearchPath path;
  dim3 grid;
  dim3 block;
  uint32_t shared_bytes;
};

// The shape rule of every native search: m, k and rank positive multiples of
// 128, n a positive multiple of 256.
inline bool native_search_shape_ok(int m, int n, int k, int rank) {
  return m > 0 && n > 0 && k > 0 && rank > 0 && m % kNativeTileM == 0 && n % kNativeTileN == 0 &&
         k % kNativeSliceK == 0 && rank % kNativeSliceK == 0;
}

// R: the fallback grid's row tiles per column tile (m = 1024 gives 128, m = 131072 gives 1024).
inline int64_t native_fallback_row_tiles(int m) {
  const int64_t tiles = m / kNativeTileM;
  return (tiles + kNativeFallbackRowGroup - 1) / kNativeFallbackRowGroup * kNativeFallbackRowGroup;
}

// The launch of a search whose shape passed native_search_shape_ok; `image`:
// a kernel handle is cached for the device; `dump`: the debug search.
inline NativeSearchPlan native_search_plan(int m, int n, int rank, bool image, bool dump) {
  if (image && !dump) {
    return {NativeSearchPath::kImage,
            dim3(static_cast<unsigned>(m / kNativeTileM), static_cast<unsigned>(n / kNativeTileN), 1),
            dim3(kNativeThreads), kNativeGemmSharedBytes};
  }
  const NativeSearchPath path = dump          ? NativeSearchPath::kFallbackDump
                                : rank == 128 ? NativeSearchPath::kFallbackRank128
                                              : NativeSearchPath::kFallbackGeneral;
  const int64_t blocks = static_cast<int64_t>(n / kNativeTileN) * native_fallback_row_tiles(m);
  return {path, dim3(static_cast<unsigned>(blocks), 1, 1), dim3(kNativeFallbackThreads), kNativeFallbackSharedBytes};
}

}  // namespace korvane
