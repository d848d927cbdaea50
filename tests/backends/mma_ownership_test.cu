// The accumulator ownership of the three tensor-core tile configurations,
// computed on the host from the same CuTe types the kernels use: 128 threads
// of 128 values each cover the 128 x 128 tile exactly once.

#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "backends/tensor_core_tiles.cuh"

namespace korvane {
namespace {

template <class Tile>
void expect_tile_covered_once(const char* name) {
  std::set<std::pair<int, int>> cells;
  for (int t = 0; t < Tile::kThreads; ++t) {
    auto owned = tc::owned_cells(typename Tile::Mma{}, t);
    ASSERT_EQ(static_cast<int>(cute::size(owned)), Tile::kValuesPerThread) << name;
    for (int v = 0; v < cute::size(owned); ++v) {
      const int row = cute::get<0>(owned(v)), col = cute::get<1>(owned(v));
      ASSERT_TRUE(row >= 0 && row < 128 && col >= 0 && col < 128) << name;
      cells.insert({row, col});
    }
  }
  EXPECT_EQ(cells.size(), 128u * 128u) << name;
}

TEST(MmaOwnership, EachTileConfigurationCoversTheTileOnce) {
  expect_tile_covered_once<tc::TuringTile>("turing_sm75");
  expect_tile_covered_once<tc::AmpereTile>("ampere_sm8x");
  expect_tile_covered_once<tc::Cmp170hxTile>("cmp170hx_sm80");
}

// The atoms' documented layouts: thread 0 of the 8x8x16 atom holds (0,0) and
// (0,1); of the 16x8x32 atom (0,0), (0,1), (8,0), (8,1).
TEST(MmaOwnership, FirstValuesOfThreadZero) {
  auto turing = tc::owned_cells(tc::TuringTile::Mma{}, 0);
  EXPECT_EQ(cute::get<1>(turing(1)), 1);
  auto ampere = tc::owned_cells(tc::AmpereTile::Mma{}, 0);
  EXPECT_EQ(cute::get<0>(ampere(2)), 8);
  EXPECT_EQ(cute::get<1>(ampere(3)), 1);
}

}  // namespace
}  // namespace korvane
