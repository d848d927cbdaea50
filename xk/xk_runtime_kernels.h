#pragma once

// Launchers of the tovin_xk runtime module: the kernels that bring ready
// operands into the search layout (xk_layout.h) for the runtime search path,
// the gather of plane bytes and the seeded fill. Each launch enqueues on the
// stream and returns what cudaGetLastError() returns right after it.
//
// Relayout grid: ceil((rows / 16) * (k / 32) / 8) blocks of 256 threads, one
// warp per 16 x 32 unit (rows and k are taken in whole units).

#include <cuda_runtime.h>

#include <cstdint>

namespace korvane {

// A' or B' (rows x k, row after row) into the search layout.
cudaError_t launch_xk_ka(const int8_t* src, int8_t* dst, int rows, int k, cudaStream_t stream);
cudaError_t launch_xk_kb(const int8_t* src, int8_t* dst, int rows, int k, cudaStream_t stream);
// The same with the matrix's sparse noise applied on the way (left factor
// rows x rank, the two index arrays of k entries).
cudaError_t launch_xk_kaf(const int8_t* src, const int8_t* left, const int16_t* idx0, const int16_t* idx1,
                          int8_t* dst, int rows, int k, int rank, cudaStream_t stream);
cudaError_t launch_xk_kbf(const int8_t* src, const int8_t* left, const int16_t* idx0, const int16_t* idx1,
                          int8_t* dst, int rows, int k, int rank, cudaStream_t stream);
// The matrix generated from a fill seed (as fill_int8 fills it), noised.
cudaError_t launch_xk_kag(uint64_t seed, const int8_t* left, const int16_t* idx0, const int16_t* idx1, int8_t* dst,
                          int rows, int k, int rank, cudaStream_t stream);
cudaError_t launch_xk_kbg(uint64_t seed, const int8_t* left, const int16_t* idx0, const int16_t* idx1, int8_t* dst,
                          int rows, int k, int rank, cudaStream_t stream);
// dst[i * width + j] = src[offsets[i] + j]: ceil(count * width / 256) blocks of 256.
cudaError_t launch_xk_ku(const int8_t* src, int8_t* dst, const uint64_t* offsets, int count, int width,
                         cudaStream_t stream);
// `length` bytes of fill_rule.h's seeded pattern; grid and block as given.
cudaError_t launch_xk_kf(int8_t* dst, int64_t length, uint64_t seed, dim3 grid, dim3 block, cudaStream_t stream);

// Writes the module's device variables kWrM and kWrN (8 bytes each).
cudaError_t xk_write_module_size(bool columns, int64_t value);

}  // namespace korvane
