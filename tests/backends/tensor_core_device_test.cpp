// The tensor-core forms on a device (the CPU device in the CPU tree, blocks in
// both orders): the one-tile debug GEMM of turing_sm75, ampere_sm8x and
// cmp170hx_sm80 equals A * B^T with every cell written once, and the
// coordinate dump covers the 128 x 128 tile once. On a GPU they run where the
// backend's module carries code for it.

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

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
            const std::vector<int8_t> a = operand(size_t{128} * k, 1, extreme), b = operand(size_t{128} * k, 2, extreme);
            DeviceArray<int8_t> d_a(a), d_b(b);
            DeviceArray<int32_t> c(128 * 128), counts(128 * 128);
            counts.fill_bytes(0);
            ASSERT_EQ(backend.table->debug_gemm_tile(d_a.get(), d_b.get(), c.get(), counts.get(), 128, 128, k, nullptr),
                      0);
            sync();
            EXPECT_EQ(c.download(), test::reference_product(a, b, 128, 128, k));
            EXPECT_EQ(counts.download(), std::vector<int32_t>(128 * 128, 1));
          }
        }
      });
    });
  }
  if (ran == 0) GTEST_SKIP() << "no backend of this group has code for this GPU";
}

TEST_F(TensorCoreDevice, CoordinateDumpCoversTheTileOnce) {
  int ran = 0;
  for (const auto& backend : test::shared_ops_backends()) {
    if (!backend.tensor_core) continue;
    ran += test::on_device(backend.archs, [&] {
      test::for_each_block_order([&](const std::string& order) {
        SCOPED_TRACE(std::string(backend.table->name) + ", " + order);
        const test::CoordinateDump dump = test::run_coordinate_dump(*backend.table);
        ASSERT_EQ(dump.result, 0);
        EXPECT_EQ(dump.meta, (std::vector<int32_t>{128, 128}));
        const std::vector<uint16_t>& r = dump.rows;
        const std::vector<uint16_t>& c = dump.cols;
        std::set<std::pair<int, int>> cells;
        for (int t = 0; t < 128; ++t) {
          for (int v = 0; v < 128; ++v) cells.insert({r[t * 256 + v], c[t * 256 + v]});
        }
        EXPECT_EQ(cells.size(), 128u * 128u);
        EXPECT_LT(cells.rbegin()->first, 128);
      });
    });
  }
  if (ran == 0) GTEST_SKIP() << "no backend of this group has code for this GPU";
}

}  // namespace
}  // namespace korvane
