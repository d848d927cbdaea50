#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include <cuda_runtime.h>

#include "korvane_sim/control.h"
#include "support/device_buffer.h"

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

using test_support::DeviceBuffer;

}  // namespace korvane::sim_test
