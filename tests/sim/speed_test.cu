// Speed of the CPU device: a simple SIMT kernel over 2^20 GPU threads, once
// without barriers and once with a block barrier and warp shuffles, on two
// host threads. The figures are recorded as test properties.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "app/launch.h"
#include "sim/sim_fixture.h"

namespace {

using korvane::sim_test::DeviceBuffer;

constexpr unsigned kThreads = 1u << 20;
constexpr unsigned kBlock = 256;

__device__ __forceinline__ uint32_t mix(uint32_t x) {
  for (int r = 0; r < 16; ++r) x = (x ^ (x >> 15)) * 0x2c1b3c6du + static_cast<uint32_t>(r);
  return x;
}

__global__ void mix_kernel(uint32_t* out) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  out[i] = mix(i);
}

__global__ void mix_reduce_kernel(uint32_t* out) {
  __shared__ uint32_t warp_sums[kBlock / 32];
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  uint32_t v = mix(i);
  for (int d = 16; d > 0; d /= 2) v += __shfl_down_sync(0xffffffffu, v, d);
  if (threadIdx.x % 32 == 0) warp_sums[threadIdx.x / 32] = v;
  __syncthreads();
  if (threadIdx.x == 0) {
    uint32_t s = 0;
    for (unsigned w = 0; w < kBlock / 32; ++w) s += warp_sums[w];
    out[blockIdx.x] = s;
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(SimSpeed, MillionThreadKernelOnTwoHostThreads) {
  korvane::sim::ScopedState saved;
  korvane::sim::set_host_threads(2);
  DeviceBuffer<uint32_t> out(kThreads);

  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(kv_launch(mix_kernel, dim3(kThreads / kBlock), dim3(kBlock), 0, nullptr, out.get()), cudaSuccess);
  const double plain = seconds_since(start);
  const auto got = out.download();
  for (unsigned i = 0; i < kThreads; i += 4099) ASSERT_EQ(got[i], mix(i)) << i;

  start = std::chrono::steady_clock::now();
  ASSERT_EQ(kv_launch(mix_reduce_kernel, dim3(kThreads / kBlock), dim3(kBlock), 0, nullptr, out.get()), cudaSuccess);
  const double collective = seconds_since(start);
  const auto sums = out.download();
  for (unsigned b = 0; b < kThreads / kBlock; b += 97) {
    uint32_t s = 0;
    for (unsigned t = 0; t < kBlock; ++t) s += mix(b * kBlock + t);
    ASSERT_EQ(sums[b], s) << b;
  }

  std::printf("[ speed    ] 2^20 threads on 2 host threads: %.3f s plain, %.3f s with shuffles and a barrier\n",
              plain, collective);
  ::testing::Test::RecordProperty("plain_seconds", std::to_string(plain));
  ::testing::Test::RecordProperty("collective_seconds", std::to_string(collective));
  // "Seconds, not minutes": generous bounds that still catch a per-thread
  // regression (a system call or an allocation per fiber switch).
  EXPECT_LT(plain, 10.0);
  EXPECT_LT(collective, 20.0);
}

}  // namespace
