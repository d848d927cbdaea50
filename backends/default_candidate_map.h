#pragma once

// Cell ownership of the default kernel family's plain search kernels (128 x 128
// output tile, 128 threads): thread t = 32 w + lane holds one candidate of
// 2 rows x 64 columns,
//   rows    lane + 64 (w mod G) and that row + 32      (G = tile_height / 64)
//   columns 64 (w div G) ... 64 (w div G) + 63
// and its accumulator value v (0 <= v < 128) is row v / 64 of the pair,
// column v mod 64 of the group: row-major over the candidate's cells, the order
// in which a report lists them. The coordinate dump writes this map; the
// search kernels and the jackpot replay read cells through it.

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

KV_HD int default_candidate_row(int thread, int value, int tile_height) {
  const int groups = tile_height / 64;
  return (thread % 32) + 64 * ((thread / 32) % groups) + 32 * (value / kDefaultCandidateColumns);
}

KV_HD int default_candidate_column(int thread, int value, int tile_height) {
  const int groups = tile_height / 64;
  return kDefaultCandidateColumns * ((thread / 32) / groups) + value % kDefaultCandidateColumns;
}

}  // namespace korvane
