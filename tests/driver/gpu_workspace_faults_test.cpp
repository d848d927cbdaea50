// A workspace whose allocation fails part-way, injected on the CPU device:
// the error names the step and nothing of the partial workspace survives.
#if defined(KORVANE_CPU_DEVICE)

#include <gtest/gtest.h>

#include <string>

#include "backends/backend_tables.h"
#include "driver/gpu_workspace.h"
#include "proof/fault_support.h"

namespace korvane {
namespace {

// Device allocations of a workspace: A, B, two trees, proof, two job buffers,
// key, sync word, then with snapshots A', B' and key'; then the pinned header.
constexpr int kDeviceAllocations = 9;
constexpr int kSnapshotAllocations = 3;

TEST(GpuWorkspaceFaults, EveryFailedAllocationReleasesWhatWasAllocated) {
  sim::ScopedState saved;
  const std::string out_of_memory = cudaGetErrorString(cudaErrorMemoryAllocation);
  Config config;
  config.m = 40;
  config.n = 70;
  config.k = 100;
  for (bool with_snapshots : {false, true}) {
    const int allocations = kDeviceAllocations + (with_snapshots ? kSnapshotAllocations : 0) + 1;
    for (int n = 1; n <= allocations; ++n) {
      SCOPED_TRACE(std::to_string(n) + (with_snapshots ? " with snapshots" : ""));
      const test::FailedStep step = test::run_failing([n] { sim::fail_nth_allocation(n); }, [&] {
        GpuWorkspace workspace(config, &ampere_sm8x_backend, with_snapshots);
      });
      EXPECT_EQ(step.error, (n == allocations ? "cudaHostAlloc signal header: " : "cudaMalloc: ") + out_of_memory);
      EXPECT_EQ(step.leaked_bytes, 0u);
      EXPECT_EQ(step.stderr_text, "");
    }
    // One more allocation than the workspace makes: it is built, and freed whole.
    const test::FailedStep built = test::run_failing([allocations] { sim::fail_nth_allocation(allocations + 1); },
                                                     [&] { GpuWorkspace workspace(config, &ampere_sm8x_backend, with_snapshots); });
    EXPECT_EQ(built.error, "");
    EXPECT_EQ(built.leaked_bytes, 0u);
  }
}

}  // namespace
}  // namespace korvane

#endif  // KORVANE_CPU_DEVICE
