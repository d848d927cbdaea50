#pragma once

// Launch shapes of the shared backend operations, as pure functions of the
// sizes so that tests can check them without a device.

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace korvane {

struct LaunchShape {
  dim3 grid;
  dim3 block;
  std::size_t shared_bytes = 0;
};

inline constexpr int kFillThreads = 256;     // one thread per 4-byte word
inline constexpr int kExtractThreads = 256;  // one thread per column
inline constexpr int kApplyThreads = 256;
inline constexpr int kPlainDebugThreads = 256;   // one thread per output cell
inline constexpr int kPlainSearchThreads = 128;  // threads of a plain search block (128 x 128 tile)

// fill_int8: words = (bytes + 3) / 4, blocks = (words + 255) / 256. Empty when
// bytes is not positive or the grid would exceed the runtime's x limit.
inline std::optional<LaunchShape> fill_int8_shape(int64_t bytes) {
  if (bytes <= 0) return std::nullopt;
  const int64_t words = (bytes + 3) / 4;
  const int64_t blocks = (words + kFillThreads - 1) / kFillThreads;
  if (blocks > INT32_MAX) return std::nullopt;
  return LaunchShape{dim3(static_cast<unsigned>(blocks)), dim3(kFillThreads), 0};
}

// extract_sparse_indices_kernel: one thread per column, (k + 255) / 256 blocks.
inline LaunchShape extract_sparse_indices_shape(int k) {
  return LaunchShape{dim3(static_cast<unsigned>((static_cast<int64_t>(k) + kExtractThreads - 1) / kExtractThreads)),
                     dim3(kExtractThreads), 0};
}

// apply_sparse_noise_kernel: block (r, g) noises columns [g C, min((g + 1) C, k))
// of row r; its dynamic shared memory holds row r of the left factor (rank bytes).
inline LaunchShape apply_sparse_noise_shape(int rows, int k, int rank, int columns_per_block) {
  const int64_t groups = (static_cast<int64_t>(k) + columns_per_block - 1) / columns_per_block;
  return LaunchShape{dim3(static_cast<unsigned>(rows), static_cast<unsigned>(groups)), dim3(kApplyThreads),
                     static_cast<std::size_t>(rank)};
}

// Plain debug_gemm_tile: one thread per cell of the tile_m x tile_n product.
// Empty when the cell count does not fit 32 bits.
inline std::optional<LaunchShape> plain_debug_gemm_shape(int tile_m, int tile_n) {
  const int64_t cells = static_cast<int64_t>(tile_m) * tile_n;
  if (cells > INT32_MAX) return std::nullopt;
  return LaunchShape{dim3(static_cast<unsigned>((cells + kPlainDebugThreads - 1) / kPlainDebugThreads)),
                     dim3(kPlainDebugThreads), 0};
}

// Coordinate dump: one block of the search kernel's thread count.
inline LaunchShape coordinate_dump_shape(int search_threads) {
  return LaunchShape{dim3(1), dim3(static_cast<unsigned>(search_threads)), 0};
}

}  // namespace korvane
