// The formats of the CPU device's settings.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "korvane_sim/control.h"

namespace {

TEST(SimConfig, DeviceListFormat) {
  std::vector<korvane::sim::DeviceSpec> devices;
  std::string error;
  ASSERT_TRUE(korvane::sim::parse_device_list("8.6:NVIDIA GeForce RTX 3080:68", devices, error)) << error;
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, "NVIDIA GeForce RTX 3080");
  EXPECT_EQ(devices[0].major, 8);
  EXPECT_EQ(devices[0].minor, 6);
  EXPECT_EQ(devices[0].sm_count, 68);

  ASSERT_TRUE(korvane::sim::parse_device_list("12.0;9.0:H100 PCIe:114:81920;7.5:Tesla T4", devices, error)) << error;
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].name, "NVIDIA GeForce RTX 5090");
  EXPECT_EQ(devices[0].major, 12);
  EXPECT_EQ(devices[1].name, "H100 PCIe");
  EXPECT_EQ(devices[1].sm_count, 114);
  EXPECT_EQ(devices[1].total_memory, 81920ull << 20);
  EXPECT_EQ(devices[2].shared_per_block_optin, 65536u);

  ASSERT_TRUE(korvane::sim::parse_device_list("none", devices, error));
  EXPECT_TRUE(devices.empty());

  for (const char* bad : {"", "8", "8.x", "8.6:name:0", "8.6:name:12:abc", "8.6:a:1:2:3", "0.0", "8.6;"}) {
    EXPECT_FALSE(korvane::sim::parse_device_list(bad, devices, error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

// A fiber stack is a whole number of KiB in range: a value that would wrap
// KiB * 1024 to a tiny stack, or one read only by its prefix, is refused.
TEST(SimConfig, StackSizeFormat) {
  struct Case {
    const char* text;
    std::size_t bytes;  // 0: refused
  };
  const Case cases[] = {
      {nullptr, korvane::sim::kDefaultFiberStackBytes}, {"", korvane::sim::kDefaultFiberStackBytes},      {"1", 1024},        {"256", 256 * 1024},
      {"1048576", 1ull << 30}, {"1048577", 0},       {"0", 0},           {"-8", 0},
      {"64k", 0},              {" 64", 0},           {"18014398509481984", 0},
      {"99999999999999999999999", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "(unset)" : c.text);
    std::size_t bytes = 1;
    std::string error;
    const bool ok = korvane::sim::parse_stack_kib(c.text, bytes, error);
    EXPECT_EQ(ok, c.bytes != 0);
    if (ok) {
      EXPECT_EQ(bytes, c.bytes);
    } else {
      EXPECT_EQ(error, "'" + std::string(c.text) + "' is not a stack size in KiB from 1 to 1048576");
    }
  }
}

// The run-ahead mask is hexadecimal, whole: 1 to 16 digits, "0x" allowed.
TEST(SimConfig, RunAheadMaskFormat) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t mask;
  };
  const Case cases[] = {
      {nullptr, true, 0},     {"", true, 0},           {"5", true, 0x5},
      {"0xaA", true, 0xaa},   {"0X10", true, 0x10},    {"ffffffffffffffff", true, ~0ull},
      {"0x", false, 0},       {"1ffffffffffffffff", false, 0}, {"12g", false, 0},
      {" 5", false, 0},       {"-1", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "(unset)" : c.text);
    std::uint64_t mask = 7;
    std::string error;
    EXPECT_EQ(korvane::sim::parse_run_ahead(c.text, mask, error), c.ok);
    EXPECT_EQ(mask, c.mask);
    if (!c.ok) {
      EXPECT_EQ(error, "'" + std::string(c.text) + "' is not a mask of 1 to 16 hexadecimal digits");
    }
  }
}

// The thread order is one of three words, the shuffle's seed a whole decimal
// number that fits 64 bits.
TEST(SimConfig, ThreadOrderFormat) {
  using korvane::sim::ThreadOrder;
  struct Case {
    const char* text;
    bool ok;
    ThreadOrder order;
    std::uint64_t seed;
  };
  const Case cases[] = {
      {nullptr, true, ThreadOrder::Forward, 0},
      {"", true, ThreadOrder::Forward, 0},
      {"forward", true, ThreadOrder::Forward, 0},
      {"reverse", true, ThreadOrder::Reverse, 0},
      {"shuffle:0", true, ThreadOrder::Shuffle, 0},
      {"shuffle:42", true, ThreadOrder::Shuffle, 42},
      {"shuffle:18446744073709551615", true, ThreadOrder::Shuffle, ~0ull},
      {"shuffle:18446744073709551616", false, ThreadOrder::Forward, 0},
      {"shuffle:000000000000000000001", false, ThreadOrder::Forward, 0},
      {"shuffle", false, ThreadOrder::Forward, 0},
      {"shuffle:", false, ThreadOrder::Forward, 0},
      {"shuffle:12x", false, ThreadOrder::Forward, 0},
      {"shuffle:-1", false, ThreadOrder::Forward, 0},
      {"shuffle: 1", false, ThreadOrder::Forward, 0},
      {"Reverse", false, ThreadOrder::Forward, 0},
      {"reverse ", false, ThreadOrder::Forward, 0},
      {"1", false, ThreadOrder::Forward, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "(unset)" : c.text);
    ThreadOrder order = ThreadOrder::Reverse;
    std::uint64_t seed = 9;
    std::string error;
    EXPECT_EQ(korvane::sim::parse_thread_order(c.text, order, seed, error), c.ok);
    EXPECT_EQ(order, c.order);
    EXPECT_EQ(seed, c.seed);
    if (!c.ok) {
      EXPECT_EQ(error, "'" + std::string(c.text) +
                           "' is not forward, reverse or shuffle:SEED (SEED a decimal number below 2^64)");
    }
  }
}

}  // namespace
