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

// Slots 3 and 4 are the model's own entries; every other slot is the
// blackwell_native_sm120 operation, and both tables are split-capable.
TEST(DatacenterBlackwell, TablesReuseTheNativeOperations) {
  const MiningBackend& native = blackwell_native_sm120_backend;
  struct Model {
    const MiningBackend& table;
    HeadlessMineRawFn raw;
    SparseHeadlessMineRawFn sparse;
  };
  for (const Model& m : {Model{blackwell_b200_sm100_backend, tovin_blackwell_b200_headless_mine_raw,
                              tovin_blackwell_b200_sparse_headless_mine_raw},
                        Model{blackwell_b300_sm103_backend, tovin_blackwell_b300_headless_mine_raw,
                              tovin_blackwell_b300_sparse_headless_mine_raw}}) {
    SCOPED_TRACE(m.table.name);
    EXPECT_EQ(m.table.headless_mine_raw, m.raw);
    EXPECT_EQ(m.table.sparse_headless_mine_raw, m.sparse);
    EXPECT_EQ(m.table.fill_int8, native.fill_int8);
    EXPECT_EQ(m.table.noise_gen, native.noise_gen);
    EXPECT_EQ(m.table.apply_sparse_noise, native.apply_sparse_noise);
    EXPECT_EQ(m.table.sparse_headless_mine_debug, native.sparse_headless_mine_debug);
    EXPECT_EQ(m.table.dump_headless_coords, native.dump_headless_coords);
    EXPECT_EQ(m.table.debug_gemm_tile, native.debug_gemm_tile);
    EXPECT_EQ(m.table.signal_header_bytes, native.signal_header_bytes);
    EXPECT_EQ(m.table.signal_sync_bytes, native.signal_sync_bytes);
    EXPECT_EQ(m.table.debug_tile_m, native.debug_tile_m);
    EXPECT_EQ(m.table.debug_tile_n, native.debug_tile_n);
    EXPECT_EQ(m.table.debug_tile_k, native.debug_tile_k);
    EXPECT_EQ(m.table.debug_col_group, native.debug_col_group);
    EXPECT_TRUE(is_split_sparse_headless(m.table));
  }
}

// Through the table, as the driver reaches it: blackwell-b200's search slot.
TEST(DatacenterBlackwellDeathTest, TheTableSlotAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(blackwell_b200_sm100_backend.headless_mine_raw(nullptr, nullptr, 256, 512, 256, nullptr, nullptr,
                                                             nullptr, nullptr, 128, nullptr, nullptr),
              testing::KilledBySignal(SIGABRT), line_of("tovin_blackwell_b200_headless_mine_raw"));
}

}  // namespace
}  // namespace korvane
