// The search slots of the datacenter Blackwell tables print their line and
// abort the process (SIGABRT), whatever they are given.

#include "backends/datacenter_blackwell.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "backends/backend_tables.h"

namespace korvane {
namespace {

std::string line_of(const std::string& name) {
  return "^" + name + ": datacenter Blackwell \\(B200/B300\\) backend was not built into this binary\n$";
}

TEST(DatacenterBlackwellDeathTest, SearchSlotsPrintTheirLineAndAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(tovin_blackwell_b200_headless_mine_raw(nullptr, nullptr, 256, 512, 256, nullptr, nullptr, nullptr,
                                                     nullptr, 128, nullptr, nullptr),
              testing::KilledBySignal(SIGABRT), line_of("tovin_blackwell_b200_headless_mine_raw"));
  EXPECT_EXIT(tovin_blackwell_b200_sparse_headless_mine_raw(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0,
                                                            0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              testing::KilledBySignal(SIGABRT), line_of("tovin_blackwell_b200_sparse_headless_mine_raw"));
  EXPECT_EXIT(tovin_blackwell_b300_headless_mine_raw(nullptr, nullptr, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, 0,
                                                     nullptr, nullptr),
              testing::KilledBySignal(SIGABRT), line_of("tovin_blackwell_b300_headless_mine_raw"));
  EXPECT_EXIT(tovin_blackwell_b300_sparse_headless_mine_raw(
                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                  nullptr, 128, 256, 128, 128, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              testing::KilledBySignal(SIGABRT), line_of("tovin_blackwell_b300_sparse_headless_mine_raw"));
}

}  // namespace
}  // namespace korvane
