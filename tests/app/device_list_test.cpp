#include "app/device_list.h"
#include "backends/device_cases.h"

#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <stdexcept>
#include <string>

namespace korvane {
namespace {

using testing_devices::kGib;
using testing_devices::make_props;

TEST(DeviceList, BackendWordPerComputeCapability) {
  for (const testing_devices::DeviceCase& c : testing_devices::kDeviceCases) {
    EXPECT_STREQ(device_list_backend_word(make_props(c)), c.word) << c.major << "." << c.minor << " " << c.name;
  }
}

TEST(DeviceList, LinesAreByteExact) {
  EXPECT_EQ(device_list_line(0, make_props(8, 0, 108, "NVIDIA A100-SXM4-80GB", 85899345920ull)),
            "  0: NVIDIA A100-SXM4-80GB cc=8.0 backend=ampere memory_gib=80.00 sms=108\n");
  EXPECT_EQ(device_list_line(3, make_props(12, 0, 170, "NVIDIA GeForce RTX 5090", 34190458880ull)),
            "  3: NVIDIA GeForce RTX 5090 cc=12.0 backend=blackwell-native memory_gib=31.84 sms=170\n");
  EXPECT_EQ(device_list_line(1, make_props(6, 1, 28, "NVIDIA GeForce GTX 1080 Ti", 11 * kGib + kGib / 2)),
            "  1: NVIDIA GeForce GTX 1080 Ti cc=6.1 backend=unsupported memory_gib=11.50 sms=28 status=unsupported\n");
  EXPECT_EQ(device_list_line(12, make_props(7, 2, 8, "Xavier", 0)),
            "  12: Xavier cc=7.2 backend=unsupported memory_gib=0.00 sms=8 status=unsupported\n");
}

// Without a usable device the list takes one of its two fixed paths: no device
// (the runtime says so) or the count's error text.
TEST(DeviceList, NoDeviceOrCountErrorPath) {
  int count = 0;
  const cudaError_t rc = cudaGetDeviceCount(&count);
  if (rc == cudaSuccess && count > 0) GTEST_SKIP() << "a CUDA device is present";
  testing::internal::CaptureStdout();
  std::string error;
  int result = -1;
  try {
    result = list_devices();
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  const std::string out = testing::internal::GetCapturedStdout();
  if (rc == cudaErrorNoDevice || rc == cudaSuccess) {
    EXPECT_EQ(result, 0);
    EXPECT_EQ(error, "");
    EXPECT_EQ(out, "No CUDA devices found.\n");
  } else {
    EXPECT_EQ(error, std::string("cudaGetDeviceCount failed: ") + cudaGetErrorString(rc));
    EXPECT_EQ(out, "");
  }
}

}  // namespace
}  // namespace korvane
