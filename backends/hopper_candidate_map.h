#pragma once

// Cell ownership of the Hopper search (128 x 256 output tile, 256 candidate
// threads: the two consumer warpgroups). A candidate is what one thread's
// wgmma m64n256 accumulators hold: candidate thread t = 128 g + 32 w + l
// (warpgroup g, warp w, lane l) owns
//   rows    R = 64 g + 16 w + l / 4 and R + 8
//   columns 2 (l mod 4) + 8 p and that + 1, p = 0 .. 31
// (row group g, column group l mod 4, t' = 8 w + l / 4 in the Hopper family's
// terms). Cell c (0 <= c < 128) is row c / 64 of the pair and column number
// c mod 64 of the candidate's columns, both ascending: the order in which a
// report lists them. The coordinate dump writes this map.

#include "app/host_device.h"

namespace korvane {

inline constexpr int kHopperTileRows = 128;
inline constexpr int kHopperTileColumns = 256;
inline constexpr int kHopperCandidateColumns = 64;
inline constexpr int kHopperCandidateCells = 2 * kHopperCandidateColumns;
inline constexpr int kHopperCandidateThreads = kHopperTileRows * kHopperTileColumns / kHopperCandidateCells;
static_assert(kHopperCandidateThreads == 256);

KV_HD constexpr int hopper_candidate_row(int thread, int cell) {
  const int lane = thread % 32;
  return 64 * (thread / 128) + 16 * ((thread / 32) % 4) + lane / 4 + 8 * (cell / kHopperCandidateColumns);
}

KV_HD constexpr int hopper_candidate_column(int thread, int cell) {
  const int j = cell % kHopperCandidateColumns;
  return 2 * (thread % 4) + 8 * (j / 2) + j % 2;
}

// The map as a candidate family (the form report publication takes).
struct HopperCandidates {
  static constexpr int kCells = kHopperCandidateCells;
  static KV_HD constexpr int row(int thread, int cell) { return hopper_candidate_row(thread, cell); }
  static KV_HD constexpr int column(int thread, int cell) { return hopper_candidate_column(thread, cell); }
};

}  // namespace korvane
