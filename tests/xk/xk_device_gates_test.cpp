#include "xk/xk_device_gates.h"

#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/scoped_env.h"

namespace korvane {
namespace {

// Sets TOVIN_XK_SM120 for one scope and restores what was there before.
class ScopedXkSm120 : public test_support::ScopedEnv {
 public:
  explicit ScopedXkSm120(const std::optional<std::string>& value) : ScopedEnv("TOVIN_XK_SM120", value) {}
};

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
    ScopedXkSm120 scoped(std::string(c.value));
    // The variable is read at every call, so each value takes effect at once.
    EXPECT_EQ(xk_sm120_switch(0), c.on) << "TOVIN_XK_SM120=\"" << c.value << "\"";
    EXPECT_EQ(xk_sm120_switch(5), c.on) << "TOVIN_XK_SM120=\"" << c.value << "\"";
  }
}

TEST(XkSm120Switch, UnsetFallsBackToTheModelName) {
  int count = 0;
  if (cudaGetDeviceCount(&count) == cudaSuccess && count > 0) GTEST_SKIP() << "a CUDA device is present";
  ScopedXkSm120 scoped(std::nullopt);
  // No readable device properties: not an xk model, asked twice (the second from the cache).
  EXPECT_FALSE(xk_sm120_switch(0));
  EXPECT_FALSE(xk_sm120_switch(0));
  EXPECT_FALSE(is_xk_gpu_model(1));
}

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
