// The tensor-core forms on a device (the CPU device in the CPU tree, blocks in
// both orders): the one-tile debug GEMM of turing_sm75, ampere_sm8x,
// cmp170hx_sm80, ada_sm89, blackwell_sm120 and blackwell_native_sm120 equals A * B^T with every cell
// written once, and the coordinate dump covers the tile once, each thread
// listing its candidate of the backend's family. On a GPU they run where the
// backend's module carries code for it.

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backends/default_candidate_map.h"
#include "proof/sm12_candidate_map.h"
#include "shared_ops_support.h"

namespace korvane {
namespace {

using test::DeviceArray;

class TensorCoreDevice : public test::DeviceTest {};

// Operands: the non-repeating pattern, and the extreme -128 everywhere (each
// product 16384, the largest magnitude an int8 product reaches).
std::vector<int8_t> operand(size_t count, int salt, bool extreme) {
  return extreme ? std::vector<int8_t>(count, -128) : test::pattern_bytes(count, salt);
}

TEST_F(TensorCoreDevice, DebugTileIsTheProduct) {
  int ran = 0;
  for (const auto& backend : test::shared_ops_backends()) {
    if (!backend.tensor_core) continue;
    ran += test::on_device(backend.archs, [&] {
      test::for_each_block_order([&](const std::string& order) {
        for (int k : {backend.tile_k, 4 * backend.tile_k}) {
          for (bool extreme : {false, true}) {
            SCOPED_TRACE(std::string(backend.table->name) + ", " + order + ", k " + std::to_string(k) +
                         (extreme ? ", all -128" : ", pattern"));
            const int n = backend.tile_n;
            const std::vector<int8_t> a = operand(size_t{128} * k, 1, extreme), b = operand(size_t{1} * n * k, 2, extreme);
            DeviceArray<int8_t> d_a(a), d_b(b);
            DeviceArray<int32_t> c(size_t{128} * n), counts(size_t{128} * n);
            counts.fill_bytes(0);
            ASSERT_EQ(backend.table->debug_gemm_tile(d_a.get(), d_b.get(), c.get(), counts.get(), 128, n, k, nullptr),
                      0);
            sync();
            EXPECT_EQ(c.download(), test::reference_product(a, b, 128, n, k));
            EXPECT_EQ(counts.download(), std::vector<int32_t>(size_t{128} * n, 1));
          }
        }
      });
    });
  }
  if (ran == 0) GTEST_SKIP() << "no backend of this group has code for this GPU";
}

TEST_F(TensorCoreDevice, CoordinateDumpListsEachThreadsCandidate) {
  int ran = 0;
  for (const auto& backend : test::shared_ops_backends()) {
    if (!backend.tensor_core) continue;
    const bool sm12 = backend.table == &blackwell_sm120_backend || backend.table == &blackwell_native_sm120_backend;
    ran += test::on_device(backend.archs, [&] {
      test::for_each_block_order([&](const std::string& order) {
        SCOPED_TRACE(std::string(backend.table->name) + ", " + order);
        const test::CoordinateDump dump = test::run_coordinate_dump(*backend.table);
        ASSERT_EQ(dump.result, 0);
        EXPECT_EQ(dump.meta, (std::vector<int32_t>{128, backend.threads}));
        const std::vector<uint16_t>& r = dump.rows;
        const std::vector<uint16_t>& c = dump.cols;
        std::set<std::pair<int, int>> cells;
        for (int t = 0; t < backend.threads; ++t) {
          for (int v = 0; v < 128; ++v) {
            const size_t i = static_cast<size_t>(t) * 256 + v;
            ASSERT_EQ(r[i], sm12 ? sm12_candidate_row(t, v) : default_candidate_row(t, v, 128)) << t << "/" << v;
            ASSERT_EQ(c[i], sm12 ? sm12_candidate_column(t, v) : default_candidate_column(t, v, 128)) << t << "/" << v;
            cells.insert({r[i], c[i]});
          }
        }
        EXPECT_EQ(cells.size(), size_t{128} * backend.tile_n) << "every cell of the tile owned once";
        EXPECT_EQ(cells.rbegin()->first, 127);
        EXPECT_EQ(r[backend.threads * 256], 0xffff) << "no slot beyond the block's threads";
      });
    });
  }
  if (ran == 0) GTEST_SKIP() << "no backend of this group has code for this GPU";
}

// The compute-capability-12 candidates by example: candidate 0 is rows 0, 16,
// ..., 112 and columns 0, 1, 32, 33, ..., 224, 225; candidate 255 rows 15, 31,
// ..., 127 and columns 30, 31, 62, 63, ..., 254, 255; candidate 0x41 starts at
// row 0, column 10.
TEST(Sm12Candidates, DecodeOfTheCandidateNumber) {
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(sm12_candidate_row(0, 16 * t), 16 * t);
    EXPECT_EQ(sm12_candidate_column(0, 2 * t), 32 * t);
    EXPECT_EQ(sm12_candidate_column(0, 2 * t + 1), 32 * t + 1);
    EXPECT_EQ(sm12_candidate_row(255, 16 * t), 15 + 16 * t);
    EXPECT_EQ(sm12_candidate_column(255, 2 * t), 30 + 32 * t);
    EXPECT_EQ(sm12_candidate_column(255, 2 * t + 1), 31 + 32 * t);
  }
  EXPECT_EQ(sm12_candidate_row(0x41, 0), 0);
  EXPECT_EQ(sm12_candidate_column(0x41, 0), 10);
  for (int h = 0; h < 256; ++h) {
    for (int c = 0; c < 128; ++c) {
      ASSERT_EQ(sm12_candidate_owner(sm12_candidate_row(h, c), sm12_candidate_column(h, c)), h);
      ASSERT_EQ(sm12_candidate_cell(sm12_candidate_row(h, c), sm12_candidate_column(h, c)), c);
    }
  }
}

}  // namespace
}  // namespace korvane
