#include "backends/noise_gen_operation.h"

#include "csrc/gemm/noise_generation_host.h"

#include <stdexcept>
#include <string>

namespace korvane {

bool noise_rank_accepted(NoiseRanks ranks, int rank) {
  return rank == 64 || rank == 128 || (rank == 256 && ranks == NoiseRanks::k64And128And256);
}

int run_noise_gen(NoiseRanks ranks, int rank, int m, int n, int k, int8_t* a_left, int8_t* a_right, int8_t* b_right,
                  int8_t* b_left, const uint8_t* a_noise_seed, const uint8_t* b_noise_seed, cudaStream_t stream) {
  if (!noise_rank_accepted(ranks, rank) || m <= 0 || n <= 0 || k <= 0 || a_left == nullptr || a_right == nullptr ||
      b_right == nullptr || b_left == nullptr || a_noise_seed == nullptr || b_noise_seed == nullptr) {
    return cudaErrorInvalidValue;
  }
  NoiseGenerationArgs args{};
  args.a_left = a_left;
  args.a_right = a_right;
  args.b_right = b_right;
  args.b_left = b_left;
  args.m = m;
  args.n = n;
  args.k = k;
  args.rank = rank;
  args.a_noise_seed = a_noise_seed;
  args.b_noise_seed = b_noise_seed;
  constexpr int kThreads = 128;
  switch (rank) {
    case 64: return launch_noise_generation<64, kThreads>(args, stream);
    case 128: return launch_noise_generation<128, kThreads>(args, stream);
    default: return launch_noise_generation<256, kThreads>(args, stream);
  }
}

void check_noise_gen(int result, const char* label) {
  if (result == cudaSuccess) return;
  throw std::runtime_error(std::string(label) + ": " + noise_generation_error_text(static_cast<cudaError_t>(result)));
}

}  // namespace korvane
