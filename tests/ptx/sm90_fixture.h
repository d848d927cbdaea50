#pragma once

// Kernel tests of the compute-capability-9.0 forms (TMA, mbarrier, clusters,
// wgmma). In the CPU tree they run on one simulated H100, with blocks (and
// clusters, and the blocks inside a cluster) in grid order and reversed; in
// the GPU tree on a GPU of compute capability 9.0 if one is reachable.

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <string>

#include "ptx/ptx_fixture.h"

namespace korvane::ptx_test {

class Sm90KernelTest : public test::BlockOrderTest {
 protected:
  void SetUp() override {
#if defined(KORVANE_CPU_DEVICE)
    sim::set_devices({sim::device_spec(9, 0)});
#endif
    (void)cudaGetLastError();
    test::BlockOrderTest::SetUp();
    if (IsSkipped()) return;
#if defined(KORVANE_CPU_DEVICE)
    sim::set_host_threads(2);
#else
    cudaDeviceProp prop{};
    if (cudaGetDeviceProperties(&prop, 0) != cudaSuccess || prop.major != 9) {
      GTEST_SKIP() << "no GPU of compute capability 9.0 reachable";
    }
#endif
  }

  // The message of the launch that failed last (CPU tree), for checks of
  // what the CPU device reports.
  static std::string launch_message() {
#if defined(KORVANE_CPU_DEVICE)
    return sim::last_launch_message();
#else
    return "";
#endif
  }
};

}  // namespace korvane::ptx_test
