// The tensor-core searches' launch arithmetic, on the host: the size rule of
// each tile shape, the one-dimensional grid with its row groups, and the
// block-to-tile map that covers every real tile exactly once.

#include "backends/search_grid.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "backends/tensor_core_tile_shapes.h"

namespace korvane {
namespace {

struct Backend {
  const char* name;
  TensorCoreTileShape tile;
  int row_group;
};

const Backend kBackends[] = {
    {"turing_sm75", kTuringTileShape, kTuringRowGroup},  {"ampere_sm8x", kAmpereTileShape, kAmpereRowGroup},
    {"cmp170hx_sm80", kCmp170hxTileShape, kCmp170hxRowGroup}, {"ada_sm89", kAdaTileShape, kAdaRowGroup},
    {"blackwell_sm120", kAdaTileShape, kBlackwellRowGroup},
};

int64_t blocks(const Backend& b, int m, int n) {
  return search_grid_blocks(m, n, b.tile.tile_m, b.tile.tile_n, b.row_group).value_or(-1);
}

TEST(SearchGrid, BlockCountsOfTheExamples) {
  const Backend& turing = kBackends[0];
  const Backend& ampere = kBackends[1];
  const Backend& cmp = kBackends[2];
  const Backend& ada = kBackends[3];
  const Backend& blackwell = kBackends[4];
  for (const Backend* b : {&turing, &ampere}) {
    EXPECT_EQ(blocks(*b, 128, 128), 8) << b->name;
    EXPECT_EQ(blocks(*b, 1024, 256), 16) << b->name;
    EXPECT_EQ(blocks(*b, 131072, 131072), 1048576) << b->name;
  }
  EXPECT_EQ(blocks(cmp, 128, 128), 16);
  EXPECT_EQ(blocks(cmp, 1024, 256), 32);
  EXPECT_EQ(blocks(cmp, 131072, 131072), 1048576);
  // (n / 256) x R, R = m / 128 rounded up to the row group.
  EXPECT_EQ(blocks(ada, 1024, 512), 128);
  EXPECT_EQ(blocks(blackwell, 1024, 512), 256);
  EXPECT_EQ(blocks(ada, 131072, 256), 1024);
  EXPECT_EQ(blocks(blackwell, 131072, 256), 1024);
  EXPECT_EQ(blocks(ada, 131072, 131072), 512 * 1024);
  // A grid wider than 2^31 - 1 blocks is refused, not truncated.
  EXPECT_FALSE(search_grid_blocks(1 << 30, 1 << 30, 128, 128, 8).has_value());
}

TEST(SearchGrid, EveryRealTileOnceAndPaddingBeyondM) {
  for (const Backend& b : kBackends) {
    for (const auto& [m, n] : {std::pair{128, 512}, std::pair{1024, 256}, std::pair{128 * 37, 1024}}) {
      SCOPED_TRACE(std::string(b.name) + " m " + std::to_string(m) + " n " + std::to_string(n));
      const uint32_t row_tiles = m / b.tile.tile_m, col_tiles = n / b.tile.tile_n;
      std::set<std::pair<uint32_t, uint32_t>> seen;
      int64_t padding = 0;
      for (int64_t i = 0; i < blocks(b, m, n); ++i) {
        const SearchTile t = search_block_tile(static_cast<uint32_t>(i), col_tiles, b.row_group);
        ASSERT_LT(t.col, col_tiles);
        if (t.row >= row_tiles) {
          ++padding;
          continue;
        }
        EXPECT_TRUE(seen.insert({t.row, t.col}).second) << "tile " << t.row << "," << t.col << " twice";
      }
      EXPECT_EQ(seen.size(), size_t{row_tiles} * col_tiles);
      EXPECT_EQ(padding, blocks(b, m, n) - int64_t{row_tiles} * col_tiles);
    }
  }
  // Within a group the blocks walk its row tiles first: block 1 is row tile 1.
  EXPECT_EQ(search_block_tile(1, 4, 8).row, 1u);
  EXPECT_EQ(search_block_tile(8, 4, 8).col, 1u);
  EXPECT_EQ(search_block_tile(32, 4, 8).row, 8u);
}

TEST(SearchGrid, SizeRules) {
  struct Case {
    int m, n, k, rank;
    bool turing_ampere, cmp, ada;
  };
  const Case cases[] = {
      {256, 256, 4096, 128, true, true, true},     {100, 256, 4096, 128, false, false, false},
      {256, 128, 4096, 128, true, true, false},    {256, 256, 4096, 64, true, false, false},
      {256, 256, 4096, 192, true, false, false},   {256, 256, 192, 64, true, false, false},
      {256, 256, 4096, 256, true, true, true},     {256, 256, 4096, 0, false, false, false},
      {0, 256, 4096, 128, false, false, false},    {256, 256, 4000, 128, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.m) + " " + std::to_string(c.n) + " " + std::to_string(c.k) + " " +
                 std::to_string(c.rank));
    EXPECT_EQ(tensor_core_search_shape_ok(kTuringTileShape, c.m, c.n, c.k, c.rank), c.turing_ampere);
    EXPECT_EQ(tensor_core_search_shape_ok(kAmpereTileShape, c.m, c.n, c.k, c.rank), c.turing_ampere);
    EXPECT_EQ(tensor_core_search_shape_ok(kCmp170hxTileShape, c.m, c.n, c.k, c.rank), c.cmp);
    EXPECT_EQ(tensor_core_search_shape_ok(kAdaTileShape, c.m, c.n, c.k, c.rank), c.ada);
  }
}

}  // namespace
}  // namespace korvane
