#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include <cuda_runtime.h>

#include "korvane_sim/control.h"

namespace korvane::sim_test {

// Every kernel test runs twice: blocks in grid order and blocks reversed.
// Several host threads run the blocks unless a test asks for one.
class SimKernelTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    korvane::sim::set_devices({korvane::sim::device_spec(8, 6)});
    korvane::sim::set_reverse_blocks(GetParam());
    korvane::sim::set_host_threads(4);
    (void)cudaGetLastError();  // a previous test may have left an error unread
  }
  korvane::sim::ScopedState saved_;
};

inline std::string order_name(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Reversed" : "Forward";
}

// Device buffer owner for tests.
template <class T>
class DeviceBuffer {
 public:
  explicit DeviceBuffer(std::size_t count) : count_(count) {
    EXPECT_EQ(cudaMalloc(&data_, count * sizeof(T)), cudaSuccess);
  }
  explicit DeviceBuffer(const std::vector<T>& host) : DeviceBuffer(host.size()) { upload(host); }
  ~DeviceBuffer() { cudaFree(data_); }
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;
  T* get() const { return data_; }
  void upload(const std::vector<T>& host) {
    ASSERT_EQ(cudaMemcpy(data_, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
  }
  std::vector<T> download() const {
    std::vector<T> host(count_);
    EXPECT_EQ(cudaMemcpy(host.data(), data_, count_ * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
    return host;
  }

 private:
  T* data_ = nullptr;
  std::size_t count_;
};

}  // namespace korvane::sim_test
