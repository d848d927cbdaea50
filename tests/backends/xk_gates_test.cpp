#include "backends/xk_gates.h"

#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <cstdio>
#include <optional>
#include <string>

namespace korvane {
namespace {

bool device_present() {
  int count = 0;
  return cudaGetDeviceCount(&count) == cudaSuccess && count > 0;
}

// Runs the probe with TOVIN_XK_OFF set to `xk_off` (nullopt: absent) and returns its output.
std::string run_probe(const std::optional<std::string>& xk_off, const char* action) {
  std::string command = "env -u TOVIN_XK_OFF ";
  if (xk_off) command += "TOVIN_XK_OFF='" + *xk_off + "' ";
  command += std::string("'") + KORVANE_XK_GATE_PROBE + "' " + action;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
  const int status = pclose(pipe);
  if (status != 0) out += "exit status " + std::to_string(status);
  return out;
}

TEST(XkGates, FalseWithoutADevice) {
  if (device_present()) GTEST_SKIP() << "a CUDA device is present";
  for (int i = 0; i < 2; ++i) {  // the second round answers from the per-thread state
    EXPECT_FALSE(xk_device_supported());
    EXPECT_FALSE(xk_enabled());
    EXPECT_FALSE(sm12x_without_xk());
  }
}

TEST(XkGates, XkOffIsPresenceOnlyAndReadOncePerProcess) {
  if (device_present()) GTEST_SKIP() << "a CUDA device is present";
  struct Case {
    std::optional<std::string> xk_off;
    const char* action;
    const char* expected;
  };
  const Case cases[] = {
      // Absent at the first call: later setting it changes nothing.
      {std::nullopt, "set",
       "first xk_off=0 xk_enabled=0 xk_device_supported=0 sm12x_without_xk=0\n"
       "later xk_off=0 xk_enabled=0 xk_device_supported=0 sm12x_without_xk=0\n"},
      // Present with any value (0 and the empty text included): off for the whole process.
      {"0", "unset",
       "first xk_off=1 xk_enabled=0 xk_device_supported=0 sm12x_without_xk=0\n"
       "later xk_off=1 xk_enabled=0 xk_device_supported=0 sm12x_without_xk=0\n"},
      {"", "unset",
       "first xk_off=1 xk_enabled=0 xk_device_supported=0 sm12x_without_xk=0\n"
       "later xk_off=1 xk_enabled=0 xk_device_supported=0 sm12x_without_xk=0\n"},
      {"1", "unset",
       "first xk_off=1 xk_enabled=0 xk_device_supported=0 sm12x_without_xk=0\n"
       "later xk_off=1 xk_enabled=0 xk_device_supported=0 sm12x_without_xk=0\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_probe(c.xk_off, c.action), c.expected) << "TOVIN_XK_OFF=" << c.xk_off.value_or("(absent)");
  }
}

}  // namespace
}  // namespace korvane
