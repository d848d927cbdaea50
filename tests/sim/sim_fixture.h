#pragma once

#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include "korvane_sim/control.h"
#include "support/block_order.h"
#include "support/device.h"

namespace korvane::sim_test {

// Every kernel test runs twice, blocks in grid order and reversed, on one
// simulated device of compute capability 8.6.
class SimKernelTest : public test::BlockOrderTest {
 protected:
  void SetUp() override {
    korvane::sim::set_devices({korvane::sim::device_spec(8, 6)});
    (void)cudaGetLastError();  // a previous test may have left an error unread
    test::BlockOrderTest::SetUp();
  }
};

inline std::string order_name(const ::testing::TestParamInfo<bool>& info) { return test::block_order_name(info); }

template <class T>
using DeviceBuffer = test::DeviceArray<T>;

}  // namespace korvane::sim_test
