// A block's dynamic shared memory is exactly the bytes its launch asks for. A
// load or store that leaves them reaches a guard page, or (a store only) the
// canary in the slack the alignment leaves: the launch fails with
// cudaErrorIllegalAddress, naming the kernel, the block, the thread when the
// access itself faults, and the offset. Where the bytes lie turns with the
// block's index: block 0 keeps only the declared alignment, block 1 ends at a
// guard page, block 2 starts at one.
#include <cute/arch/cluster_sm90.hpp>

#include <cstdint>
#include <string>

#include "app/launch.h"
#include "ptx/cluster.cuh"
#include "sim/sim_fixture.h"

namespace {

using korvane::sim_test::DeviceBuffer;
using korvane::sim_test::SimKernelTest;

// Thread 5 of block `block` loads (into *out) or stores the byte at `index`
// of the dynamic shared memory; every other thread only takes the base.
__global__ void dynamic_access_kernel(unsigned block, long index, int store, uint8_t* out) {
  extern __shared__ uint8_t area[];
  if (blockIdx.x != block || threadIdx.x != 5) return;
  if (store != 0) {
    area[index] = 7;
  } else {
    *out = area[index];
  }
}

// Thread 0 of cluster rank 0 loads the byte at `index` of rank 1's dynamic
// shared memory; the cluster barrier keeps rank 1 alive until then.
__global__ void remote_access_kernel(long index, uint8_t* out) {
  extern __shared__ uint8_t remote_area[];
  if (threadIdx.x == 0 && cute::block_rank_in_cluster() == 0) *out = korvane::ptx::map_shared_rank(remote_area, 1)[index];
  cute::cluster_sync();
}

struct Access {
  size_t bytes;
  unsigned block;
  long index;
  bool store;
};

cudaError_t run(const Access& a, uint8_t* out) {
  return kv_launch(dynamic_access_kernel, dim3(3), dim3(32), a.bytes, nullptr, a.block, a.index, a.store ? 1 : 0, out);
}

// Loads and stores past the end and before the start, in the block whose
// placement puts a guard page there, and any access with 0 bytes asked: the
// access faults, naming the thread.
TEST_P(SimKernelTest, AccessIntoAGuardPageFailsTheLaunch) {
  DeviceBuffer<uint8_t> out(1);
  const Access cases[] = {
      {256, 1, 256, false}, {256, 1, 256, true},  {256, 1, 300, false},  // block 1: the end at the guard
      {240, 0, 240, false}, {240, 0, 240, true},                         // block 0: an odd multiple of 16 ends there too
      {256, 2, -1, false},  {256, 2, -1, true},                          // block 2: the start at the guard
      {0, 0, 0, false},     {0, 1, 0, true},      {0, 2, 3, false},      // nothing asked: any access
  };
  for (const Access& a : cases) {
    const std::string expected = "dynamic_access_kernel block (" + std::to_string(a.block) + ",0,0), thread 5: a " +
                                 (a.store ? "store" : "load") +
                                 " outside the block's dynamic shared memory, at offset " + std::to_string(a.index) +
                                 " of its " + std::to_string(a.bytes) + " bytes (" +
                                 (a.index < 0 ? "before its start)" : "past its end)");
    SCOPED_TRACE(expected);
    EXPECT_EQ(run(a, out.get()), cudaErrorIllegalAddress);
    EXPECT_EQ(korvane::sim::last_launch_message(), expected);
    EXPECT_EQ(run({a.bytes, a.block, 0, true}, out.get()), a.bytes == 0 ? cudaErrorIllegalAddress : cudaSuccess)
        << "the next launch runs on the same runners";
  }
}

// A store into the slack (block 0: 256 bytes at an alignment of 16 end 16
// bytes before the guard page; any block: before the start unless it lies at
// the guard) fails the launch when the block ends, naming the block and the
// offset, once.
TEST_P(SimKernelTest, StoreIntoTheSlackFailsTheLaunch) {
  DeviceBuffer<uint8_t> out(1);
  const Access cases[] = {{256, 0, 256, true}, {256, 0, 271, true}, {256, 0, -1, true}, {256, 1, -16, true}};
  for (const Access& a : cases) {
    const std::string expected = "dynamic_access_kernel block (" + std::to_string(a.block) +
                                 ",0,0): a store outside the block's dynamic shared memory changed the byte at "
                                 "offset " + std::to_string(a.index) + " of its 256 bytes (" +
                                 (a.index < 0 ? "before its start)" : "past its end)");
    SCOPED_TRACE(expected);
    EXPECT_EQ(run(a, out.get()), cudaErrorIllegalAddress);
    EXPECT_EQ(korvane::sim::last_launch_message(), expected);
    EXPECT_EQ(run({a.bytes, a.block, 0, true}, out.get()), cudaSuccess) << "reported once";
  }
}

// The first and last bytes, in every block and with 1 byte asked, are the kernel's.
TEST_P(SimKernelTest, AccessWithinTheBytesRuns) {
  DeviceBuffer<uint8_t> out(1);
  for (const size_t bytes : {size_t{1}, size_t{240}, size_t{256}, size_t{5000}}) {
    for (unsigned block = 0; block < 3; ++block) {
      for (const long index : {0L, static_cast<long>(bytes) - 1}) {
        for (const bool store : {true, false}) {
          SCOPED_TRACE(std::to_string(bytes) + " bytes, block " + std::to_string(block) + ", index " +
                       std::to_string(index) + (store ? ", store" : ", load"));
          EXPECT_EQ(run({bytes, block, index, store}, out.get()), cudaSuccess) << korvane::sim::last_launch_message();
        }
      }
    }
  }
}

// Through a cluster address: a load past the end of another block's bytes
// names that block's rank.
TEST_P(SimKernelTest, LoadPastAnotherBlocksBytesNamesItsRank) {
  korvane::sim::set_devices({korvane::sim::device_spec(9, 0)});
  DeviceBuffer<uint8_t> out(1);
  // Grid (2,1,1) in clusters of 2: rank 1 is block 1, whose end lies at the guard page.
  for (const long index : {0L, 128L}) {
    const cudaError_t result =
        kv_launch_cluster(remote_access_kernel, dim3(2), dim3(32), dim3(2, 1, 1), 128, nullptr, index, out.get());
    if (index == 0) {
      EXPECT_EQ(result, cudaSuccess) << korvane::sim::last_launch_message();
      continue;
    }
    EXPECT_EQ(result, cudaErrorIllegalAddress);
    EXPECT_EQ(korvane::sim::last_launch_message(),
              "remote_access_kernel block (0,0,0), thread 0: a load outside the dynamic shared memory of block rank 1 "
              "of its cluster, at offset 128 of its 128 bytes (past its end)");
  }
}

}  // namespace
