#pragma once

// The noise_gen operation shared by every backend: checks the request, fills a
// NoiseGenerationArgs and runs the launcher of the rank with 128 threads per
// block (csrc/gemm/noise_generation_host.h).

#include <cuda_runtime.h>

#include <cstdint>

namespace korvane {

// The noise ranks a backend accepts.
enum class NoiseRanks {
  k64And128,        // volta_sm70, turing_sm75, cmp170hx_dp2a_int, cmp170hx_scalar_int
  k64And128And256,  // ampere_sm8x, cmp170hx_sm80 and the later backends
};

bool noise_rank_accepted(NoiseRanks ranks, int rank);

// 1 (cudaErrorInvalidValue) when the rank is not accepted, m, n or k is not
// positive or a pointer is null; nothing is launched then. Otherwise the
// launcher's result: the runtime's last error right after the launch.
int run_noise_gen(NoiseRanks ranks, int rank, int m, int n, int k, int8_t* a_left, int8_t* a_right, int8_t* b_right,
                  int8_t* b_left, const uint8_t* a_noise_seed, const uint8_t* b_noise_seed, cudaStream_t stream);

// The check of a noise_gen result: nothing for 0, else std::runtime_error
// "<label>: CUDA error: <error's text> at gemm/noise_generation_host:54", so the
// run's ERROR line names the noise launcher's location.
void check_noise_gen(int result, const char* label);

}  // namespace korvane
