#include "backends/xk_gates.h"

#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "support/scoped_env.h"

#if defined(KORVANE_CPU_DEVICE)
#include "korvane_sim/control.h"
#endif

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

#if defined(KORVANE_CPU_DEVICE)
// Within one set of devices the gates answer as a program's do: TOVIN_XK_OFF
// read once, each thread's answer cached for its device. A test's reset of
// the CPU device (new devices, a ScopedState's end) is seen by every thread:
// the same ordinal naming another card, and the variable as it is now.
TEST(XkGates, AResetOfTheDevicesIsSeenAfresh) {
  sim::ScopedState saved;
  test::ScopedEnv absent("TOVIN_XK_OFF", std::nullopt);
  sim::set_devices({sim::device_spec(8, 6)});
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  EXPECT_TRUE(xk_enabled());
  {
    test::ScopedEnv off("TOVIN_XK_OFF", std::string("1"));
    EXPECT_FALSE(xk_off_requested()) << "read once: a later setting is not seen";
    EXPECT_TRUE(xk_enabled());
  }

  // Another thread asks about device 0 before and after the devices change.
  std::promise<void> asked, replaced;
  std::promise<bool> answer;
  std::thread other([&] {
    cudaSetDevice(0);
    asked.set_value();
    (void)xk_device_supported();
    replaced.get_future().wait();
    cudaSetDevice(0);
    answer.set_value(xk_device_supported());
  });
  asked.get_future().wait();
  sim::set_devices({sim::device_spec(7, 5)});
  replaced.set_value();
  EXPECT_FALSE(answer.get_future().get()) << "device 0 of the other thread is now a 7.5 card";
  other.join();
  EXPECT_FALSE(xk_device_supported());

  test::ScopedEnv off("TOVIN_XK_OFF", std::string("1"));
  sim::set_devices({sim::device_spec(8, 6)});
  EXPECT_TRUE(xk_device_supported());
  EXPECT_TRUE(xk_off_requested()) << "the variable as it is at the first call after the reset";
  EXPECT_FALSE(xk_enabled());
}
#endif

}  // namespace
}  // namespace korvane
