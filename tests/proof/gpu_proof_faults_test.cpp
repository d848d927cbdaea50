// Failing steps of the GPU proof module and the challenge solver, injected on
// the CPU device: the error names the step, and every buffer is freed once.
#if defined(KORVANE_CPU_DEVICE)

#include <gtest/gtest.h>

#include <string>

#include "fault_support.h"
#include "proof/challenge_solver.h"
#include "proof/gpu_plain_proof.h"
#include "proof/merkle_layout.h"
#include "support/device.h"

namespace korvane {
namespace {

const std::string kOutOfMemory = cudaGetErrorString(cudaErrorMemoryAllocation);
const std::string kLaunchFailure = cudaGetErrorString(cudaErrorLaunchFailure);

class ProofFaults : public ::testing::Test {
 protected:
  sim::ScopedState saved_;
};

uint64_t solve(uint32_t difficulty) {
  std::array<uint8_t, 32> seed{};
  seed[0] = 0x42;
  return solve_blake3_challenge(seed, difficulty);
}

// Each of the solver's three allocations, and its launch, failing in turn.
TEST_F(ProofFaults, ChallengeSolverFreesEveryBufferOnceOnAFailedStep) {
  struct Case {
    void (*arm)();
    std::string error;
  };
  const Case cases[] = {
      {[] { sim::fail_nth_allocation(1); }, "challenge seed cudaMalloc: " + kOutOfMemory},
      {[] { sim::fail_nth_allocation(2); }, "challenge found cudaMalloc: " + kOutOfMemory},
      {[] { sim::fail_nth_allocation(3); }, "challenge nonce cudaMalloc: " + kOutOfMemory},
      {[] { sim::fail_nth_launch(1); }, "solve_blake3_challenge_kernel: " + kLaunchFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const test::FailedStep step = test::run_failing(c.arm, [] { solve(4); });
    EXPECT_EQ(step.error, c.error);
    EXPECT_EQ(step.leaked_bytes, 0u);
    EXPECT_EQ(step.stderr_text, "");  // no free failed (as a second free of one buffer would)
  }
  // The same solver without faults frees its buffers too.
  const size_t before = test::device_bytes_in_use();
  EXPECT_LT(solve(4), kChallengeNoncesPerLaunch);
  EXPECT_EQ(test::device_bytes_in_use(), before);
}

// A refused difficulty allocates nothing: the armed first allocation is still
// armed afterwards. 256 is accepted: it goes on to the allocation.
TEST_F(ProofFaults, RefusedDifficultyAllocatesNothing) {
  sim::fail_nth_allocation(1);
  for (uint32_t difficulty : {257u, static_cast<uint32_t>(int32_t{-3})}) {
    EXPECT_THROW(solve(difficulty), std::runtime_error);
  }
  void* probe = nullptr;
  EXPECT_EQ(cudaMalloc(&probe, 16), cudaErrorMemoryAllocation);
  (void)cudaGetLastError();
  const test::FailedStep accepted = test::run_failing([] { sim::fail_nth_allocation(1); }, [] { solve(256); });
  EXPECT_EQ(accepted.error, "challenge seed cudaMalloc: " + kOutOfMemory);
}

// The tree launches fail with their kernels' names.
TEST_F(ProofFaults, TreeLaunchFailuresNameTheKernel) {
  const MerkleLayout layout(3 * 1024);
  DeviceBuffer data = test::upload(std::vector<uint8_t>(3 * 1024, 7), 3 * 1024, 0);
  DeviceBuffer key = test::upload(std::vector<uint8_t>(32, 1), 32, 0);
  DeviceBuffer nodes(layout.total_nodes * 32, "test nodes cudaMalloc");
  auto build = [&] {
    build_gpu_merkle_tree(data.as<const uint8_t>(), 3 * 1024, key.as<const uint8_t>(), nodes.as<uint8_t>(),
                          layout.level_offsets.data(), static_cast<uint32_t>(layout.level_sizes.size()),
                          layout.level_sizes.data(), cudaStream_t{});
  };
  EXPECT_EQ(test::run_failing([] { sim::fail_nth_launch(1); }, build).error, "hash_leaves_kernel: " + kLaunchFailure);
  EXPECT_EQ(test::run_failing([] { sim::fail_nth_launch(3); }, build).error, "parent_level_kernel: " + kLaunchFailure);
}

// With no jobs the fill launches nothing and tests nothing: an armed launch
// fault is left for the next real launch.
TEST_F(ProofFaults, FillWithoutJobsLaunchesNothing) {
  DeviceBuffer nodes = test::upload(std::vector<uint8_t>(32, 9), 32, 0);
  DeviceBuffer out(32, "test out cudaMalloc");
  DeviceBuffer job(sizeof(GpuProofNodeCopy), "test job cudaMalloc");
  const GpuProofNodeCopy copy{0, 0, 0, 0};
  ASSERT_EQ(cudaMemcpy(job.data(), &copy, sizeof(copy), cudaMemcpyHostToDevice), cudaSuccess);
  const test::FailedStep step = test::run_failing([] { sim::fail_nth_launch(1); }, [&] {
    launch_fill_proof(nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, cudaStream_t{});
    launch_fill_proof(nullptr, nullptr, 0, 0, nodes.as<const uint8_t>(), nullptr, nullptr, 0,
                      job.as<const GpuProofNodeCopy>(), 1, out.as<uint8_t>(), cudaStream_t{});
  });
  EXPECT_EQ(step.error, "fill_proof_kernel: " + kLaunchFailure);
}

}  // namespace
}  // namespace korvane

#endif  // KORVANE_CPU_DEVICE
