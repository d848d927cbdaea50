#include "xk/xk_device_gates.h"

#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <optional>
#include <string>

#include "support/scoped_env.h"

#if defined(KORVANE_CPU_DEVICE)
#include "korvane_sim/control.h"
#endif

namespace korvane {
namespace {

using test::ScopedEnv;

constexpr const char* kSwitch = "TOVIN_XK_SM120";

TEST(XkSm120Switch, FirstCharacterOfTheVariableDecides) {
  struct Case {
    const char* value;
    bool on;
  };
  const Case cases[] = {
      {"", true},   {"1", true},   {"yes", true},  {"on", true},  {"off", true}, {"true", true},
      {"Y", true},  {" 0", true},  {"0", false},   {"00", false}, {"false", false}, {"False", false},
      {"F", false}, {"no", false}, {"No", false},  {"N", false},  {"n", false},
  };
  for (const Case& c : cases) {
    ScopedEnv scoped(kSwitch, c.value);
    // The variable is read at every call, so each value takes effect at once.
    EXPECT_EQ(xk_sm120_switch(0), c.on) << "TOVIN_XK_SM120=\"" << c.value << "\"";
    EXPECT_EQ(xk_sm120_switch(5), c.on) << "TOVIN_XK_SM120=\"" << c.value << "\"";
  }
}

#if defined(KORVANE_CPU_DEVICE)
// Unset, the switch asks the device's name: a simulated RTX 5090 is an xk
// model, an RTX 3080 is not, and a device whose properties cannot be read is
// not either. The answer is cached per thread for the last device asked.
TEST(XkSm120Switch, UnsetFallsBackToTheModelName) {
  sim::ScopedState saved;
  sim::set_devices(
      {sim::device_spec(12, 0, "NVIDIA GeForce RTX 5090"), sim::device_spec(8, 6, "NVIDIA GeForce RTX 3080")});
  ScopedEnv scoped(kSwitch, std::nullopt);
  EXPECT_TRUE(xk_sm120_switch(0));
  EXPECT_TRUE(xk_sm120_switch(0));  // from the cache
  EXPECT_FALSE(xk_sm120_switch(1));
  EXPECT_TRUE(is_xk_gpu_model(0));
  EXPECT_FALSE(is_xk_gpu_model(7)) << "no such device";
  {
    ScopedEnv off(kSwitch, "0");
    EXPECT_FALSE(xk_sm120_switch(0)) << "a set switch wins over the name";
  }
  sim::set_devices({});
  EXPECT_FALSE(is_xk_gpu_model(0)) << "device 0 gone: its properties cannot be read";
}
#else
TEST(XkSm120Switch, UnsetFallsBackToTheModelName) {
  int count = 0;
  if (cudaGetDeviceCount(&count) == cudaSuccess && count > 0) GTEST_SKIP() << "a CUDA device is present";
  ScopedEnv scoped(kSwitch, std::nullopt);
  // No readable device properties: not an xk model, asked twice (the second from the cache).
  EXPECT_FALSE(xk_sm120_switch(0));
  EXPECT_FALSE(xk_sm120_switch(0));
  EXPECT_FALSE(is_xk_gpu_model(1));
}
#endif

TEST(XkSm120Switch, ModelNameRule) {
  struct Case {
    const char* name;
    bool model;
  };
  const Case cases[] = {
      {"NVIDIA GeForce RTX 5090", true},
      {"NVIDIA GeForce RTX 5090 D", true},
      {"NVIDIA GeForce RTX 5080", true},
      {"NVIDIA RTX PRO 6000 Blackwell Workstation Edition", true},
      {"RTX PRO 6000", true},
      {"NVIDIA RTX PRO 5000 Blackwell", false},
      {"NVIDIA GeForce RTX 5070 Ti", false},
      {"NVIDIA rtx pro 6000", false},
      {"RTX PRO  6000", false},
      {"RTX 50 90", false},
      {"NVIDIA RTX 6000 Ada Generation", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_xk_model_name(c.name), c.model) << c.name;
}

}  // namespace
}  // namespace korvane
