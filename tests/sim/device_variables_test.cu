// __constant__ and __device__ variables on two simulated devices of different
// families: each device has its own copy, made from the initializer, as each
// GPU has when it loads the module. A kernel uses the copy of the device it
// was launched on, the symbol calls that of the current device (an
// asynchronous copy that of its stream's device).
#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <cstdint>
#include <vector>

#include "app/launch.h"
#include "korvane_sim/control.h"
#include "sim/sim_fixture.h"

namespace {

using korvane::sim_test::DeviceBuffer;
using Words = std::vector<uint32_t>;

__constant__ uint32_t c_words[4] = {11, 22, 33, 44};
__device__ unsigned int d_count = 1000;

__global__ void read_words(uint32_t* out) { out[threadIdx.x] = c_words[threadIdx.x]; }
__global__ void read_through(const uint32_t* words, uint32_t* out) { out[threadIdx.x] = words[threadIdx.x]; }
__global__ void count_threads() { atomicAdd(&d_count, 1u); }

const Words kInitial = {11, 22, 33, 44};

class DeviceVariables : public ::testing::Test {
 protected:
  void SetUp() override {
    korvane::sim::set_devices({korvane::sim::device_spec(8, 6), korvane::sim::device_spec(9, 0)});
    (void)cudaGetLastError();
  }
  void TearDown() override { EXPECT_EQ(cudaSetDevice(0), cudaSuccess); }

  // What a kernel on `device` reads from c_words.
  static Words kernel_words(int device, cudaStream_t stream = nullptr) {
    EXPECT_EQ(cudaSetDevice(device), cudaSuccess);
    DeviceBuffer<uint32_t> out(4);
    EXPECT_EQ(kv_launch(read_words, dim3(1), dim3(4), 0, stream, out.get()), cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    return out.download();
  }
  static void write_words(int device, const Words& words) {
    ASSERT_EQ(cudaSetDevice(device), cudaSuccess);
    ASSERT_EQ(cudaMemcpyToSymbol(c_words, words.data(), words.size() * sizeof(uint32_t)), cudaSuccess);
  }
  static Words symbol_words(int device) {
    EXPECT_EQ(cudaSetDevice(device), cudaSuccess);
    Words words(4);
    EXPECT_EQ(cudaMemcpyFromSymbol(words.data(), c_words, 4 * sizeof(uint32_t)), cudaSuccess);
    return words;
  }
  static unsigned count_on(int device) {
    EXPECT_EQ(cudaSetDevice(device), cudaSuccess);
    unsigned count = 0;
    EXPECT_EQ(cudaMemcpyFromSymbol(&count, d_count, sizeof count), cudaSuccess);
    return count;
  }

  korvane::sim::ScopedState saved_;
};

// A constant written on device 0 is not what a kernel on device 1 reads: that
// one reads its own copy, the initializer until device 1 writes it.
TEST_F(DeviceVariables, EachDeviceReadsItsOwnConstant) {
  write_words(0, {1, 2, 3, 4});
  EXPECT_EQ(kernel_words(1), kInitial) << "device 1 reads the constant device 0 wrote";
  EXPECT_EQ(symbol_words(1), kInitial);
  write_words(1, {5, 6, 7, 8});
  EXPECT_EQ(kernel_words(0), Words({1, 2, 3, 4}));
  EXPECT_EQ(kernel_words(1), Words({5, 6, 7, 8}));
  EXPECT_EQ(symbol_words(0), Words({1, 2, 3, 4}));
  EXPECT_EQ(symbol_words(1), Words({5, 6, 7, 8}));
}

// A __device__ variable that kernels write counts each device's own threads,
// from the initializer; new devices (as after a module load) start over.
TEST_F(DeviceVariables, KernelWritesStayOnTheirDevice) {
  for (const int device : {0, 0, 1}) {
    ASSERT_EQ(cudaSetDevice(device), cudaSuccess);
    ASSERT_EQ(kv_launch(count_threads, dim3(2), dim3(32), 0, nullptr), cudaSuccess);
  }
  EXPECT_EQ(count_on(0), 1128u);
  EXPECT_EQ(count_on(1), 1064u);
  korvane::sim::set_devices({korvane::sim::device_spec(8, 6), korvane::sim::device_spec(9, 0)});
  EXPECT_EQ(count_on(0), 1000u);
  EXPECT_EQ(count_on(1), 1000u);
}

// cudaGetSymbolAddress gives the current device's copy: one address per
// device, through which a kernel reads what that device's symbol holds.
TEST_F(DeviceVariables, SymbolAddressIsTheCurrentDevicesCopy) {
  write_words(0, {1, 2, 3, 4});
  write_words(1, {5, 6, 7, 8});
  void* address[2] = {nullptr, nullptr};
  for (const int device : {0, 1}) {
    ASSERT_EQ(cudaSetDevice(device), cudaSuccess);
    ASSERT_EQ(cudaGetSymbolAddress(&address[device], c_words), cudaSuccess);
  }
  EXPECT_NE(address[0], address[1]);
  for (const int device : {0, 1}) {
    ASSERT_EQ(cudaSetDevice(device), cudaSuccess);
    DeviceBuffer<uint32_t> out(4);
    ASSERT_EQ(kv_launch(read_through, dim3(1), dim3(4), 0, nullptr, static_cast<const uint32_t*>(address[device]),
                        out.get()),
              cudaSuccess);
    EXPECT_EQ(out.download(), device == 0 ? Words({1, 2, 3, 4}) : Words({5, 6, 7, 8})) << "device " << device;
  }
}

// Deferred streams: a symbol copy and a kernel queued on device 1's stream
// while device 0 is current run at the sync, with device 0 still current, and
// use device 1's copy.
TEST_F(DeviceVariables, QueuedWorkUsesItsStreamsDevice) {
  korvane::sim::set_deferred_streams(true);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  DeviceBuffer<uint32_t> out(4);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  const Words words = {9, 8, 7, 6};
  ASSERT_EQ(cudaMemcpyToSymbolAsync(c_words, words.data(), 4 * sizeof(uint32_t), 0, cudaMemcpyHostToDevice, stream),
            cudaSuccess);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  ASSERT_EQ(kv_launch(read_words, dim3(1), dim3(4), 0, stream, out.get()), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  EXPECT_EQ(out.download(), words);
  EXPECT_EQ(kernel_words(0), kInitial) << "the copy queued on device 1's stream landed in device 0's constant";
  EXPECT_EQ(symbol_words(1), words);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

}  // namespace
