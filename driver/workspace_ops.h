#pragma once

// The noise steps on one workspace of the run's shape, each enqueued on a
// stream and checked with the caller's label.

#include <cuda_runtime.h>

namespace korvane {

struct GpuWorkspace;
struct MiningSession;

// The backend's noise_gen of the four factors from w's a_noise_seed and b_noise_seed.
void generate_noise(const MiningSession& session, GpuWorkspace& w, cudaStream_t stream, const char* label);

// For a loop whose search is xk's, which takes only the backend's fill and
// noise kernels (backends/xk_operand_noise.h): the four factors at the xk
// profile's rank, and the sparse noise of A into a_noised (m rows) or of B
// into b_noised (n rows).
void generate_xk_noise(const MiningSession& session, GpuWorkspace& w, cudaStream_t stream, const char* label);
void apply_noise_to_a(const MiningSession& session, GpuWorkspace& w, cudaStream_t stream, const char* label);
void apply_noise_to_b(const MiningSession& session, GpuWorkspace& w, cudaStream_t stream, const char* label);

}  // namespace korvane
