#pragma once

// Helpers of the tests that run kernels: on the CPU device in the CPU build,
// on a real GPU in the GPU build (skipped where the runtime finds none).

#include <gtest/gtest.h>
#include <cuda_runtime.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/cuda_owners.h"

#if defined(KORVANE_CPU_DEVICE)
#include "korvane_sim/control.h"
#endif

namespace korvane::test {

inline bool device_usable() {
  int count = 0;
  const bool usable = cudaGetDeviceCount(&count) == cudaSuccess && count > 0;
  (void)cudaGetLastError();
  return usable;
}

#define KORVANE_REQUIRE_DEVICE()                                                              \
  do {                                                                                        \
    if (!::korvane::test::device_usable()) GTEST_SKIP() << "no CUDA device in this build";   \
  } while (0)

// Kernel tests run twice: blocks in grid order, and (on the CPU device)
// blocks reversed, which shows a kernel that relies on block order. Without a
// usable device they skip.
class KernelTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!device_usable()) GTEST_SKIP() << "no CUDA device in this build";
#if defined(KORVANE_CPU_DEVICE)
    sim::set_reverse_blocks(GetParam());
    sim::set_host_threads(4);
#else
    if (GetParam()) GTEST_SKIP() << "a GPU runs blocks in its own order";
#endif
  }
  bool reversed() const { return GetParam(); }

 private:
#if defined(KORVANE_CPU_DEVICE)
  sim::ScopedState saved_;
#endif
};

inline std::string block_order_name(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Reversed" : "Forward";
}

#define KORVANE_KERNEL_TEST_ORDERS(suite) \
  INSTANTIATE_TEST_SUITE_P(BlockOrder, suite, ::testing::Bool(), ::korvane::test::block_order_name)

// A device buffer of capacity bytes (at least 1) holding bytes, the rest set to fill.
inline DeviceBuffer upload(const std::vector<uint8_t>& bytes, uint64_t capacity, uint8_t fill) {
  DeviceBuffer buffer(capacity > 0 ? capacity : 1, "test upload cudaMalloc");
  check_cuda(cudaMemset(buffer.data(), fill, buffer.size()), "test upload memset");
  if (!bytes.empty()) {
    check_cuda(cudaMemcpy(buffer.data(), bytes.data(), bytes.size(), cudaMemcpyHostToDevice), "test upload copy");
  }
  return buffer;
}

inline std::vector<uint8_t> download(const void* device, uint64_t length) {
  std::vector<uint8_t> bytes(length);
  if (length > 0) check_cuda(cudaMemcpy(bytes.data(), device, length, cudaMemcpyDeviceToHost), "test download copy");
  return bytes;
}

}  // namespace korvane::test
