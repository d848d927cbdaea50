#pragma once

// Shared operations of the three tensor-core backends of compute capability
// 7.5 and 8.x: turing_sm75 (module turing_shared_ops, noise ranks 64 and 128),
// ampere_sm8x (ampere_shared_ops) and cmp170hx_sm80 (cmp170hx_shared_ops), both
// with ranks 64, 128 and 256. Each module holds its own copies of the fill and
// sparse-noise kernels (C = 512 columns per apply block), the coordinate dump
// on its search kernel's tiled MMA and the tensor-core debug tile
// (tensor_core_tiles.cuh).
//
// apply_sparse_noise is the sparse-noise step of headless_common.h with C = 512;
// cmp170hx_sm80 leaves it out of its table but runs it inside its search
// operations. debug_gemm_tile needs tile_m >= 128, tile_n >= 128 and k a
// positive multiple of the tile depth (64, or 128 on cmp170hx_sm80), sets the
// dynamic shared memory and carveout attributes and launches one block.
//
// Results follow headless_common.h: 0, 1 for a failed argument check, or the
// attribute or launch error code, noise_gen's launch error included.

#include <cuda_runtime.h>

#include <cstdint>

namespace korvane {

inline constexpr int kTensorCoreApplyColumns = 512;

int tovin_turing_fill_int8(int8_t* dst, int64_t bytes, uint64_t seed, cudaStream_t stream);
int tovin_turing_noise_gen(int rank, int m, int n, int k, int8_t* a_left, int8_t* a_right, int8_t* b_right,
                           int8_t* b_left, const uint8_t* a_noise_seed, const uint8_t* b_noise_seed,
                           cudaStream_t stream);
int tovin_turing_apply_sparse_noise(const int8_t* src, const int8_t* left, const int8_t* right, int8_t* dst,
                                    int16_t* idx0, int16_t* idx1, int rows, int k, int rank, cudaStream_t stream);
int tovin_turing_dump_headless_coords(uint16_t* rows, uint16_t* cols, int32_t* meta, cudaStream_t stream);
int tovin_turing_debug_gemm_tile(const int8_t* a, const int8_t* b, int32_t* c, int32_t* counts, int tile_m, int tile_n,
                                 int k, cudaStream_t stream);

int tovin_ampere_fill_int8(int8_t* dst, int64_t bytes, uint64_t seed, cudaStream_t stream);
int tovin_ampere_noise_gen(int rank, int m, int n, int k, int8_t* a_left, int8_t* a_right, int8_t* b_right,
                           int8_t* b_left, const uint8_t* a_noise_seed, const uint8_t* b_noise_seed,
                           cudaStream_t stream);
int tovin_ampere_apply_sparse_noise(const int8_t* src, const int8_t* left, const int8_t* right, int8_t* dst,
                                    int16_t* idx0, int16_t* idx1, int rows, int k, int rank, cudaStream_t stream);
int tovin_ampere_dump_headless_coords(uint16_t* rows, uint16_t* cols, int32_t* meta, cudaStream_t stream);
int tovin_ampere_debug_gemm_tile(const int8_t* a, const int8_t* b, int32_t* c, int32_t* counts, int tile_m, int tile_n,
                                 int k, cudaStream_t stream);

int tovin_cmp170hx_fill_int8(int8_t* dst, int64_t bytes, uint64_t seed, cudaStream_t stream);
int tovin_cmp170hx_noise_gen(int rank, int m, int n, int k, int8_t* a_left, int8_t* a_right, int8_t* b_right,
                             int8_t* b_left, const uint8_t* a_noise_seed, const uint8_t* b_noise_seed,
                             cudaStream_t stream);
int tovin_cmp170hx_apply_sparse_noise(const int8_t* src, const int8_t* left, const int8_t* right, int8_t* dst,
                                      int16_t* idx0, int16_t* idx1, int rows, int k, int rank, cudaStream_t stream);
int tovin_cmp170hx_dump_headless_coords(uint16_t* rows, uint16_t* cols, int32_t* meta, cudaStream_t stream);
int tovin_cmp170hx_debug_gemm_tile(const int8_t* a, const int8_t* b, int32_t* c, int32_t* counts, int tile_m,
                                   int tile_n, int k, cudaStream_t stream);

}  // namespace korvane
