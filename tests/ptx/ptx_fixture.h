#pragma once

// Kernel tests of the instruction layer. In the CPU tree they run on one
// simulated 8.6 device, with blocks in grid order and reversed; in the GPU
// tree on the GPU if one is reachable (once: a GPU picks its own order).

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <string>

#include "support/block_order.h"
#include "support/device.h"

#if defined(KORVANE_CPU_DEVICE)
#include "korvane_sim/control.h"
#endif

namespace korvane::ptx_test {

class PtxKernelTest : public test::BlockOrderTest {
 protected:
  void SetUp() override {
#if defined(KORVANE_CPU_DEVICE)
    sim::set_devices({sim::device_spec(8, 6)});
#endif
    (void)cudaGetLastError();
    test::BlockOrderTest::SetUp();
#if defined(KORVANE_CPU_DEVICE)
    sim::set_host_threads(2);
#endif
  }
};

inline std::string order_name(const ::testing::TestParamInfo<bool>& info) { return test::block_order_name(info); }

template <class T>
using DeviceBuffer = test::DeviceArray<T>;

}  // namespace korvane::ptx_test
