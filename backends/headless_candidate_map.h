#pragma once

// Cell ownership of the default search family: which accumulator cells of a
// block tile one search thread owns (its candidate), and so which rows of A'
// and B' a share's proof opens.
//
// A candidate is 2 rows x 64 consecutive columns of the tile. With
// w = thread / 32, lane = thread % 32 and G = tile_height / 64 row groups:
//   rows    r = lane + 64 * (w mod G)  and  r + 32
//   columns c0 = 64 * (w div G)  ...  c0 + 63
// so the 32 lanes of a warp cover 64 rows of one 64-column group, and the
// warps walk down the row groups first, then across the column groups.
// Cell i of a candidate is row-major over its rows and columns, both
// ascending: row index i / 64, column index i % 64. The search kernels, the
// coordinate dump, the header's rows/cols lists and the dump records all use
// this cell order.

#include <cstdint>

#include "app/host_device.h"

namespace korvane {

inline constexpr int kCandidateRows = 2;
inline constexpr int kCandidateCols = 64;
inline constexpr int kCandidateCells = kCandidateRows * kCandidateCols;
inline constexpr int kCandidateRowStride = 32;  // the second row is the first + 32
inline constexpr int kCandidateRowGroup = 64;   // rows covered by one warp

// Threads of a block that tiles tile_height x tile_width with candidates.
KV_HD int candidate_threads_per_block(int tile_height, int tile_width) {
  return (tile_height / kCandidateRowGroup) * (tile_width / kCandidateCols) * 32;
}

// Row (within the tile) of row index r (0 or 1) of thread's candidate.
KV_HD int candidate_row(int thread, int r, int tile_height) {
  const int groups = tile_height / kCandidateRowGroup;
  return (thread & 31) + kCandidateRowGroup * ((thread >> 5) % groups) + kCandidateRowStride * r;
}

// First column (within the tile) of thread's candidate.
KV_HD int candidate_first_col(int thread, int tile_height) {
  const int groups = tile_height / kCandidateRowGroup;
  return kCandidateCols * ((thread >> 5) / groups);
}

KV_HD int candidate_cell_row(int thread, int cell, int tile_height) {
  return candidate_row(thread, cell / kCandidateCols, tile_height);
}

KV_HD int candidate_cell_col(int thread, int cell, int tile_height) {
  return candidate_first_col(thread, tile_height) + cell % kCandidateCols;
}

}  // namespace korvane
