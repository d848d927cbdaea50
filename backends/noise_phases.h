#pragma once

// The sparse-noise phases that open every fused search operation (slots 4 and
// 5): A, then B, each checked just before its own launches. A failed check
// returns 1 (cudaErrorInvalidValue) with the earlier phase left queued; any
// other non-zero code is returned at once. `step` is the calling module's own
// sparse-noise step (its copies of the two kernels), so the launches carry
// that module's architectures.

#include <cuda_runtime.h>

#include "backends/mining_backend.h"

namespace korvane {

inline int run_noise_phases(const SparseSearchArgs& x, ApplySparseNoiseFn step, cudaStream_t stream) {
  struct Phase {
    const int8_t* src;
    const int8_t* left;
    const int8_t* right;
    int8_t* dst;
    int16_t* idx0;
    int16_t* idx1;
    int rows;
  };
  const Phase phases[] = {{x.a, x.a_left, x.a_right, x.a_noised, x.a_idx0, x.a_idx1, x.m},
                          {x.b, x.b_left, x.b_right, x.b_noised, x.b_idx0, x.b_idx1, x.n}};
  for (const Phase& p : phases) {
    if (p.src == nullptr || p.left == nullptr || p.right == nullptr || p.dst == nullptr || p.idx0 == nullptr ||
        p.idx1 == nullptr || p.rows <= 0 || x.k <= 0 || x.rank <= 0) {
      return cudaErrorInvalidValue;
    }
    if (const int r = step(p.src, p.left, p.right, p.dst, p.idx0, p.idx1, p.rows, x.k, x.rank, stream); r != 0) {
      return r;
    }
  }
  return cudaSuccess;
}

}  // namespace korvane
