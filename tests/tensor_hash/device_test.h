#pragma once

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include "device_bytes.h"

namespace korvane::test {

// Kernel tests: they run on the CPU device in the CPU tree and skip where no
// device is reachable. prop_ describes device 0.
class TensorHashDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!device_usable()) GTEST_SKIP() << "no CUDA device reachable";
    ASSERT_EQ(cudaGetDeviceProperties(&prop_, 0), cudaSuccess);
  }

  static void sync() { ASSERT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess); }

  cudaDeviceProp prop_{};
};

}  // namespace korvane::test
