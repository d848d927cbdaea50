// The launch helper in whichever tree this is built: on a device the kernels
// run and the helper consumes the launch's error state; without one (the GPU
// tree on a machine without a driver) each launch returns the runtime's error.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "app/launch.h"

namespace {

__global__ void iota_kernel(uint32_t* out, uint32_t base, unsigned count) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < count) out[i] = base + i;
}

struct DoubleOperator {
  static constexpr int MaxThreadsPerBlock = 64;
  static constexpr int MinBlocksPerMultiprocessor = 1;
  struct Params {
    uint32_t* data;
  };
  struct SharedStorage {
    uint32_t values[64];
  };
  __device__ void operator()(const Params& params, char* smem) const {
    auto& storage = *reinterpret_cast<SharedStorage*>(smem);
    storage.values[threadIdx.x] = params.data[threadIdx.x];
    __syncthreads();
    params.data[threadIdx.x] = 2u * storage.values[63 - threadIdx.x];
  }
};

TEST(SimPortableLaunch, KernelAndOperator) {
  int count = 0;
  const bool device = cudaGetDeviceCount(&count) == cudaSuccess && count > 0;
  (void)cudaGetLastError();
  uint32_t* data = nullptr;
  if (device) {
    ASSERT_EQ(cudaMalloc(&data, 64 * sizeof(uint32_t)), cudaSuccess);
  }
  const cudaError_t plain = kv_launch(iota_kernel, dim3(2), dim3(32), 0, nullptr, data, 100u, 64u);
  const cudaError_t op = kv_launch_operator<DoubleOperator>(dim3(1), dim3(64), sizeof(DoubleOperator::SharedStorage),
                                                            nullptr, DoubleOperator::Params{data});
  if (!device) {
    // Without a driver the runtime's initialisation error stays: nothing to clear.
    EXPECT_NE(plain, cudaSuccess);
    EXPECT_NE(op, cudaSuccess);
    return;
  }
  ASSERT_EQ(plain, cudaSuccess);
  ASSERT_EQ(op, cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the helper reads the launch's error";
  std::vector<uint32_t> host(64);
  ASSERT_EQ(cudaMemcpy(host.data(), data, 64 * sizeof(uint32_t), cudaMemcpyDeviceToHost), cudaSuccess);
  for (unsigned i = 0; i < 64; ++i) EXPECT_EQ(host[i], 2u * (100u + 63u - i)) << i;
  EXPECT_EQ(cudaFree(data), cudaSuccess);
}

}  // namespace
