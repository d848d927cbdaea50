// The Hopper launch stagger with an injected device query and sleep: who
// sleeps how long, once per device, for each form of the variable.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backends/hopper_launch_stagger.h"
#include "support/scoped_env.h"

namespace korvane {
namespace {

int g_device = 0;
bool g_device_fails = false;
std::vector<int64_t> g_sleeps;

cudaError_t fake_get_device(int* device) {
  if (g_device_fails) return cudaErrorNoDevice;
  *device = g_device;
  return cudaSuccess;
}

void fake_sleep(int64_t ms) { g_sleeps.push_back(ms); }

class HopperStagger : public ::testing::Test {
 protected:
  void SetUp() override {
    g_device = 0;
    g_device_fails = false;
    g_sleeps.clear();
  }
  // Sleeps of the first and a second search on device d under a fresh stagger.
  std::vector<int64_t> two_searches(int d) {
    g_device = d;
    g_sleeps.clear();
    stagger_.before_search();
    stagger_.before_search();
    return g_sleeps;
  }

  HopperLaunchStagger stagger_{{fake_get_device, fake_sleep}};
};

using Sleeps = std::vector<int64_t>;

TEST_F(HopperStagger, UnsetVariableStaggersByOneAndAHalfSecondsPerOrdinal) {
  const test::ScopedEnv unset(kHopperStaggerVariable, nullptr);
  EXPECT_EQ(two_searches(0), Sleeps{}) << "device 0 never sleeps";
  EXPECT_TRUE(stagger_.searched(0)) << "but is recorded";
  EXPECT_EQ(two_searches(3), Sleeps{4500});
  EXPECT_EQ(two_searches(3), Sleeps{}) << "once per process";
  EXPECT_EQ(two_searches(1), Sleeps{1500});
}

TEST_F(HopperStagger, VariableSetsTheUnit) {
  struct Case {
    const char* value;
    int device;
    Sleeps sleeps;
  };
  const Case cases[] = {
      {"250", 2, {500}},     {"0", 2, {}},    {"-1", 2, {}},         {"", 2, {}},
      {"abc", 2, {}},        {"4294967297", 5, {5}},  // kept as an int: 1
      {"20ms", 3, {60}},     {" 7", 1, {7}},  {"2147483647", 4, {4 * int64_t{2147483647}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.value + "\" on device " + std::to_string(c.device));
    HopperLaunchStagger fresh{{fake_get_device, fake_sleep}};
    const test::ScopedEnv set(kHopperStaggerVariable, c.value);
    g_device = c.device;
    g_sleeps.clear();
    fresh.before_search();
    fresh.before_search();
    EXPECT_EQ(g_sleeps, c.sleeps);
  }
}

// The device is recorded whether it slept or not: a stagger turned off for
// its first search stays off for it when the variable changes.
TEST_F(HopperStagger, RecordedDevicesNeverSleepLater) {
  {
    const test::ScopedEnv off(kHopperStaggerVariable, "0");
    EXPECT_EQ(two_searches(2), Sleeps{});
  }
  const test::ScopedEnv on(kHopperStaggerVariable, "100");
  EXPECT_EQ(two_searches(2), Sleeps{});
  EXPECT_EQ(two_searches(4), Sleeps{400});
}

TEST_F(HopperStagger, UnreadableDeviceNeverSleeps) {
  const test::ScopedEnv unset(kHopperStaggerVariable, nullptr);
  g_device_fails = true;
  EXPECT_EQ(two_searches(3), Sleeps{});
  EXPECT_TRUE(stagger_.searched(-1));
  EXPECT_FALSE(stagger_.searched(3));
}

// The real sleep lasts at least what it was asked for.
TEST(HopperStaggerSleep, SleepsTheMilliseconds) {
  const auto start = std::chrono::steady_clock::now();
  sleep_milliseconds(30);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

}  // namespace
}  // namespace korvane
