#include "driver/run_challenge_solver.h"

#include "app/cuda_check.h"
#include "app/stop_request.h"
#include "proof/challenge_solver.h"

namespace korvane {

decltype(StratumHooks::solve_challenge) run_challenge_solver(int32_t device) {
  return [device](const std::array<uint8_t, 32>& seed, uint32_t difficulty,
                  std::chrono::steady_clock::time_point deadline) {
    check_cuda(cudaSetDevice(device), "challenge cudaSetDevice");
    return solve_blake3_challenge(seed, difficulty, deadline, [] { return stop_requested(); });
  };
}

}  // namespace korvane
