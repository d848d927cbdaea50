#pragma once

// Kernel tests of the instruction layer. In the CPU tree they run on one
// simulated 8.6 device, with blocks in grid order and reversed; in the GPU
// tree on the GPU if one is reachable (once: a GPU picks its own order).

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <string>

#include "support/device_buffer.h"

#if defined(KORVANE_CPU_DEVICE)
#include "korvane_sim/control.h"
#endif

namespace korvane::ptx_test {

class PtxKernelTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
#if defined(KORVANE_CPU_DEVICE)
    sim::set_devices({sim::device_spec(8, 6)});
    sim::set_reverse_blocks(GetParam());
    sim::set_host_threads(2);
#else
    int devices = 0;
    if (cudaGetDeviceCount(&devices) != cudaSuccess || devices == 0) GTEST_SKIP() << "no CUDA device reachable";
    if (GetParam()) GTEST_SKIP() << "a GPU runs blocks in its own order";
#endif
    (void)cudaGetLastError();
  }
#if defined(KORVANE_CPU_DEVICE)
  sim::ScopedState saved_;
#endif
};

inline std::string order_name(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Reversed" : "Forward";
}

using test_support::DeviceBuffer;

}  // namespace korvane::ptx_test
