// The search layout against NVIDIA's statement of the m16n8k32 fragments
// (CuTe's MMA_Traits of SM80_16x8x32_S32S8S8S32_TN): a lane's 16 bytes of a
// unit are its A fragment, and its registers 0/2 and 1/3 its B fragments of
// the unit's rows 0..7 and 8..15.

#include <gtest/gtest.h>

#include <cute/atom/mma_traits_sm80.hpp>
#include <set>

#include "xk/xk_layout.h"

namespace korvane {
namespace {

using Traits = cute::MMA_Traits<cute::SM80_16x8x32_S32S8S8S32_TN>;

TEST(XkLayout, LaneBytesAreTheMmaFragments) {
  const auto a_layout = typename Traits::ALayout{};  // (thread, value) -> m + 16 k
  const auto b_layout = typename Traits::BLayout{};  // (thread, value) -> n + 8 k
  std::set<int> unit_bytes;
  for (int lane = 0; lane < 32; ++lane) {
    for (int v = 0; v < 16; ++v) {
      const int a = a_layout(lane, v);
      EXPECT_EQ(xk_layout::unit_row(lane, v), a % 16) << "lane " << lane << " value " << v;
      EXPECT_EQ(xk_layout::unit_k(lane, v), a / 16) << "lane " << lane << " value " << v;
      const int row = xk_layout::unit_row(lane, v);
      const int k = xk_layout::unit_k(lane, v);
      EXPECT_EQ(xk_layout::element_offset(static_cast<uint64_t>(row), static_cast<uint64_t>(k), 32),
                static_cast<uint64_t>(16 * lane + v));
      unit_bytes.insert(32 * row + k);
      // Register v / 4 of the lane as a B register: 0 and 2 hold rows 0..7
      // (B values 0..7), 1 and 3 rows 8..15.
      const int reg = v / 4;
      const int b_value = 4 * (reg / 2) + v % 4;
      const int b = b_layout(lane, b_value);
      EXPECT_EQ(row % 8, b % 8) << "lane " << lane << " value " << v;
      EXPECT_EQ(row / 8, reg % 2);
      EXPECT_EQ(k, b / 8) << "lane " << lane << " value " << v;
    }
  }
  EXPECT_EQ(unit_bytes.size(), 512u) << "the unit's 512 bytes, each once";
}

TEST(XkLayout, UnitsAreRowUnitMajor) {
  EXPECT_EQ(xk_layout::unit_offset(0, 1, 4096), 512u);
  EXPECT_EQ(xk_layout::unit_offset(1, 0, 4096), 512u * 128);
  EXPECT_EQ(xk_layout::element_offset(16, 32, 4096), 512u * 129);
  EXPECT_EQ(xk_layout::element_offset(255, 4095, 4096), 256u * 4096 - 1);
}

}  // namespace
}  // namespace korvane
