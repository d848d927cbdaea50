// The run's challenge solver on a rig of two devices whose device 0 has a
// failing solver: called from a fresh thread (whose current device is 0), it
// solves on the run's device and leaves that device current.
#include "driver/run_challenge_solver.h"

#include "app/cuda_check.h"
#include "korvane_sim/control.h"

#include "pool/pool_test_support.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace korvane {
namespace {

constexpr uint32_t kDifficulty = 8;

TEST(RunChallengeSolver, SolvesOnTheRunsDeviceWhicheverThreadCalls) {
  const struct {
    int32_t device;
    const char* error;  // "" when it solves
  } cases[] = {
      {1, ""},
      {0, "solve_blake3_challenge_kernel: unspecified launch failure"},  // the rig's fault is real
      {2, "challenge cudaSetDevice: invalid device ordinal"},
  };
  sim::ScopedState saved;
  sim::set_devices({sim::device_spec(7, 5), sim::device_spec(8, 6)});
  std::array<uint8_t, 32> seed{};
  for (uint32_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 29 + 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    sim::fail_launch_named("solve_blake3", 0);
    uint64_t nonce = 0;
    int current = -1;
    std::string error;
    std::thread([&] {
      try {
        nonce = run_challenge_solver(c.device)(seed, kDifficulty, std::chrono::steady_clock::time_point::max());
        check_cuda(cudaGetDevice(&current), "test cudaGetDevice");
      } catch (const std::exception& e) {
        error = e.what();
      }
    }).join();
    EXPECT_EQ(error, c.error);
    if (error.empty()) {
      EXPECT_EQ(current, c.device);
      EXPECT_TRUE(testing::cpu_challenge_answers(seed, nonce, kDifficulty)) << nonce;
    }
  }
}

}  // namespace
}  // namespace korvane
