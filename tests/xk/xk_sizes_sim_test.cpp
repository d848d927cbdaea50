// The device rules of the xk sizes and batch on simulated devices.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "korvane_sim/control.h"
#include "support/scoped_env.h"
#include "xk/xk_sizes.h"

namespace korvane {
namespace {

using test::ScopedEnv;

constexpr std::size_t kGiB = 1024ull * 1024 * 1024;

// Runs fn on a new thread, whose per-thread device caches are empty, with one
// simulated device.
template <class Fn>
void on_device(const sim::DeviceSpec& spec, Fn fn) {
  sim::ScopedState saved;
  sim::set_devices({spec});
  std::thread(fn).join();
}

sim::DeviceSpec with_l2(int major, int minor, int l2) {
  sim::DeviceSpec spec = sim::device_spec(major, minor, "NVIDIA Test GPU");
  spec.l2_cache_bytes = l2;
  return spec;
}

TEST(XkSizesSim, DefaultSizeFromTheL2Cache) {
  ScopedEnv m("TOVIN_XK_M", std::nullopt);
  ScopedEnv n("TOVIN_XK_N", std::nullopt);
  const std::pair<int, int64_t> cases[] = {
      {62914560, 15104}, {62914559, 10240}, {41943040, 10240}, {41943039, 6656}, {0, 6656}, {100663296, 15104}};
  for (const auto& [l2, expected] : cases) {
    on_device(with_l2(8, 9, l2), [&, l2 = l2, expected = expected] {
      EXPECT_EQ(xk_default_size(), expected) << "L2 " << l2;
      EXPECT_EQ(xk_m(), expected) << "L2 " << l2;
      EXPECT_EQ(xk_n(), expected) << "L2 " << l2;
    });
  }
  sim::ScopedState saved;
  sim::set_no_device(true);
  std::thread([] { EXPECT_EQ(xk_default_size(), 6656); }).join();
}

TEST(XkSizesSim, SizeByDevice) {
  ScopedEnv m("TOVIN_XK_M", std::nullopt);
  ScopedEnv n("TOVIN_XK_N", std::nullopt);
  struct Case {
    int major, minor;
    const char* name;
    std::optional<std::string> sm120;  // TOVIN_XK_SM120
    int64_t expected;
  };
  const int l2 = 50 * 1024 * 1024;  // the L2 default of these devices: 10240
  const Case cases[] = {
      {8, 6, "NVIDIA GeForce RTX 3080", std::nullopt, 32768},
      {8, 7, "Orin", std::nullopt, 32768},
      {8, 9, "NVIDIA GeForce RTX 4090", std::nullopt, 10240},
      {12, 0, "NVIDIA GeForce RTX 5090", std::nullopt, 13824},
      {12, 0, "NVIDIA GeForce RTX 5070", std::nullopt, 10240},
      {12, 0, "NVIDIA GeForce RTX 5070", std::string("1"), 13824},
      {12, 0, "NVIDIA GeForce RTX 5090", std::string("no"), 10240},
      {12, 1, "NVIDIA GeForce RTX 5090", std::string("1"), 10240},  // 13824 is for exactly 12.0
  };
  for (const Case& c : cases) {
    ScopedEnv sm120("TOVIN_XK_SM120", c.sm120);
    sim::DeviceSpec spec = sim::device_spec(c.major, c.minor, c.name);
    spec.l2_cache_bytes = l2;
    on_device(spec, [&] {
      EXPECT_EQ(xk_m(), c.expected) << c.major << "." << c.minor << " " << c.name;
      EXPECT_EQ(xk_n(), c.expected);
      EXPECT_EQ(xk_sm120_enabled(-1), c.expected == 13824);
      EXPECT_EQ(xk_is_sm86_87(-1), c.major == 8 && c.minor != 9);
    });
  }
}

TEST(XkSizesSim, AutoBatchFromTheDeviceMemory) {
  struct Case {
    int minor;
    std::size_t memory;
    int expected;
  };
  const Case cases[] = {
      {9, 15 * kGiB, 64},     {9, 15 * kGiB - 1, 32}, {9, 21 * kGiB / 2, 32}, {9, 21 * kGiB / 2 - 1, 16},
      {9, 24 * kGiB, 64},     {6, 15 * kGiB, 8},      {6, 15 * kGiB - 1, 4},  {6, 21 * kGiB / 2, 4},
      {6, 2 * kGiB, 4},       {7, 32 * kGiB, 8},
  };
  for (const Case& c : cases) {
    sim::DeviceSpec spec = sim::device_spec(8, c.minor);
    spec.total_memory = c.memory;
    on_device(spec, [&] { EXPECT_EQ(xk_auto_batch(), c.expected) << "8." << c.minor << " " << c.memory; });
  }
  sim::ScopedState saved;
  sim::set_no_device(true);
  std::thread([] { EXPECT_EQ(xk_auto_batch(), 16); }).join();
}

}  // namespace
}  // namespace korvane
