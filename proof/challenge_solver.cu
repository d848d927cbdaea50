// The BLAKE3 challenge solver: brute force over 2^23 nonces per launch.
//
// Kernel first, host entry point at the bottom.

#include "proof/challenge_solver.h"

#include <stdexcept>

#include "app/launch.h"
#include "app/cuda_owners.h"
#include "proof/challenge_predicate.h"
#include "proof/gpu_plain_proof.h"

namespace korvane {
// A named namespace: the sm_70 image is assembled from a second compile of this
// file, and an anonymous namespace would be named differently there.
namespace challenge_solver_kernels {

constexpr uint32_t kSolverThreads = 256;
constexpr uint32_t kSolverBlocks = 32768;
static_assert(uint64_t{kSolverThreads} * kSolverBlocks == kChallengeNoncesPerLaunch);

// Thread t tries nonce base + t. The first thread to succeed claims the found
// word and alone writes its nonce, so the host never sees a torn or mixed value.
__global__ void solve_blake3_challenge_kernel(const uint8_t* __restrict__ seed, uint32_t difficulty_bits,
                                              uint64_t nonce_base, uint32_t* found, uint64_t* nonce) {
  const uint64_t candidate = nonce_base + static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  uint32_t seed_words[8];
  blake3::load_words_le(seed, seed_words, 8);
  if (!meets_challenge(seed_words, candidate, difficulty_bits)) return;
  if (atomicCAS(found, 0u, 1u) == 0u) *nonce = candidate;
}

}  // namespace challenge_solver_kernels

using namespace challenge_solver_kernels;

uint64_t solve_blake3_challenge(const std::array<uint8_t, 32>& seed, uint32_t difficulty_bits,
                                std::chrono::steady_clock::time_point deadline,
                                const std::function<bool()>& stopped) {
  if (difficulty_bits > kChallengeMaxDifficulty) {
    throw std::runtime_error("BLAKE3 challenge difficulty exceeds 256 bits");
  }
  DeviceBuffer seed_buffer(kChallengeSeedBytes, "challenge seed cudaMalloc");
  DeviceBuffer found_buffer(sizeof(uint32_t), "challenge found cudaMalloc");
  DeviceBuffer nonce_buffer(sizeof(uint64_t), "challenge nonce cudaMalloc");
  check_plain_proof_cuda(cudaMemcpy(seed_buffer.data(), seed.data(), seed.size(), cudaMemcpyHostToDevice),
                         "challenge seed copy");
  check_plain_proof_cuda(cudaMemset(found_buffer.data(), 0, sizeof(uint32_t)), "challenge found memset");

  uint64_t base = 0;
  for (;;) {
    check_plain_proof_launch(kv_launch(solve_blake3_challenge_kernel, dim3(kSolverBlocks), dim3(kSolverThreads), 0,
                                       cudaStream_t{}, seed_buffer.as<const uint8_t>(), difficulty_bits, base,
                                       found_buffer.as<uint32_t>(), nonce_buffer.as<uint64_t>()),
                             "solve_blake3_challenge_kernel");

    uint32_t found = 0;
    check_plain_proof_cuda(cudaMemcpy(&found, found_buffer.data(), sizeof(found), cudaMemcpyDeviceToHost),
                           "challenge found copy");
    if (found != 0) {
      uint64_t nonce = 0;
      check_plain_proof_cuda(cudaMemcpy(&nonce, nonce_buffer.data(), sizeof(nonce), cudaMemcpyDeviceToHost),
                             "challenge nonce copy");
      seed_buffer.release("challenge seed cudaFree");
      found_buffer.release("challenge found cudaFree");
      nonce_buffer.release("challenge nonce cudaFree");
      return nonce;
    }
    base += kChallengeNoncesPerLaunch;
    if (base == 0) throw std::runtime_error("BLAKE3 challenge nonce space exhausted");
    if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error(kChallengeDeadlineText);
    if (stopped && stopped()) throw std::runtime_error(kChallengeStoppedText);
  }
}

}  // namespace korvane
