#pragma once

// Cell ownership of the compute-capability-12 kernel family (a search on a
// device of compute capability 12 without the xk engine): a 128 x 256 tile
// holds 256 candidates of 8 rows x 16 columns. Candidate h (0 <= h < 256) is
// the sub-tile (u, v) with
//   u = bits 2-5 of h,  v = 2 (bits 0-1 of h | bits 6-7 of h << 2)
//   rows    u + 16 t             (t = 0 .. 7)
//   columns v + 32 t, v + 32 t + 1
// so v is always even. Its cell c (0 <= c < 128) is row c / 16, column c mod 16
// of those lists, both ascending: row-major, the order a report lists them.
// The search kernel, its coordinate dump, the CPU resolve of a hit and the
// verifier all read cells through these functions.

#include <cstdint>

#include "app/host_device.h"

namespace korvane {

inline constexpr int kSm12TileRows = 128;
inline constexpr int kSm12TileColumns = 256;
inline constexpr int kSm12CandidateRows = 8;
inline constexpr int kSm12CandidateColumns = 16;
inline constexpr int kSm12CandidateCells = kSm12CandidateRows * kSm12CandidateColumns;
inline constexpr int kSm12Candidates = kSm12TileRows * kSm12TileColumns / kSm12CandidateCells;
static_assert(kSm12Candidates == 256);

// u and v of candidate h (only its low eight bits count).
KV_HD constexpr int sm12_row_offset(uint32_t h) { return static_cast<int>((h >> 2) & 15u); }
KV_HD constexpr int sm12_column_offset(uint32_t h) { return static_cast<int>(2 * ((h & 3u) | (((h >> 6) & 3u) << 2))); }

KV_HD constexpr int sm12_candidate_row(int h, int cell) {
  return sm12_row_offset(static_cast<uint32_t>(h)) + 16 * (cell / kSm12CandidateColumns);
}

KV_HD constexpr int sm12_candidate_column(int h, int cell) {
  const int c = cell % kSm12CandidateColumns;
  return sm12_column_offset(static_cast<uint32_t>(h)) + 32 * (c / 2) + c % 2;
}

// The candidate whose sub-tile holds tile cell (row, column), and the cell's number there.
KV_HD constexpr int sm12_candidate_owner(int row, int column) {
  const int u = row % 16;
  const int p = column % 32 / 2;
  return (u << 2) | (p & 3) | ((p >> 2) << 6);
}

KV_HD constexpr int sm12_candidate_cell(int row, int column) {
  return row / 16 * kSm12CandidateColumns + 2 * (column / 32) + column % 2;
}

}  // namespace korvane
