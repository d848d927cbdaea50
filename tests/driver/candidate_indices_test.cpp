// Opening indices of a search report: the cc-12 sub-tile rule, the listed cells
// (deduplicated and sorted), the clamp of a corrupt cell count.

#include "driver/candidate_indices.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace korvane {
namespace {

HostSignalHeader report(uint32_t tile_row, uint32_t tile_col, int32_t height, int32_t width) {
  HostSignalHeader h;
  std::memset(&h, 0, sizeof(h));
  h.state = kSignalStateFound;
  h.tile_row = tile_row;
  h.tile_col = tile_col;
  h.tile_height = height;
  h.tile_width = width;
  return h;
}

std::vector<uint64_t> range(uint64_t first, uint64_t count) {
  std::vector<uint64_t> v;
  for (uint64_t i = 0; i < count; ++i) v.push_back(first + i);
  return v;
}

// Compute capability 12 without xk: the candidate number names an 8 x 16
// sub-tile, rows u + 16t and columns v + 32t, v + 32t + 1.
TEST(OpeningIndices, Cc12CandidateSubTile) {
  HostSignalHeader h = report(3, 2, 128, 256);
  const uint64_t row_base = 3 * 128;
  const uint64_t col_base = 2 * 256;
  struct Row {
    int32_t thread;
    uint64_t u;
    uint64_t v;
  };
  const Row rows[] = {{0, 0, 0}, {255, 15, 30}, {0x41, 0, 10}, {0x3c, 15, 0}, {0x83, 0, 22}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.thread);
    h.candidate_thread = row.thread;
    const OpeningIndices idx = opening_indices_from_header(h, true);
    std::vector<uint64_t> want_rows, want_cols;
    for (uint64_t t = 0; t < 8; ++t) {
      want_rows.push_back(row_base + row.u + 16 * t);
      want_cols.push_back(col_base + row.v + 32 * t);
      want_cols.push_back(col_base + row.v + 32 * t + 1);
    }
    EXPECT_EQ(idx.rows, want_rows);
    EXPECT_EQ(idx.cols, want_cols);
    EXPECT_EQ(idx.kernel_hash, (std::array<uint8_t, 32>{}));
  }
}

TEST(OpeningIndices, ListedCellsAreDistinctAndAscending) {
  HostSignalHeader h = report(1, 4, 64, 64);
  h.cell_count = 3;
  const uint16_t rows[] = {5, 5, 9};
  const uint16_t cols[] = {63, 0, 63};
  std::memcpy(h.rows, rows, sizeof(rows));
  std::memcpy(h.cols, cols, sizeof(cols));
  h.rows[3] = 77;  // past cell_count: ignored
  const OpeningIndices idx = opening_indices_from_header(h, false);
  EXPECT_EQ(idx.rows, (std::vector<uint64_t>{69, 73}));
  EXPECT_EQ(idx.cols, (std::vector<uint64_t>{256, 319}));

  h.cell_count = 0;
  const OpeningIndices none = opening_indices_from_header(h, false);
  EXPECT_TRUE(none.rows.empty());
  EXPECT_TRUE(none.cols.empty());
}

TEST(OpeningIndices, DefaultFamilyPattern) {
  // Rows {r, r+32} x 64 consecutive columns, listed cell by cell (128 cells).
  HostSignalHeader h = report(2, 1, 64, 64);
  h.cell_count = 128;
  for (int i = 0; i < 128; ++i) {
    h.rows[i] = static_cast<uint16_t>(7 + (i / 64) * 32);
    h.cols[i] = static_cast<uint16_t>(i % 64);
  }
  const OpeningIndices idx = opening_indices_from_header(h, false);
  EXPECT_EQ(idx.rows, (std::vector<uint64_t>{135, 167}));
  EXPECT_EQ(idx.cols, range(64, 64));
}

TEST(OpeningIndices, CorruptCellCountIsClampedToTheLists) {
  HostSignalHeader h = report(0, 0, 64, 64);
  h.cell_count = 60000;
  for (int i = 0; i < kMaxCandidateCells; ++i) {
    h.rows[i] = static_cast<uint16_t>(i);
    h.cols[i] = static_cast<uint16_t>(1000 + i);
  }
  // The bytes after the column list belong to other fields; they must not be read as cells.
  h.tile_height = 64;
  const OpeningIndices idx = opening_indices_from_header(h, false);
  EXPECT_EQ(idx.rows, range(0, 256));
  EXPECT_EQ(idx.cols, range(1000, 256));
}

TEST(OpeningIndices, XkCandidateTile) {
  const OpeningIndices idx = xk_candidate_indices(32, 4294967290u);
  EXPECT_EQ(idx.rows, range(32, 16));
  ASSERT_EQ(idx.cols.size(), 16u);
  EXPECT_EQ(idx.cols[0], 4294967290u);
  EXPECT_EQ(idx.cols[6], 0u);  // 32-bit arithmetic wraps before widening
}

}  // namespace
}  // namespace korvane
