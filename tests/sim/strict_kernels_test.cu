// Kernels on the CPU device get no more than a GPU gives them: a dynamic
// shared base aligned only as declared, and fresh memory that is not zero.
#include <cstdint>

#include "app/launch.h"
#include "sim/sim_fixture.h"

namespace {

using korvane::sim_test::DeviceBuffer;
using korvane::sim_test::SimKernelTest;

__global__ void plain_base_kernel(uint64_t* base) {
  extern __shared__ uint8_t plain_shared[];
  if (threadIdx.x == 0 && blockIdx.x == 0) *base = reinterpret_cast<uintptr_t>(plain_shared);
}

__global__ void aligned_base_kernel(uint64_t* base) {
  extern __shared__ __align__(1024) uint8_t aligned_shared[];
  if (threadIdx.x == 0 && blockIdx.x == 0) *base = reinterpret_cast<uintptr_t>(aligned_shared);
}

// Counts its threads into a counter it never clears.
__global__ void count_kernel(unsigned* counter) { atomicAdd(counter, 1u); }

// Block 0's base (and every third block's) is aligned to what the declaration
// asks for (16 bytes without one) and never to twice that: a kernel that needs
// 128 or 1024 must say so.
TEST_P(SimKernelTest, DynamicSharedBaseHasOnlyTheDeclaredAlignment) {
  DeviceBuffer<uint64_t> base(1);
  struct Case {
    void (*kernel)(uint64_t*);
    uint64_t alignment;
  };
  for (const Case& c : {Case{plain_base_kernel, 16}, Case{aligned_base_kernel, 1024}}) {
    SCOPED_TRACE(c.alignment);
    ASSERT_EQ(kv_launch(c.kernel, dim3(2), dim3(32), 4096, nullptr, base.get()), cudaSuccess);
    const uint64_t address = base.download()[0];
    EXPECT_EQ(address % c.alignment, 0u);
    EXPECT_NE(address % (2 * c.alignment), 0u);
  }
}

// The planted fault: a count kept in memory nobody cleared is off by the
// poison; clearing it first gives the count.
TEST_P(SimKernelTest, CounterThatReliedOnZeroedMemoryIsWrong) {
  for (const bool cleared : {false, true}) {
    DeviceBuffer<unsigned> counter(1);
    if (cleared) {
      ASSERT_EQ(cudaMemset(counter.get(), 0, sizeof(unsigned)), cudaSuccess);
    }
    ASSERT_EQ(kv_launch(count_kernel, dim3(4), dim3(64), 0, nullptr, counter.get()), cudaSuccess);
    EXPECT_EQ(counter.download()[0], cleared ? 256u : 0xA5A5A5A5u + 256u) << (cleared ? "cleared" : "not cleared");
  }
}

}  // namespace
