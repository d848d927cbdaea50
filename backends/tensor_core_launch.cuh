#pragma once

// Kernels and host halves of the two tensor-core debug operations, templates
// on the module tag (Module::kTile is the backend's tile geometry, Module::Tile
// its CuTe configuration, tensor_core_tiles.cuh, Module::Family the candidate
// family its search keeps, candidate_family.h): the coordinate dump of the
// search block and the one-tile debug GEMM. Both run on the CPU device too,
// through the instruction layer.

#include <cuda_runtime.h>

#include <cstdint>

#include "app/launch.h"
#include "backends/candidate_family.h"
#include "backends/dynamic_shared.cuh"
#include "backends/shared_op_shapes.h"
#include "backends/tensor_core_mainloop.cuh"
#include "backends/tensor_core_tile_shapes.h"
#include "backends/tensor_core_tiles.cuh"

namespace korvane::tc {

template <class Module>
using ModuleMma = typename Module::Tile::Mma;

// One thread per thread of the search block (the fourth argument is an empty
// value of the search kernel's tiled MMA): the cells of the candidate whose
// transcript the thread keeps, in report order, 256 slots per thread. These
// are the cells a report of that thread lists and a proof opens.
template <class Module, class Mma>
__global__ void dump_headless_coords_kernel(uint16_t* rows, uint16_t* cols, int32_t* meta, Mma mma) {
  using Family = typename Module::Family;
  const int t = static_cast<int>(threadIdx.x);
  for (int c = 0; c < Family::kCells; ++c) {
    rows[t * 256 + c] = static_cast<uint16_t>(Family::row(t, c));
    cols[t * 256 + c] = static_cast<uint16_t>(Family::column(t, c));
  }
  if (t == 0) {
    meta[0] = Family::kCells;
    meta[1] = static_cast<int32_t>(size(mma));
  }
}

// Dynamic shared memory: the module's tile shared_bytes(), A's and B's stages.
template <class Module>
__global__ void __launch_bounds__(Module::kTile.threads)
    debug_gemm_tile_kernel(int tile_m, int tile_n, int k, const int8_t* a, const int8_t* b, int32_t* c,
                           int32_t* counts) {
  tensor_core_tile_product<typename Module::Tile>(tile_m, tile_n, k, a, b, c, counts, dynamic_shared_bytes());
}

}  // namespace korvane::tc

namespace korvane {
namespace {

template <class Module>
int launch_mma_coordinate_dump(uint16_t* rows, uint16_t* cols, int32_t* meta, cudaStream_t stream) {
  if (rows == nullptr || cols == nullptr || meta == nullptr) return cudaErrorInvalidValue;
  using Mma = tc::ModuleMma<Module>;
  const LaunchShape s = coordinate_dump_shape(Module::kTile.threads);
  return kv_launch(tc::dump_headless_coords_kernel<Module, Mma>, s.grid, s.block, s.shared_bytes, stream, rows, cols,
                   meta, Mma{});
}

// One block of the search kernel's geometry; the two attributes are set on
// every call, before the launch, in this order.
template <class Module>
int launch_tensor_core_debug_gemm(const int8_t* a, const int8_t* b, int32_t* c, int32_t* counts, int tile_m, int tile_n,
                                  int k, cudaStream_t stream) {
  constexpr TensorCoreTileShape tile = Module::kTile;
  if (a == nullptr || b == nullptr || c == nullptr || counts == nullptr || tile_m < tile.tile_m ||
      tile_n < tile.tile_n || k <= 0 || k % tile.tile_k != 0) {
    return cudaErrorInvalidValue;
  }
  const auto kernel = tc::debug_gemm_tile_kernel<Module>;
  cudaError_t status = cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, tile.shared_bytes());
  if (status != cudaSuccess) return status;
  status = cudaFuncSetAttribute(kernel, cudaFuncAttributePreferredSharedMemoryCarveout, 100);
  if (status != cudaSuccess) return status;
  return kv_launch(kernel, dim3(1), dim3(tile.threads), tile.shared_bytes(), stream, tile_m, tile_n, k, a, b, c,
                   counts);
}

}  // namespace
}  // namespace korvane
