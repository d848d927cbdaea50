// Runtime calls of the CPU device: devices, memory, error texts and the
// injected faults.
#include <gtest/gtest.h>

#include <cuda.h>
#include <cuda_runtime.h>

#include <cstring>
#include <string>
#include <thread>

#include "korvane_sim/control.h"

namespace {

class SimRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    korvane::sim::set_devices({korvane::sim::device_spec(8, 6, "NVIDIA GeForce RTX 3080", 68),
                               korvane::sim::device_spec(9, 0)});
    (void)cudaGetLastError();
  }
  korvane::sim::ScopedState saved_;
};

TEST_F(SimRuntimeTest, DevicesHaveTheChosenProperties) {
  int count = 0;
  ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(count, 2);
  cudaDeviceProp p{};
  ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
  EXPECT_STREQ(p.name, "NVIDIA GeForce RTX 3080");
  EXPECT_EQ(p.major * 10 + p.minor, 86);
  EXPECT_EQ(p.multiProcessorCount, 68);
  EXPECT_EQ(p.warpSize, 32);
  EXPECT_EQ(p.sharedMemPerBlockOptin, 101376u);
  ASSERT_EQ(cudaGetDeviceProperties(&p, 1), cudaSuccess);
  EXPECT_STREQ(p.name, "NVIDIA H100 80GB HBM3");
  EXPECT_EQ(p.multiProcessorCount, 132);
  int value = 0;
  ASSERT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrComputeCapabilityMajor, 1), cudaSuccess);
  EXPECT_EQ(value, 9);
  ASSERT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrMaxSharedMemoryPerBlockOptin, 1), cudaSuccess);
  EXPECT_EQ(value, 232448);
  ASSERT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrL2CacheSize, 1), cudaSuccess);
  EXPECT_EQ(value, p.l2CacheSize);
  EXPECT_EQ(cudaGetDeviceProperties(&p, 2), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaSetDevice(2), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "reading the last error clears it";
}

TEST_F(SimRuntimeTest, CurrentDeviceIsPerThread) {
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  int other = -1;
  std::thread([&] { cudaGetDevice(&other); }).join();
  EXPECT_EQ(other, 0);
  int mine = -1;
  ASSERT_EQ(cudaGetDevice(&mine), cudaSuccess);
  EXPECT_EQ(mine, 1);
}

TEST_F(SimRuntimeTest, MemoryAndItsChecks) {
  void* device = nullptr;
  ASSERT_EQ(cudaMalloc(&device, 1000), cudaSuccess);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(device) % 256, 0u);
  char host[1000];
  std::memset(host, 7, sizeof host);
  EXPECT_EQ(cudaMemcpy(device, host, 1000, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(device, host, 1001, cudaMemcpyHostToDevice), cudaErrorInvalidValue) << "past the end";
  EXPECT_EQ(cudaMemcpy(host, host + 1, 10, cudaMemcpyDeviceToHost), cudaErrorInvalidValue) << "not device memory";
  EXPECT_EQ(cudaMemcpy(host, device, 10, static_cast<cudaMemcpyKind>(9)), cudaErrorInvalidMemcpyDirection);
  EXPECT_EQ(cudaMemset(host, 0, 10), cudaErrorInvalidValue) << "pageable host memory";
  EXPECT_EQ(cudaMemset(static_cast<char*>(device) + 500, 0, 500), cudaSuccess);

  void* pinned = nullptr;
  ASSERT_EQ(cudaMallocHost(&pinned, 64), cudaSuccess);
  EXPECT_EQ(cudaMemset(pinned, 0xab, 64), cudaSuccess) << "pinned host memory can be set";
  EXPECT_EQ(static_cast<unsigned char*>(pinned)[63], 0xab);
  EXPECT_EQ(cudaFree(pinned), cudaErrorInvalidValue) << "pinned memory is not freed with cudaFree";
  EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
  EXPECT_EQ(cudaFree(device), cudaSuccess);
  EXPECT_EQ(cudaFree(device), cudaErrorInvalidValue) << "double free";
  EXPECT_EQ(cudaFree(nullptr), cudaSuccess);

  size_t free_bytes = 0, total = 0;
  ASSERT_EQ(cudaMemGetInfo(&free_bytes, &total), cudaSuccess);
  EXPECT_EQ(free_bytes, total);
  EXPECT_EQ(cudaMalloc(&device, total + 1), cudaErrorMemoryAllocation);
  (void)cudaGetLastError();
}

TEST_F(SimRuntimeTest, ErrorNamesAndTexts) {
  struct Case {
    cudaError_t code;
    int number;
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {cudaSuccess, 0, "cudaSuccess", "no error"},
      {cudaErrorInvalidValue, 1, "cudaErrorInvalidValue", "invalid argument"},
      {cudaErrorMemoryAllocation, 2, "cudaErrorMemoryAllocation", "out of memory"},
      {cudaErrorInsufficientDriver, 35, "cudaErrorInsufficientDriver",
       "CUDA driver version is insufficient for CUDA runtime version"},
      {cudaErrorNoDevice, 100, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
      {cudaErrorNoKernelImageForDevice, 209, "cudaErrorNoKernelImageForDevice",
       "no kernel image is available for execution on the device"},
      {cudaErrorLaunchFailure, 719, "cudaErrorLaunchFailure", "unspecified launch failure"},
      {cudaErrorNotSupported, 801, "cudaErrorNotSupported", "operation not supported"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(c.code), c.number);
    EXPECT_STREQ(cudaGetErrorName(c.code), c.name);
    EXPECT_STREQ(cudaGetErrorString(c.code), c.text);
  }
  EXPECT_STREQ(cudaGetErrorString(static_cast<cudaError_t>(10)), "unrecognized error code");
  const char* text = nullptr;
  ASSERT_EQ(cuGetErrorName(CUDA_ERROR_PRIMARY_CONTEXT_ACTIVE, &text), CUDA_SUCCESS);
  EXPECT_STREQ(text, "CUDA_ERROR_PRIMARY_CONTEXT_ACTIVE");
  ASSERT_EQ(cuGetErrorString(CUDA_ERROR_NO_DEVICE, &text), CUDA_SUCCESS);
  EXPECT_STREQ(text, "no CUDA-capable device is detected");
  EXPECT_EQ(cuGetErrorString(static_cast<CUresult>(12345), &text), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(text, nullptr);
}

TEST_F(SimRuntimeTest, FailNthAllocation) {
  korvane::sim::fail_nth_allocation(2);
  void* a = nullptr;
  void* b = nullptr;
  void* c = nullptr;
  EXPECT_EQ(cudaMalloc(&a, 16), cudaSuccess);
  EXPECT_EQ(cudaMallocHost(&b, 16), cudaErrorMemoryAllocation);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaMalloc(&c, 16), cudaSuccess) << "only the second allocation fails";
  cudaFree(a);
  cudaFree(c);
}

// A failed call left as the thread's last error belongs to the devices it was
// made on: a new device list (the next test's) starts with none.
TEST_F(SimRuntimeTest, NewDevicesStartWithoutALastError) {
  korvane::sim::fail_nth_allocation(1);
  void* a = nullptr;
  EXPECT_EQ(cudaMalloc(&a, 16), cudaErrorMemoryAllocation);
  korvane::sim::set_devices({korvane::sim::device_spec(7, 5)});
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(SimRuntimeTest, NoDevice) {
  korvane::sim::set_no_device(true);
  int count = 5;
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorNoDevice);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(cudaSetDevice(0), cudaErrorNoDevice);
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, 16), cudaErrorNoDevice);
  EXPECT_EQ(cuInit(0), CUDA_ERROR_NO_DEVICE);
  (void)cudaGetLastError();
  korvane::sim::set_devices({});
  korvane::sim::set_no_device(false);
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorNoDevice) << "an empty device list is no device too";
}

TEST_F(SimRuntimeTest, DriverTooOld) {
  korvane::sim::set_driver_too_old(true);
  int count = 5;
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorInsufficientDriver);
  EXPECT_EQ(count, 5) << "the count is left alone, as the runtime does";
  int version = 0;
  ASSERT_EQ(cudaDriverGetVersion(&version), cudaSuccess);
  EXPECT_EQ(version, 11000);
  void* entry = nullptr;
  EXPECT_EQ(cudaGetDriverEntryPointByVersion("cuInit", &entry, 12000, cudaEnableDefault), cudaErrorInsufficientDriver);
  korvane::sim::set_driver_too_old(false);
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  (void)cudaGetLastError();
}

}  // namespace
