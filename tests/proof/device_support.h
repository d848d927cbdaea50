#pragma once

// Helpers of the tests that run kernels: on the CPU device in the CPU build,
// on a real GPU in the GPU build (skipped where the runtime finds none).

#include <gtest/gtest.h>
#include <cuda_runtime.h>

#include <cstdint>
#include <vector>

#include "driver/device_buffer.h"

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
