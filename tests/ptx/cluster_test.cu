// Thread-block clusters: the cluster's registers, the cluster barrier,
// distributed shared memory, __cluster_dims__, the launch checks, CUTLASS's
// cluster launcher, elect.sync and named barriers, and the deadlocks the CPU
// device reports.

#include <cutlass/arch/barrier.h>
#include <cutlass/cluster_launch.hpp>

#include <cstdint>
#include <cute/arch/cluster_sm90.hpp>
#include <string>
#include <vector>

#include "app/launch.h"
#include "ptx/cluster.cuh"
#include "ptx/sm90_fixture.h"

#if defined(KORVANE_CPU_DEVICE)
#include "korvane_sim/kernel_launch.h"
#endif

namespace korvane::ptx_test {
namespace {

// Per block: cluster shape (3), position in the cluster (3), rank, cluster
// position (3), clusters in the grid (3), then what the other blocks of the
// cluster wrote into this block's shared memory (one word per rank).
constexpr int kRecord = 13 + 16;

__device__ void record_cluster(int* out) {
  extern __shared__ int slots[];
  const dim3 shape = cute::cluster_shape(), position = cute::block_id_in_cluster();
  const dim3 cluster = cute::cluster_id_in_grid(), clusters = cute::cluster_grid_dims();
  const uint32_t rank = cute::block_rank_in_cluster();
  const uint32_t size = shape.x * shape.y * shape.z;
  // The third warp leaves at once and the second right after arriving: the
  // cluster barrier waits only for threads that have not exited.
  if (threadIdx.x >= 64) return;
  if (threadIdx.x >= 32) {
    cute::cluster_arrive();
    return;
  }
  cute::cluster_sync();  // every block has started before any writes into another
  if (threadIdx.x < size) *korvane::ptx::map_shared_rank(&slots[rank], threadIdx.x) = static_cast<int>(100 + rank);
  cute::cluster_sync();
  const int block = (blockIdx.z * gridDim.y + blockIdx.y) * gridDim.x + blockIdx.x;
  int* r = out + block * kRecord;
  if (threadIdx.x == 0) {
    const int values[13] = {static_cast<int>(shape.x),    static_cast<int>(shape.y),    static_cast<int>(shape.z),
                            static_cast<int>(position.x), static_cast<int>(position.y), static_cast<int>(position.z),
                            static_cast<int>(rank),       static_cast<int>(cluster.x),  static_cast<int>(cluster.y),
                            static_cast<int>(cluster.z),  static_cast<int>(clusters.x), static_cast<int>(clusters.y),
                            static_cast<int>(clusters.z)};
    for (int i = 0; i < 13; ++i) r[i] = values[i];
    for (uint32_t i = 0; i < 16; ++i) r[13 + i] = i < size ? slots[i] : 0;
  }
}

__global__ void cluster_kernel(int* out) { record_cluster(out); }
__global__ void checked_kernel(int* out) { record_cluster(out); }
__global__ void __cluster_dims__(2, 1, 1) pair_kernel(int* out) { record_cluster(out); }

// What block (x, y, z) of a grid in clusters of `cluster` must record.
std::vector<int> expected_records(dim3 grid, dim3 cluster) {
  std::vector<int> want(grid.x * grid.y * grid.z * kRecord, 0);
  const unsigned size = cluster.x * cluster.y * cluster.z;
  for (unsigned z = 0; z < grid.z; ++z) {
    for (unsigned y = 0; y < grid.y; ++y) {
      for (unsigned x = 0; x < grid.x; ++x) {
        int* r = &want[((z * grid.y + y) * grid.x + x) * kRecord];
        const unsigned px = x % cluster.x, py = y % cluster.y, pz = z % cluster.z;
        const int values[13] = {static_cast<int>(cluster.x), static_cast<int>(cluster.y), static_cast<int>(cluster.z),
                                static_cast<int>(px), static_cast<int>(py), static_cast<int>(pz),
                                static_cast<int>(px + py * cluster.x + pz * cluster.x * cluster.y),
                                static_cast<int>(x / cluster.x), static_cast<int>(y / cluster.y),
                                static_cast<int>(z / cluster.z), static_cast<int>(grid.x / cluster.x),
                                static_cast<int>(grid.y / cluster.y), static_cast<int>(grid.z / cluster.z)};
        for (int i = 0; i < 13; ++i) r[i] = values[i];
        for (unsigned i = 0; i < size; ++i) r[13 + i] = static_cast<int>(100 + i);
      }
    }
  }
  return want;
}

TEST_P(Sm90KernelTest, ClusterRegistersBarrierAndSharedMemory) {
  struct Shape {
    dim3 grid, cluster;
  };
  for (const Shape& s : {Shape{dim3(4, 4, 1), dim3(2, 2, 1)}, Shape{dim3(1, 8, 2), dim3(1, 8, 1)},
                         Shape{dim3(3, 1, 2), dim3(1, 1, 2)}}) {
    SCOPED_TRACE("cluster " + std::to_string(s.cluster.x) + "x" + std::to_string(s.cluster.y) + "x" +
                 std::to_string(s.cluster.z));
    DeviceBuffer<int> out(s.grid.x * s.grid.y * s.grid.z * kRecord);
    ASSERT_EQ(cudaMemset(out.get(), 0, s.grid.x * s.grid.y * s.grid.z * kRecord * sizeof(int)), cudaSuccess);
    ASSERT_EQ(kv_launch_cluster(cluster_kernel, s.grid, dim3(96), s.cluster, 8 * sizeof(int), nullptr, out.get()),
              cudaSuccess);
    EXPECT_EQ(out.download(), expected_records(s.grid, s.cluster));
  }
}

TEST_P(Sm90KernelTest, ClusterDimsOfTheKernelShapeItsLaunches) {
  DeviceBuffer<int> out(4 * kRecord);
  ASSERT_EQ(cudaMemset(out.get(), 0, 4 * kRecord * sizeof(int)), cudaSuccess);
  for (int launch = 0; launch < 2; ++launch) {  // the first launch learns the shape, the second knows it
    ASSERT_EQ(kv_launch(pair_kernel, dim3(4), dim3(64), 8 * sizeof(int), nullptr, out.get()), cudaSuccess);
    EXPECT_EQ(out.download(), expected_records(dim3(4), dim3(2, 1, 1))) << "launch " << launch;
  }
  EXPECT_EQ(kv_launch_cluster(pair_kernel, dim3(4), dim3(64), dim3(4, 1, 1), 8 * sizeof(int), nullptr, out.get()),
            cudaErrorInvalidClusterSize);
  EXPECT_EQ(kv_launch_cluster(pair_kernel, dim3(4), dim3(64), dim3(2, 1, 1), 8 * sizeof(int), nullptr, out.get()),
            cudaSuccess);
}

#if defined(KORVANE_CPU_DEVICE)
const bool registered = sim::register_kernel("ptx_sm90_tests", "cluster_kernel", cluster_kernel);
#endif

// CUTLASS's cluster launcher (cudaLaunchKernelExC with the cluster-dimension
// attribute), as the Hopper search launches.
TEST_P(Sm90KernelTest, CutlassClusterLauncherRunsClusters) {
  DeviceBuffer<int> out(16 * kRecord);
  int* pointer = out.get();
  void* arguments[] = {&pointer};
  ASSERT_EQ(cutlass::ClusterLauncher::launch(dim3(1, 16, 1), dim3(1, 8, 1), dim3(64), 8 * sizeof(int), nullptr,
                                             reinterpret_cast<const void*>(&cluster_kernel), arguments),
            cutlass::Status::kSuccess);
  EXPECT_EQ(out.download(), expected_records(dim3(1, 16, 1), dim3(1, 8, 1)));
}

TEST_P(Sm90KernelTest, ClusterLaunchChecks) {
  DeviceBuffer<int> out(32 * kRecord);
  // The grid must be made of whole clusters.
  EXPECT_EQ(kv_launch_cluster(checked_kernel, dim3(3, 2), dim3(64), dim3(2, 1, 1), 32, nullptr, out.get()),
            cudaErrorInvalidClusterSize);
  // 16 blocks only once the kernel allows non-portable cluster sizes.
  ASSERT_EQ(cudaFuncSetAttribute(reinterpret_cast<const void*>(&checked_kernel),
                                 cudaFuncAttributeNonPortableClusterSizeAllowed, 0),
            cudaSuccess);
  EXPECT_EQ(kv_launch_cluster(checked_kernel, dim3(16), dim3(64), dim3(16, 1, 1), 64, nullptr, out.get()),
            cudaErrorInvalidClusterSize);
  ASSERT_EQ(cudaFuncSetAttribute(reinterpret_cast<const void*>(&checked_kernel),
                                 cudaFuncAttributeNonPortableClusterSizeAllowed, 1),
            cudaSuccess);
  ASSERT_EQ(kv_launch_cluster(checked_kernel, dim3(32), dim3(64), dim3(16, 1, 1), 64, nullptr, out.get()),
            cudaSuccess);
  EXPECT_EQ(out.download(), expected_records(dim3(32), dim3(16, 1, 1)));
}

// Every block of the cluster arrives on block 0's barrier from afar, each
// with 16 bytes it stores into block 0's shared memory and then completes as
// transactions there; block 0 reads them once the phase completes.
__global__ void remote_arrivals_kernel(int* out) {
  using Barrier = cutlass::arch::ClusterTransactionBarrier;
  extern __shared__ __align__(16) uint64_t words[];  // the barrier, then 16 bytes per block
  const uint32_t rank = cute::block_rank_in_cluster(), size = cute::cluster_shape().x;
  if (threadIdx.x == 0 && rank == 0) Barrier::init(words, size);
  cute::cluster_sync();
  if (threadIdx.x == 0) {
    Barrier::arrive_and_expect_tx(words, 16, 0, 1);
    int* slot = korvane::ptx::map_shared_rank(reinterpret_cast<int*>(words + 2 + 2 * rank), 0);
    for (int i = 0; i < 4; ++i) slot[i] = static_cast<int>(10 * rank + i);
    Barrier::complete_transaction(words, 0, 16, 1);
  }
  if (rank == 0) {
    Barrier::wait(words, 0);
    if (threadIdx.x < 4 * size) out[threadIdx.x] = reinterpret_cast<const int*>(words + 2)[threadIdx.x];
  }
  cute::cluster_sync();  // block 0's memory stays until every block has written it
}

TEST_P(Sm90KernelTest, RemoteArrivalsAndTransactionsCompleteAnotherBlocksPhase) {
  DeviceBuffer<int> out(16);
  ASSERT_EQ(kv_launch_cluster(remote_arrivals_kernel, dim3(4), dim3(32), dim3(4, 1, 1), 16 + 4 * 16, nullptr,
                              out.get()),
            cudaSuccess);
  std::vector<int> want;
  for (int r = 0; r < 4; ++r) {
    for (int i = 0; i < 4; ++i) want.push_back(10 * r + i);
  }
  EXPECT_EQ(out.download(), want);
}

// elect.sync picks the lowest lane still running; warps hand data over
// through a named barrier (bar.arrive by the producers, bar.sync by the
// consumers, 128 threads of 4 warps).
__global__ void elect_and_named_kernel(int* out) {
  __shared__ int data[64];
  const int warp = threadIdx.x / 32, lane = threadIdx.x % 32;
  if (warp == 2 && lane < 5) return;
  const auto leader = cute::elect_one_leader_sync();
  if (leader.is_leader) out[warp] = static_cast<int>(leader.leader_lane_id);
  if (warp == 2) return;  // the remaining 128 threads hand over
  const cutlass::arch::NamedBarrier handover(128, 2);
  if (warp < 2) {
    data[threadIdx.x] = 3 * static_cast<int>(threadIdx.x) + 1;
    handover.arrive();
  } else {
    handover.arrive_and_wait();
    out[8 + threadIdx.x - 96] = data[threadIdx.x - 96] + data[threadIdx.x - 64];
  }
}

TEST_P(Sm90KernelTest, ElectAndNamedBarrier) {
  DeviceBuffer<int> out(8 + 64);
  ASSERT_EQ(kv_launch(elect_and_named_kernel, dim3(2), dim3(160), 0, nullptr, out.get()), cudaSuccess);
  const std::vector<int> got = out.download();
  EXPECT_EQ(std::vector<int>(got.begin(), got.begin() + 5), (std::vector<int>{0, 0, 5, 0, 0}));
  for (int i = 0; i < 32; ++i) EXPECT_EQ(got[8 + i], (3 * i + 1) + (3 * (i + 32) + 1)) << i;
}

// A named barrier that counts 128 threads with only 96 left to come, and a
// block waiting on a barrier that another block of its cluster never arrives on.
__global__ void unfilled_named_kernel(int* out) {
  if (threadIdx.x >= 96) return;
  cutlass::arch::NamedBarrier(128, 1).sync();
  out[threadIdx.x] = 1;
}

__global__ void silent_peer_kernel(int* out) {
  extern __shared__ __align__(8) uint64_t word[];
  if (threadIdx.x == 0) cutlass::arch::ClusterBarrier::init(word, 1);
  cute::cluster_sync();
  if (cute::block_rank_in_cluster() == 0) cutlass::arch::ClusterBarrier::wait(word, 0);
  out[threadIdx.x] = 1;
}

TEST_P(Sm90KernelTest, ClusterDeadlocksFailTheLaunch) {
#if !defined(KORVANE_CPU_DEVICE)
  GTEST_SKIP() << "a GPU would hang";
#endif
  DeviceBuffer<int> out(128);
  EXPECT_EQ(kv_launch(unfilled_named_kernel, dim3(1), dim3(128), 0, nullptr, out.get()), cudaErrorLaunchFailure);
  EXPECT_NE(launch_message().find("unfilled_named_kernel deadlocked in block (0,0,0): 0 threads wait at "
                                  "__syncthreads, 0 in a warp collective whose other lanes never arrive, 96 at a "
                                  "named barrier that never fills, 32 exited"),
            std::string::npos)
      << launch_message();
  EXPECT_EQ(kv_launch_cluster(silent_peer_kernel, dim3(2), dim3(32), dim3(2, 1, 1), 8, nullptr, out.get()),
            cudaErrorLaunchFailure);
  EXPECT_NE(launch_message().find("silent_peer_kernel deadlocked in cluster (0,0,0); block (0,0,0): "),
            std::string::npos)
      << launch_message();
  EXPECT_NE(launch_message().find("32 wait on an mbarrier phase that never completes"), std::string::npos)
      << launch_message();
}

}  // namespace
}  // namespace korvane::ptx_test
