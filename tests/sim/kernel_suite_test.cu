// SIMT semantics of the CPU device: barriers, shared memory, warp collectives,
// atomics and block order, each checked against a host computation.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <thread>
#include <vector>

#include "app/launch.h"
#include "sim/sim_fixture.h"

namespace {

constexpr unsigned kBlock = 256;

// Tree reduction through static shared memory; also reports the barrier
// reductions of a predicate (odd inputs).
__global__ void block_sum_kernel(const uint32_t* in, uint32_t* sums, int* counts, int* ands, int* ors) {
  __shared__ uint32_t partial[kBlock];
  const unsigned t = threadIdx.x;
  const uint32_t v = in[blockIdx.x * blockDim.x + t];
  partial[t] = v;
  const int odd = static_cast<int>(v & 1u);
  const int count = __syncthreads_count(odd);
  const int all = __syncthreads_and(odd);
  const int any = __syncthreads_or(odd);
  for (unsigned stride = blockDim.x / 2; stride > 0; stride /= 2) {
    if (t < stride) partial[t] += partial[t + stride];
    __syncthreads();
  }
  if (t == 0) {
    sums[blockIdx.x] = partial[0];
    counts[blockIdx.x] = count;
    ands[blockIdx.x] = all;
    ors[blockIdx.x] = any;
  }
}

// Warp collectives: a down-shuffle sum (lane 0), a butterfly sum (all lanes),
// an inclusive up-shuffle scan, a broadcast within 16-lane segments, and votes.
struct WarpOut {
  uint32_t down_sum, xor_sum, scan, broadcast, ballot, reduce_add;
  int any, all, reduce_max;
};

__global__ void warp_kernel(const uint32_t* in, WarpOut* out) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  const unsigned lane = threadIdx.x % 32;
  const uint32_t v = in[i];
  uint32_t down = v;
  for (int d = 16; d > 0; d /= 2) down += __shfl_down_sync(0xffffffffu, down, d);
  uint32_t butterfly = v;
  for (int m = 1; m < 32; m *= 2) butterfly += __shfl_xor_sync(0xffffffffu, butterfly, m);
  uint32_t scan = v;
  for (unsigned d = 1; d < 32; d *= 2) {
    const uint32_t up = __shfl_up_sync(0xffffffffu, scan, d);
    if (lane >= d) scan += up;
  }
  out[i].down_sum = lane == 0 ? down : 0;
  out[i].xor_sum = butterfly;
  out[i].scan = scan;
  out[i].broadcast = __shfl_sync(0xffffffffu, v, 3, 16);
  out[i].ballot = __ballot_sync(0xffffffffu, v % 3 == 0);
  out[i].any = __any_sync(0xffffffffu, v == 7);
  out[i].all = __all_sync(0xffffffffu, v < 1000);
  out[i].reduce_add = __reduce_add_sync(0xffffffffu, v);
  out[i].reduce_max = __reduce_max_sync(0xffffffffu, static_cast<int>(v) - 100);
}

std::vector<uint32_t> pattern(std::size_t n) {
  std::vector<uint32_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint32_t>((i * 7919) % 251);
  return v;
}

using korvane::sim_test::DeviceBuffer;
using korvane::sim_test::SimKernelTest;

TEST_P(SimKernelTest, BlockReductionThroughSharedMemory) {
  const unsigned blocks = 37;
  const auto input = pattern(blocks * kBlock);
  DeviceBuffer<uint32_t> in(input), sums(blocks);
  DeviceBuffer<int> counts(blocks), ands(blocks), ors(blocks);
  ASSERT_EQ(kv_launch(block_sum_kernel, dim3(blocks), dim3(kBlock), 0, nullptr, in.get(), sums.get(), counts.get(),
                      ands.get(), ors.get()),
            cudaSuccess);
  const auto got = sums.download();
  const auto got_counts = counts.download();
  const auto got_ands = ands.download();
  const auto got_ors = ors.download();
  for (unsigned b = 0; b < blocks; ++b) {
    const auto first = input.begin() + b * kBlock;
    EXPECT_EQ(got[b], std::accumulate(first, first + kBlock, 0u)) << "block " << b;
    const int odd = static_cast<int>(std::count_if(first, first + kBlock, [](uint32_t v) { return v & 1u; }));
    EXPECT_EQ(got_counts[b], odd);
    EXPECT_EQ(got_ands[b], odd == static_cast<int>(kBlock) ? 1 : 0);
    EXPECT_EQ(got_ors[b], odd > 0 ? 1 : 0);
  }
}

TEST_P(SimKernelTest, WarpShuffleReductionAndVotes) {
  const unsigned blocks = 5, threads = 96;
  auto input = pattern(blocks * threads);
  input[40] = 7;
  DeviceBuffer<uint32_t> in(input);
  DeviceBuffer<WarpOut> out(input.size());
  ASSERT_EQ(kv_launch(warp_kernel, dim3(blocks), dim3(threads), 0, nullptr, in.get(), out.get()), cudaSuccess);
  const auto got = out.download();
  for (std::size_t w = 0; w < input.size() / 32; ++w) {
    const auto first = input.begin() + w * 32;
    const uint32_t total = std::accumulate(first, first + 32, 0u);
    uint32_t ballot = 0, running = 0;
    const int max_minus_100 = static_cast<int>(*std::max_element(first, first + 32)) - 100;
    bool any = false, all = true;
    for (unsigned l = 0; l < 32; ++l) {
      ballot |= static_cast<uint32_t>(first[l] % 3 == 0) << l;
      any = any || first[l] == 7;
      all = all && first[l] < 1000;
    }
    for (unsigned l = 0; l < 32; ++l) {
      const WarpOut& o = got[w * 32 + l];
      running += first[l];
      EXPECT_EQ(o.down_sum, l == 0 ? total : 0u) << "warp " << w << " lane " << l;
      EXPECT_EQ(o.xor_sum, total);
      EXPECT_EQ(o.scan, running);
      EXPECT_EQ(o.broadcast, first[(l & ~15u) + 3]);
      EXPECT_EQ(o.ballot, ballot);
      EXPECT_EQ(o.any, any ? 1 : 0);
      EXPECT_EQ(o.all, all ? 1 : 0);
      EXPECT_EQ(o.reduce_add, total);
      EXPECT_EQ(o.reduce_max, max_minus_100);
    }
  }
}

// A partial last warp: lanes that do not exist never hold a collective up.
__global__ void partial_warp_kernel(uint32_t* out) {
  const uint32_t v = threadIdx.x + 1;
  uint32_t s = v;
  for (int m = 1; m < 32; m *= 2) s += __shfl_xor_sync(__activemask(), s, m);
  const unsigned live = __activemask();
  out[threadIdx.x] = __ballot_sync(live, 1) == live ? s : 0xdeadu;
}

TEST_P(SimKernelTest, PartialWarpCollectives) {
  DeviceBuffer<uint32_t> out(42);
  ASSERT_EQ(kv_launch(partial_warp_kernel, dim3(1), dim3(42), 0, nullptr, out.get()), cudaSuccess);
  const auto got = out.download();
  // Lanes 32..41 form a 10-lane warp (live mask 0x3ff); the butterfly reads
  // its own value for the missing lanes, so only the ballot is exact there.
  EXPECT_EQ(got[0], 528u);  // 1 + ... + 32
  for (unsigned l = 0; l < 42; ++l) EXPECT_NE(got[l], 0xdeadu) << l;
}

struct AtomicCells {
  unsigned long long sum;
  unsigned count;
  int max;
  int min;
  unsigned wrapped;
  unsigned bits;
  unsigned exchanged;
  float fsum;
};

__global__ void atomics_kernel(AtomicCells* c, unsigned* histogram) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  atomicAdd(&c->sum, static_cast<unsigned long long>(i));
  atomicAdd(&c->count, 1u);
  atomicMax(&c->max, static_cast<int>(i % 1000) - 500);
  atomicMin(&c->min, static_cast<int>(i % 777) - 300);
  atomicInc(&c->wrapped, 99u);
  atomicOr(&c->bits, 1u << (i % 32));
  atomicAdd(&histogram[i % 17], 1u);
  atomicAdd(&c->fsum, 0.5f);
  // Every thread swaps itself in exactly once; the CAS loop is a lock-free add.
  unsigned old = c->exchanged, seen;
  do {
    seen = old;
    old = atomicCAS(&c->exchanged, seen, seen + 2u);
  } while (old != seen);
}

TEST_P(SimKernelTest, AtomicsFromManyBlocks) {
  const unsigned blocks = 300, threads = 128, n = blocks * threads;
  DeviceBuffer<AtomicCells> cells(1);
  DeviceBuffer<unsigned> histogram(17);
  AtomicCells init{};
  init.max = -1000;
  init.min = 1000;
  ASSERT_EQ(cudaMemcpy(cells.get(), &init, sizeof init, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemset(histogram.get(), 0, 17 * sizeof(unsigned)), cudaSuccess);
  ASSERT_EQ(kv_launch(atomics_kernel, dim3(blocks), dim3(threads), 0, nullptr, cells.get(), histogram.get()),
            cudaSuccess);
  const AtomicCells c = cells.download()[0];
  EXPECT_EQ(c.sum, static_cast<unsigned long long>(n) * (n - 1) / 2);
  EXPECT_EQ(c.count, n);
  EXPECT_EQ(c.max, 499);
  EXPECT_EQ(c.min, -300);
  EXPECT_EQ(c.wrapped, n % 100);
  EXPECT_EQ(c.bits, 0xffffffffu);
  EXPECT_EQ(c.exchanged, 2u * n);
  EXPECT_EQ(c.fsum, 0.5f * n);
  const auto h = histogram.download();
  for (unsigned k = 0; k < 17; ++k) EXPECT_EQ(h[k], n / 17 + (k < n % 17 ? 1u : 0u)) << k;
}

// Each block reverses its slice through dynamic shared memory.
__global__ void reverse_through_dynamic_kernel(const uint32_t* in, uint32_t* out) {
  extern __shared__ __align__(16) uint32_t slice[];
  const unsigned n = blockDim.x;
  const unsigned base = blockIdx.x * n;
  slice[threadIdx.x] = in[base + threadIdx.x];
  __syncthreads();
  out[base + threadIdx.x] = slice[n - 1 - threadIdx.x];
}

TEST_P(SimKernelTest, DynamicSharedMemory) {
  const unsigned blocks = 9, threads = 1024;
  const auto input = pattern(blocks * threads);
  DeviceBuffer<uint32_t> in(input), out(input.size());
  ASSERT_EQ(kv_launch(reverse_through_dynamic_kernel, dim3(blocks), dim3(threads), threads * sizeof(uint32_t), nullptr,
                      in.get(), out.get()),
            cudaSuccess);
  const auto got = out.download();
  for (unsigned b = 0; b < blocks; ++b) {
    for (unsigned t = 0; t < threads; ++t) ASSERT_EQ(got[b * threads + t], input[b * threads + threads - 1 - t]);
  }
}

__global__ void big_dynamic_kernel(uint32_t* out) {
  extern __shared__ uint8_t big[];
  const unsigned bytes = 80 * 1024;
  for (unsigned i = threadIdx.x; i < bytes; i += blockDim.x) big[i] = static_cast<uint8_t>(i * 13);
  __syncthreads();
  uint32_t sum = 0;
  if (threadIdx.x == 0) {
    for (unsigned i = 0; i < bytes; ++i) sum += big[i];
    *out = sum;
  }
}

TEST_P(SimKernelTest, DynamicSharedMemoryAbove48KiBNeedsTheAttribute) {
  DeviceBuffer<uint32_t> out(1);
  const std::size_t bytes = 80 * 1024;
  // Kernel attributes live as long as the process (as on a GPU): start from the default.
  ASSERT_EQ(cudaFuncSetAttribute(big_dynamic_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 48 * 1024),
            cudaSuccess);
  EXPECT_EQ(kv_launch(big_dynamic_kernel, dim3(2), dim3(128), bytes, nullptr, out.get()), cudaErrorInvalidValue);
  ASSERT_EQ(cudaFuncSetAttribute(big_dynamic_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, static_cast<int>(bytes)),
            cudaSuccess);
  ASSERT_EQ(kv_launch(big_dynamic_kernel, dim3(2), dim3(128), bytes, nullptr, out.get()), cudaSuccess);
  uint32_t expected = 0;
  for (unsigned i = 0; i < bytes; ++i) expected += static_cast<uint8_t>(i * 13);
  EXPECT_EQ(out.download()[0], expected);
  // Beyond the device's opt-in limit (99 KiB on 8.6) the attribute is refused.
  EXPECT_EQ(cudaFuncSetAttribute(big_dynamic_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 101377),
            cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

// Racy by design: the last block assumes every other block has finished and
// sums their partials without any synchronisation between blocks. It holds
// only when blocks run in grid order.
__global__ void last_block_sums_kernel(const uint32_t* in, uint32_t* partials, uint32_t* total) {
  __shared__ uint32_t acc;
  if (threadIdx.x == 0) acc = 0;
  __syncthreads();
  atomicAdd(&acc, in[blockIdx.x * blockDim.x + threadIdx.x]);
  __syncthreads();
  if (threadIdx.x == 0) {
    partials[blockIdx.x] = acc;
    if (blockIdx.x == gridDim.x - 1) {
      uint32_t sum = 0;
      for (unsigned b = 0; b < gridDim.x; ++b) sum += partials[b];
      *total = sum;
    }
  }
}

TEST_P(SimKernelTest, ReverseOrderExposesGridOrderRace) {
  korvane::sim::set_host_threads(1);  // a deterministic order in both directions
  const unsigned blocks = 16, threads = 64;
  const auto input = pattern(blocks * threads);
  DeviceBuffer<uint32_t> in(input), partials(blocks), total(1);
  ASSERT_EQ(cudaMemset(partials.get(), 0, blocks * sizeof(uint32_t)), cudaSuccess);
  ASSERT_EQ(kv_launch(last_block_sums_kernel, dim3(blocks), dim3(threads), 0, nullptr, in.get(), partials.get(),
                      total.get()),
            cudaSuccess);
  const uint32_t expected = std::accumulate(input.begin(), input.end(), 0u);
  if (GetParam()) {
    EXPECT_NE(total.download()[0], expected) << "reversed blocks must break the grid-order assumption";
  } else {
    EXPECT_EQ(total.download()[0], expected);
  }
}

// Device threads launch at the same time (one mining thread per GPU): their
// grids share the pool of host threads and each keeps its own device.
TEST_P(SimKernelTest, ConcurrentLaunchesFromSeveralHostThreads) {
  korvane::sim::set_devices({korvane::sim::device_spec(8, 6), korvane::sim::device_spec(8, 9)});
  const unsigned blocks = 64;
  const auto input = pattern(blocks * kBlock);
  bool ok[2] = {false, false};
  std::vector<std::thread> threads;
  for (int d = 0; d < 2; ++d) {
    threads.emplace_back([&, d] {
      if (cudaSetDevice(d) != cudaSuccess) return;
      DeviceBuffer<uint32_t> in(input), sums(blocks);
      DeviceBuffer<int> counts(blocks), ands(blocks), ors(blocks);
      bool all_right = true;
      for (int round = 0; round < 20 && all_right; ++round) {
        all_right = kv_launch(block_sum_kernel, dim3(blocks), dim3(kBlock), 0, nullptr, in.get(), sums.get(),
                              counts.get(), ands.get(), ors.get()) == cudaSuccess;
        const auto got = sums.download();
        for (unsigned b = 0; b < blocks && all_right; ++b) {
          const auto first = input.begin() + b * kBlock;
          all_right = got[b] == std::accumulate(first, first + kBlock, 0u);
        }
      }
      int device = -1;
      ok[d] = all_right && cudaGetDevice(&device) == cudaSuccess && device == d;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(ok[0]);
  EXPECT_TRUE(ok[1]);
}

// One instantiation covers every SimKernelTest of this executable.
INSTANTIATE_TEST_SUITE_P(BlockOrder, SimKernelTest, ::testing::Bool(), korvane::sim_test::order_name);

}  // namespace
