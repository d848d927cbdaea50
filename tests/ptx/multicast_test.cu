// TMA multicast in clusters of 8 blocks (the Hopper search's shape): each
// block loads one 16-row slice of its cluster's 128-row tile for every block
// of a mask, with the cluster barrier around the exchange. Every block of the
// mask gets the whole tile exactly once, the others nothing.

#include <cutlass/arch/barrier.h>

#include <cstdint>
#include <cute/arch/cluster_sm90.hpp>
#include <cute/swizzle.hpp>
#include <string>
#include <vector>

#include "app/cuda_driver_api.h"
#include "app/launch.h"
#include "ptx/sm90_fixture.h"
#include "ptx/tma.cuh"

namespace korvane::ptx_test {
namespace {

using Barrier = cutlass::arch::ClusterTransactionBarrier;

constexpr int kCluster = 8, kClusters = 2;
constexpr int kSliceRows = 16, kTileRows = kSliceRows * kCluster, kWidth = 128;
constexpr int kTileBytes = kTileRows * kWidth;
constexpr uint8_t kUntouched = 0xee;

// out: per block its tile in (row, byte) order, then whether the barrier's
// transaction count was back at exactly zero afterwards.
__global__ void multicast_kernel(const __grid_constant__ CUtensorMap map, uint16_t mask, uint8_t* out,
                                 int* exact) {
  extern __shared__ __align__(1024) uint8_t smem[];
  uint64_t* barrier = reinterpret_cast<uint64_t*>(smem + kTileBytes);
  const uint32_t rank = cute::block_rank_in_cluster();
  const bool receiver = ((mask >> rank) & 1u) != 0;
  for (int i = threadIdx.x; i < kTileBytes; i += blockDim.x) smem[i] = kUntouched;
  if (threadIdx.x == 0) {
    Barrier::init(barrier, 1);
    cutlass::arch::fence_barrier_init();
  }
  cute::cluster_sync();  // every barrier of the cluster is ready before any copy lands
  if (threadIdx.x == 0) {
    if (receiver) {
      Barrier::arrive_and_expect_tx(barrier, kTileBytes);
    } else {
      Barrier::arrive(barrier);
    }
    const int row = static_cast<int>(cute::cluster_id_in_grid().y) * kTileRows + static_cast<int>(rank) * kSliceRows;
    korvane::ptx::tma_load_multicast(&map, barrier, mask, smem + rank * kSliceRows * kWidth, 0, 0, row);
  }
  Barrier::wait(barrier, 0);
  cute::cluster_sync();  // no block leaves while copies into it may be in flight
  const int block = static_cast<int>(blockIdx.y);
  for (int i = threadIdx.x; i < kTileBytes; i += blockDim.x) {
    out[block * kTileBytes + i] = smem[cute::Swizzle<3, 4, 3>{}(i)];
  }
  if (threadIdx.x == 0) {
    // A slice delivered twice would leave the count below zero: the next
    // phase, with its one arrival, would not complete.
    Barrier::arrive(barrier);
    exact[block] = Barrier::test_wait(barrier, 1, 1);
  }
}

TEST_P(Sm90KernelTest, MulticastFillsEveryBlockOfTheMaskOnce) {
  std::vector<uint8_t> a(kClusters * kTileRows * kWidth);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i % 251);
  DeviceBuffer<uint8_t> d_a(a), out(kClusters * kCluster * kTileBytes);
  DeviceBuffer<int> exact(kClusters * kCluster);
  alignas(64) CUtensorMap map{};
  const cuuint64_t dims[2] = {kWidth, kClusters * kTileRows};
  const cuuint64_t strides[1] = {kWidth};
  const cuuint32_t box[2] = {kWidth, kSliceRows};
  const cuuint32_t element_strides[2] = {1, 1};
  ASSERT_EQ(cuda_driver_api().cuTensorMapEncodeTiled(&map, CU_TENSOR_MAP_DATA_TYPE_UINT8, 2, d_a.get(), dims, strides,
                                                     box, element_strides, CU_TENSOR_MAP_INTERLEAVE_NONE,
                                                     CU_TENSOR_MAP_SWIZZLE_128B, CU_TENSOR_MAP_L2_PROMOTION_L2_128B,
                                                     CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE),
            CUDA_SUCCESS);
  for (const uint16_t mask : {uint16_t{0xff}, uint16_t{0xa5}}) {
    SCOPED_TRACE("mask " + std::to_string(mask));
    ASSERT_EQ(kv_launch_cluster(multicast_kernel, dim3(1, kClusters * kCluster), dim3(128), dim3(1, kCluster, 1),
                                kTileBytes + 8, nullptr, map, mask, out.get(), exact.get()),
              cudaSuccess);
    const std::vector<uint8_t> got = out.download();
    const std::vector<int> once = exact.download();
    for (int block = 0; block < kClusters * kCluster; ++block) {
      const bool receiver = ((mask >> (block % kCluster)) & 1u) != 0;
      const uint8_t* tile = &a[(block / kCluster) * kTileBytes];
      const std::vector<uint8_t> want = receiver ? std::vector<uint8_t>(tile, tile + kTileBytes)
                                                 : std::vector<uint8_t>(kTileBytes, kUntouched);
      EXPECT_EQ(std::vector<uint8_t>(got.begin() + block * kTileBytes, got.begin() + (block + 1) * kTileBytes), want)
          << "block " << block;
      EXPECT_EQ(once[block], 1) << "block " << block;
    }
  }
}

}  // namespace
}  // namespace korvane::ptx_test
