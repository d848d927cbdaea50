// Launch-level behaviour of the CPU device: kernels that refuse to run,
// deadlocks, constant memory, CUTLASS-style operators, module architectures,
// and work ordered on streams and events.
#include <cuda.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <cutlass/device_kernel.h>  // must compile against the CPU device's headers

#include "app/launch.h"
#include "korvane_sim/issue_trace.h"
#include "sim/sim_fixture.h"

namespace {

using korvane::sim_test::DeviceBuffer;
using korvane::sim_test::SimKernelTest;

__global__ void tensor_core_kernel(int* out) {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 1000
  *out = 1;
#else
  KV_GPU_ONLY("tensor memory (tcgen05)");
#endif
}

TEST_P(SimKernelTest, GpuOnlyKernelRefusesWithClearError) {
  DeviceBuffer<int> out(1);
  ASSERT_EQ(cudaMemset(out.get(), 0, sizeof(int)), cudaSuccess);
  EXPECT_EQ(kv_launch(tensor_core_kernel, dim3(4), dim3(64), 0, nullptr, out.get()), cudaErrorNotSupported);
  EXPECT_EQ(korvane::sim::last_launch_message(),
            "kernel tensor_core_kernel needs tensor memory (tcgen05) and cannot run on the CPU device");
  EXPECT_EQ(out.download()[0], 0);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "kv_launch already read the error";
}

__global__ void cluster_rank_kernel(unsigned* out) { out[blockIdx.x] = blockIdx.x; }

// Clusters need compute capability 9.0.
TEST_P(SimKernelTest, ClustersNeedComputeCapability9) {
  DeviceBuffer<unsigned> out(4);
  EXPECT_EQ(kv_launch_cluster(cluster_rank_kernel, dim3(4), dim3(32), dim3(2, 1, 1), 0, nullptr, out.get()),
            cudaErrorNotSupported);
  EXPECT_EQ(kv_launch_cluster(cluster_rank_kernel, dim3(4), dim3(32), dim3(1, 1, 1), 0, nullptr, out.get()),
            cudaSuccess);
}

// Lanes 16..31 wait at a block barrier that lanes 0..15 never reach, while
// 0..15 wait in a warp collective for lanes 16..31.
__global__ void deadlock_kernel(int* out) {
  if (threadIdx.x < 16) {
    out[threadIdx.x] = __shfl_sync(0xffffffffu, 1, 20);
  } else {
    __syncthreads();
  }
}

TEST_P(SimKernelTest, DeadlockEndsTheLaunch) {
  DeviceBuffer<int> out(32);
  EXPECT_EQ(kv_launch(deadlock_kernel, dim3(3), dim3(32), 0, nullptr, out.get()), cudaErrorLaunchFailure);
  EXPECT_NE(korvane::sim::last_launch_message().find("deadlocked"), std::string::npos)
      << korvane::sim::last_launch_message();
  // The CPU device stays usable.
  EXPECT_EQ(cudaMemset(out.get(), 0, 32 * sizeof(int)), cudaSuccess);
}

// The threads of a failed block are unwound: every local they hold is
// destroyed, wherever the thread stopped (a barrier, a collective, the failing
// instruction), so nothing they own leaks.
struct CountOnExit {
  int* count;
  __device__ ~CountOnExit() { atomicAdd(count, 1); }
};

__global__ void stopped_threads_kernel(int* count, int* out) {
  const CountOnExit guard{count};
  if (threadIdx.x == 40) KV_GPU_ONLY("a test instruction");
  if (threadIdx.x < 16) {
    out[threadIdx.x] = __shfl_sync(0xffffffffu, 1, 20);
  } else {
    __syncthreads();
  }
}

TEST_P(SimKernelTest, FailedBlockUnwindsItsThreads) {
  DeviceBuffer<int> count(1);
  DeviceBuffer<int> out(64);
  // 32 threads deadlock; of 64, thread 40 refuses while the threads before
  // it in the thread order wait and those after it have not begun: 0..40
  // hold a guard, or 40..63 with the threads reversed.
  korvane::sim::set_thread_order(reversed() ? korvane::sim::ThreadOrder::Reverse : korvane::sim::ThreadOrder::Forward);
  const int started_of_64 = reversed() ? 24 : 41;
  for (const auto& [threads, started] : {std::pair{32u, 32}, std::pair{64u, started_of_64}}) {
    SCOPED_TRACE(threads);
    ASSERT_EQ(cudaMemset(count.get(), 0, sizeof(int)), cudaSuccess);
    EXPECT_NE(kv_launch(stopped_threads_kernel, dim3(1), dim3(threads), 0, nullptr, count.get(), out.get()),
              cudaSuccess);
    int destroyed = 0;
    ASSERT_EQ(cudaMemcpy(&destroyed, count.get(), sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(destroyed, started);
  }
}

__constant__ uint32_t c_table[8];

__global__ void constant_kernel(uint32_t* out) { out[threadIdx.x] = c_table[threadIdx.x % 8] * 3u; }

TEST_P(SimKernelTest, ConstantMemoryFromSymbolCopies) {
  const std::vector<uint32_t> table = {1, 2, 3, 4, 5, 6, 7, 8};
  DeviceBuffer<uint32_t> device_table(table), out(16);
  ASSERT_EQ(cudaMemcpyToSymbol(c_table, table.data(), 4 * sizeof(uint32_t)), cudaSuccess);
  // The upper half comes from device memory, asynchronously, at an offset.
  ASSERT_EQ(cudaMemcpyToSymbolAsync(c_table, device_table.get() + 4, 4 * sizeof(uint32_t), 4 * sizeof(uint32_t),
                                    cudaMemcpyDeviceToDevice, nullptr),
            cudaSuccess);
  ASSERT_EQ(kv_launch(constant_kernel, dim3(1), dim3(16), 0, nullptr, out.get()), cudaSuccess);
  const auto got = out.download();
  for (unsigned i = 0; i < 16; ++i) EXPECT_EQ(got[i], table[i % 8] * 3u);
  EXPECT_EQ(cudaMemcpyToSymbol(c_table, table.data(), 4, 0, cudaMemcpyDeviceToHost), cudaErrorInvalidMemcpyDirection);
}

// A CUTLASS-style operator: Params, SharedStorage, a thread count, and
// operator()(params, shared memory), as cutlass::device_kernel calls it.
struct PrefixOperator {
  static constexpr int MaxThreadsPerBlock = 128;
  static constexpr int MinBlocksPerMultiprocessor = 1;
  struct Params {
    const uint32_t* in;
    uint32_t* out;
  };
  struct SharedStorage {
    uint32_t values[128];
  };
  void operator()(const Params& params, char* smem) const {
    auto& storage = *reinterpret_cast<SharedStorage*>(smem);
    const unsigned base = blockIdx.x * blockDim.x;
    storage.values[threadIdx.x] = params.in[base + threadIdx.x];
    __syncthreads();
    uint32_t sum = 0;
    for (unsigned i = 0; i <= threadIdx.x; ++i) sum += storage.values[i];
    params.out[base + threadIdx.x] = sum;
  }
};

TEST_P(SimKernelTest, CutlassStyleOperatorKernel) {
  std::vector<uint32_t> input(4 * 128);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint32_t>(i % 251);
  DeviceBuffer<uint32_t> in(input), out(input.size());
  const PrefixOperator::Params params{in.get(), out.get()};
  ASSERT_EQ(kv_launch_operator<PrefixOperator>(dim3(4), dim3(128), sizeof(PrefixOperator::SharedStorage), nullptr,
                                               params),
            cudaSuccess);
  const auto got = out.download();
  for (unsigned b = 0; b < 4; ++b) {
    uint32_t sum = 0;
    for (unsigned t = 0; t < 128; ++t) {
      sum += input[b * 128 + t];
      ASSERT_EQ(got[b * 128 + t], sum) << b << "," << t;
    }
  }
}

__global__ void fill_kernel(uint32_t* out, uint32_t value) { out[blockIdx.x * blockDim.x + threadIdx.x] = value; }

TEST_P(SimKernelTest, ModuleArchitecturesDecideWhereKernelsRun) {
  // This file's module is built for the architectures in tests/sim/CMakeLists.txt
  // (7.0 to 12.0); a 6.1 device has no image for it.
  korvane::sim::set_devices({korvane::sim::device_spec(6, 1), korvane::sim::device_spec(9, 0)});
  DeviceBuffer<uint32_t> out(32);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  EXPECT_EQ(kv_launch(fill_kernel, dim3(1), dim3(32), 0, nullptr, out.get(), 5u), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  EXPECT_EQ(kv_launch(fill_kernel, dim3(1), dim3(32), 0, nullptr, out.get(), 5u), cudaErrorNoKernelImageForDevice);
  // Its attributes are refused the same way, as a GPU runtime refuses them.
  EXPECT_EQ(kv_kernel_image(fill_kernel), cudaErrorNoKernelImageForDevice);
  EXPECT_EQ(cudaGetLastError(), cudaErrorNoKernelImageForDevice);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  EXPECT_EQ(kv_kernel_image(fill_kernel), cudaSuccess);
}

TEST_P(SimKernelTest, LaunchShapeChecks) {
  DeviceBuffer<uint32_t> out(2048);
  EXPECT_EQ(kv_launch(fill_kernel, dim3(1), dim3(1025), 0, nullptr, out.get(), 1u), cudaErrorInvalidConfiguration);
  EXPECT_EQ(kv_launch(fill_kernel, dim3(0), dim3(32), 0, nullptr, out.get(), 1u), cudaErrorInvalidConfiguration);
  EXPECT_EQ(kv_launch(fill_kernel, dim3(1, 65536), dim3(32), 0, nullptr, out.get(), 1u), cudaErrorInvalidConfiguration);
  EXPECT_EQ(kv_launch(fill_kernel, dim3(1), dim3(32, 32, 2), 0, nullptr, out.get(), 1u), cudaErrorInvalidConfiguration);
  // An earlier unread error comes back from the next launch, as with
  // cudaGetLastError after <<<>>>.
  void* unused = nullptr;
  EXPECT_EQ(cudaMalloc(&unused, static_cast<std::size_t>(1) << 62), cudaErrorMemoryAllocation);
  EXPECT_EQ(kv_launch(fill_kernel, dim3(1), dim3(32), 0, nullptr, out.get(), 1u), cudaErrorMemoryAllocation);
  EXPECT_EQ(kv_launch(fill_kernel, dim3(1), dim3(32), 0, nullptr, out.get(), 1u), cudaSuccess);
}

// Work on two streams, ordered by events: stage 1 on `a`, stage 2 on `b`
// after an event of `a`; pinned host memory set and read asynchronously. The
// issue trace records each operation with its stream and event, in order.
__global__ void add_kernel(uint32_t* data, uint32_t value) { data[threadIdx.x] += value; }

TEST_P(SimKernelTest, StreamsAndEventsOrderWork) {
  int least = 0, greatest = 0;
  ASSERT_EQ(cudaDeviceGetStreamPriorityRange(&least, &greatest), cudaSuccess);
  EXPECT_LT(greatest, least);
  cudaStream_t a = nullptr, b = nullptr;
  ASSERT_EQ(cudaStreamCreateWithPriority(&a, cudaStreamNonBlocking, greatest), cudaSuccess);
  ASSERT_EQ(cudaStreamCreateWithPriority(&b, cudaStreamNonBlocking, least + 7), cudaSuccess);
  int priority = 1;
  ASSERT_EQ(cudaStreamGetPriority(a, &priority), cudaSuccess);
  EXPECT_EQ(priority, greatest);
  ASSERT_EQ(cudaStreamGetPriority(b, &priority), cudaSuccess);
  EXPECT_EQ(priority, least) << "out-of-range priorities are clamped";
  cudaEvent_t start = nullptr, stage1 = nullptr, done = nullptr;
  ASSERT_EQ(cudaEventCreate(&start), cudaSuccess);
  ASSERT_EQ(cudaEventCreateWithFlags(&stage1, cudaEventBlockingSync | cudaEventDisableTiming), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&done), cudaSuccess);

  uint32_t* host = nullptr;
  ASSERT_EQ(cudaHostAlloc(&host, 64 * sizeof(uint32_t), cudaHostAllocDefault), cudaSuccess);
  auto trace = std::make_unique<korvane::sim::IssueTrace>();
  ASSERT_EQ(cudaMemsetAsync(host, 0, 64 * sizeof(uint32_t), a), cudaSuccess) << "a set on pinned host memory";
  DeviceBuffer<uint32_t> data(64);
  ASSERT_EQ(cudaEventRecord(start, a), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(data.get(), host, 64 * sizeof(uint32_t), cudaMemcpyHostToDevice, a), cudaSuccess);
  ASSERT_EQ(kv_launch(add_kernel, dim3(1), dim3(64), 0, a, data.get(), 5u), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(stage1, a), cudaSuccess);
  ASSERT_EQ(cudaStreamWaitEvent(b, stage1, 0), cudaSuccess);
  ASSERT_EQ(kv_launch(add_kernel, dim3(1), dim3(64), 0, b, data.get(), 10u), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(host, data.get(), 64 * sizeof(uint32_t), cudaMemcpyDeviceToHost, b), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(done, b), cudaSuccess);
  ASSERT_EQ(cudaEventSynchronize(done), cudaSuccess);
  EXPECT_EQ(cudaEventQuery(done), cudaSuccess);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(host[i], 15u);
  EXPECT_EQ(cudaStreamWaitEvent(b, nullptr, 0), cudaErrorInvalidResourceHandle) << "a failed call is not recorded";
  using korvane::sim::IssuedKind;
  struct Expected {
    IssuedKind kind;
    cudaStream_t stream;
    cudaEvent_t event;
    std::string kernel;
  };
  const Expected expected[] = {
      {IssuedKind::Set, a, nullptr, ""},          {IssuedKind::EventRecord, a, start, ""},
      {IssuedKind::Copy, a, nullptr, ""},         {IssuedKind::Launch, a, nullptr, "add_kernel"},
      {IssuedKind::EventRecord, a, stage1, ""},   {IssuedKind::StreamWait, b, stage1, ""},
      {IssuedKind::Launch, b, nullptr, "add_kernel"}, {IssuedKind::Copy, b, nullptr, ""},
      {IssuedKind::EventRecord, b, done, ""},     {IssuedKind::EventSynchronize, nullptr, done, ""},
  };
  const std::vector<korvane::sim::Issued> issued = trace->issued();
  ASSERT_EQ(issued.size(), std::size(expected));
  for (size_t i = 0; i < issued.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(issued[i].kind, expected[i].kind);
    EXPECT_EQ(issued[i].stream, expected[i].stream);
    EXPECT_EQ(issued[i].event, expected[i].event);
    EXPECT_EQ(issued[i].kernel, expected[i].kernel);
    EXPECT_EQ(issued[i].thread, std::this_thread::get_id());
  }
  EXPECT_EQ(issued[2].bytes, 64 * sizeof(uint32_t));
  trace.reset();

  float ms = -1;
  ASSERT_EQ(cudaEventElapsedTime(&ms, start, done), cudaSuccess);
  EXPECT_GE(ms, 0.0f);
  EXPECT_EQ(cudaEventElapsedTime(&ms, start, stage1), cudaErrorInvalidResourceHandle) << "timing disabled";
  cudaEvent_t never = nullptr;
  ASSERT_EQ(cudaEventCreate(&never), cudaSuccess);
  EXPECT_EQ(cudaEventElapsedTime(&ms, start, never), cudaErrorInvalidResourceHandle) << "never recorded";
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);

  // A launch on another device's stream is refused.
  korvane::sim::set_devices({korvane::sim::device_spec(8, 6), korvane::sim::device_spec(8, 9)});
  cudaStream_t other = nullptr;
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&other), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  EXPECT_EQ(kv_launch(add_kernel, dim3(1), dim3(64), 0, other, data.get(), 1u), cudaErrorInvalidResourceHandle);

  for (cudaEvent_t e : {start, stage1, done, never}) EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
  for (cudaStream_t s : {a, b, other}) EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(a), cudaErrorInvalidResourceHandle) << "destroyed stream";
  EXPECT_EQ(cudaFreeHost(host), cudaSuccess);
}

}  // namespace
