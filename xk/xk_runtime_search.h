#pragma once

// The xk thread context's set-up and the runtime search path: one search
// launch over a noised A' and B' that exist in device memory, brought into the
// search layout first (as they are, noised on the way, or generated from the
// fill seeds and noised). Failures print their "[xk] RT"/"[xk] DRV" line
// (xk_error_lines.h) and return a failure value; nothing throws, except the
// standard library's own allocation failures.
//
// Every operand must have the context's sizes: m = kWrM, n = kWrN, k = 4096
// (the xk profile of a run); other sizes are refused with -1 and one line.

#include <cuda_runtime.h>

#include <cstdint>

#include "xk/xk_candidate.h"

namespace korvane {

// Sets the thread's context up once: sizes from xk_m/xk_n, the module and
// kernel 3, the runtime buffers and identity tables. 1 when ready; 0 when it
// failed now or before (a failure is final for the thread).
int xk_init();
// False once xk_init has failed on this thread.
bool xk_ok();

// Enqueues the relayout and the search on stream; 1, or -1 after a line.
// commit_a_dev: the 32-byte a_noise_seed (the hash key); pow_target_dev: the
// 256-bit target, eight words least significant first.
int xk_enqueue_raw(const int8_t* a_noised, const int8_t* b_noised, int m, int n, int k, const uint8_t* commit_a_dev,
                   const uint32_t* pow_target_dev, cudaStream_t stream);
int xk_enqueue_fused(const int8_t* a, const int8_t* b, const int8_t* a_left, const int8_t* b_left,
                     const int16_t* a_idx0, const int16_t* a_idx1, const int16_t* b_idx0, const int16_t* b_idx1, int m,
                     int n, int k, int rank, const uint8_t* commit_a_dev, const uint32_t* pow_target_dev,
                     cudaStream_t stream);
int xk_enqueue_generated(uint64_t seed_a, uint64_t seed_b, const int8_t* a_left, const int8_t* b_left,
                         const int16_t* a_idx0, const int16_t* a_idx1, const int16_t* b_idx0, const int16_t* b_idx1,
                         int m, int n, int k, int rank, const uint8_t* commit_a_dev, const uint32_t* pow_target_dev,
                         cudaStream_t stream);

// After the search's stream finished: the device's hit count (which may pass
// cap), or -1. The first min(count, cap) records get row and column; their
// lane and code are left as they were.
int xk_read_hits(XkCandidate* out, int cap);

// xk_init, then the enqueue; -1 when xk_init fails.
int xk_launch_raw(const int8_t* a_noised, const int8_t* b_noised, int m, int n, int k, const uint8_t* commit_a_dev,
                  const uint32_t* pow_target_dev, cudaStream_t stream);
int xk_launch_fused(const int8_t* a, const int8_t* b, const int8_t* a_left, const int8_t* b_left,
                    const int16_t* a_idx0, const int16_t* a_idx1, const int16_t* b_idx0, const int16_t* b_idx1, int m,
                    int n, int k, int rank, const uint8_t* commit_a_dev, const uint32_t* pow_target_dev,
                    cudaStream_t stream);
int xk_launch_generated(uint64_t seed_a, uint64_t seed_b, const int8_t* a_left, const int8_t* b_left,
                        const int16_t* a_idx0, const int16_t* a_idx1, const int16_t* b_idx0, const int16_t* b_idx1,
                        int m, int n, int k, int rank, const uint8_t* commit_a_dev, const uint32_t* pow_target_dev,
                        cudaStream_t stream);

// xk_init, the enqueue, a stream synchronisation, then xk_read_hits: the hit
// count, or -1.
int xk_mine_raw(const int8_t* a_noised, const int8_t* b_noised, int m, int n, int k, const uint8_t* commit_a_dev,
                const uint32_t* pow_target_dev, XkCandidate* out, int cap, cudaStream_t stream);
int xk_mine_fused(const int8_t* a, const int8_t* b, const int8_t* a_left, const int8_t* b_left,
                  const int16_t* a_idx0, const int16_t* a_idx1, const int16_t* b_idx0, const int16_t* b_idx1, int m,
                  int n, int k, int rank, const uint8_t* commit_a_dev, const uint32_t* pow_target_dev,
                  XkCandidate* out, int cap, cudaStream_t stream);
int xk_mine_generated(uint64_t seed_a, uint64_t seed_b, const int8_t* a_left, const int8_t* b_left,
                      const int16_t* a_idx0, const int16_t* a_idx1, const int16_t* b_idx0, const int16_t* b_idx1,
                      int m, int n, int k, int rank, const uint8_t* commit_a_dev, const uint32_t* pow_target_dev,
                      XkCandidate* out, int cap, cudaStream_t stream);

// True when the operands have the context's sizes; otherwise prints one line.
bool xk_operands_fit(int m, int n, int k);

// Row and column of the first row and column of a runtime-path code: the
// code is (row / 16) * (kWrN / 16) + column / 16.
XkCandidate xk_decode_runtime_code(uint32_t code, int64_t columns);

}  // namespace korvane
