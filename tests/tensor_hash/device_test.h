#pragma once

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include "proof/hash32.h"
#include "support/device.h"

namespace korvane::test {

// Kernel tests of the tensor hash; prop_ describes device 0.
class TensorHashDeviceTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(cudaGetDeviceProperties(&prop_, 0), cudaSuccess);
  }

  cudaDeviceProp prop_{};
};

// The 32 bytes at offset of a device array.
inline Hash32 hash_at(const DeviceBytes& bytes, size_t offset = 0) {
  Hash32 hash{};
  check_cuda(cudaMemcpy(hash.data(), bytes.get() + offset, hash.size(), cudaMemcpyDeviceToHost), "test download hash");
  return hash;
}

}  // namespace korvane::test
