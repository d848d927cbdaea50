#pragma once

// What a loop whose search is xk's takes of the run's backend: its fill and
// its noise kernels, never its search. The noise then runs at the xk
// profile's rank (256), which the backend's own search need not fold at, and
// a backend whose search noises and searches in one operation (no
// apply_sparse_noise slot) still has the sparse-noise step that operation runs.

#include "backends/mining_backend.h"

#include <cuda_runtime.h>

#include <cstdint>

namespace korvane {

// The noise factors of the one noise generator that every backend's noise_gen
// launches, at rank 64, 128 or 256 (the plain and Turing backends' own
// noise_gen admits 64 and 128 only). Arguments and results as noise_gen's.
int xk_noise_gen(int rank, int m, int n, int k, int8_t* a_left, int8_t* a_right, int8_t* b_right, int8_t* b_left,
                 const uint8_t* a_noise_seed, const uint8_t* b_noise_seed, cudaStream_t stream);

// The sparse-noise step of the backend's own module: its apply_sparse_noise,
// or for a table without that slot the step its fused search runs; null for
// a table with neither.
ApplySparseNoiseFn xk_sparse_noise(const MiningBackend& backend);

}  // namespace korvane
