#pragma once

// Device memory and the device probe of the tests that run kernels: on the
// CPU device in the CPU tree, on a real GPU in the GPU tree (where the tests
// skip when the runtime finds none).

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "app/cuda_owners.h"

namespace korvane::test {

// True when the runtime reaches a device; the probe's error, if any, is read
// off so that it cannot surface in a later call.
bool device_usable();

// A device array of count values of T (the program's DeviceBuffer underneath);
// a failed runtime call throws through check_cuda.
template <class T>
class DeviceArray {
 public:
  explicit DeviceArray(size_t count) : buffer_(count * sizeof(T), count, "test cudaMalloc") {}
  explicit DeviceArray(std::span<const T> values) : DeviceArray(values.size()) { upload(values); }
  explicit DeviceArray(const std::vector<T>& values) : DeviceArray(std::span<const T>(values)) {}

  T* get() const { return buffer_.as<T>(); }
  size_t size() const { return buffer_.size(); }

  // values into the array from element offset on.
  void upload(std::span<const T> values, size_t offset = 0) const {
    if (values.empty()) return;
    check_cuda(cudaMemcpy(get() + offset, values.data(), values.size_bytes(), cudaMemcpyHostToDevice), "test upload");
  }
  void upload(const std::vector<T>& values, size_t offset = 0) const { upload(std::span<const T>(values), offset); }
  void fill_bytes(uint8_t value) const { check_cuda(cudaMemset(get(), value, size() * sizeof(T)), "test memset"); }
  std::vector<T> download() const {
    std::vector<T> values(size());
    if (!values.empty()) {
      check_cuda(cudaMemcpy(values.data(), get(), size() * sizeof(T), cudaMemcpyDeviceToHost), "test download");
    }
    return values;
  }

 private:
  DeviceBuffer buffer_;
};

using DeviceBytes = DeviceArray<uint8_t>;

// Kernel tests that skip where no device is reachable.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!device_usable()) GTEST_SKIP() << "no CUDA device reachable";
  }
  static void sync() { ASSERT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess); }
};

// A device buffer of capacity bytes (at least 1) holding bytes, the rest set to fill.
DeviceBuffer upload(const std::vector<uint8_t>& bytes, uint64_t capacity, uint8_t fill);

// length bytes from device memory.
std::vector<uint8_t> download(const void* device, uint64_t length);

}  // namespace korvane::test
