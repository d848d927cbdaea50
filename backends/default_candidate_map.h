#pragma once

// Cell ownership of the default kernel family (every backend but hopper_sm90,
// the xk engine and compute capability 12 without xk): in a tile of
// tile_height rows, thread t = 32 w + lane holds one candidate of 2 rows x 64
// columns,
//   rows    lane + 64 (w mod G) and that row + 32      (G = tile_height / 64)
//   columns 64 (w div G) ... 64 (w div G) + 63
// and its cell v (0 <= v < 128) is row v / 64 of the pair, column v mod 64 of
// the group: row-major over the candidate's cells, the order in which a report
// lists them. The coordinate dumps write this map; the search kernels and the
// jackpot replay read cells through it. default_candidate_owner and
// default_candidate_cell invert it: the thread whose candidate holds a tile
// cell, and the cell's number there.

#include <cstdint>

#include "app/host_device.h"

namespace korvane {

inline constexpr int kDefaultCandidateRows = 2;
inline constexpr int kDefaultCandidateColumns = 64;
inline constexpr int kDefaultCandidateCells = kDefaultCandidateRows * kDefaultCandidateColumns;
inline constexpr int kDefaultTileRows = 128;
inline constexpr int kDefaultTileColumns = 128;
inline constexpr int kDefaultTileThreads = kDefaultTileRows * kDefaultTileColumns / kDefaultCandidateCells;
static_assert(kDefaultTileThreads == 128);

KV_HD constexpr int default_candidate_row(int thread, int value, int tile_height) {
  const int groups = tile_height / 64;
  return (thread % 32) + 64 * ((thread / 32) % groups) + 32 * (value / kDefaultCandidateColumns);
}

KV_HD constexpr int default_candidate_column(int thread, int value, int tile_height) {
  const int groups = tile_height / 64;
  return kDefaultCandidateColumns * ((thread / 32) / groups) + value % kDefaultCandidateColumns;
}

KV_HD constexpr int default_candidate_owner(int row, int column, int tile_height) {
  const int groups = tile_height / 64;
  return row % 32 + 32 * (row / 64 + groups * (column / kDefaultCandidateColumns));
}

KV_HD constexpr int default_candidate_cell(int row, int column) {
  return (row / 32) % 2 * kDefaultCandidateColumns + column % kDefaultCandidateColumns;
}

}  // namespace korvane
