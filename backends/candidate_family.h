#pragma once

// The candidate families of the tensor-core searches as types, so a kernel
// template names the family whose candidates it hashes and reports. Each
// gives, for a tile of TileHeight rows: the cells of candidate t (cell c in
// report order) and, the other way, the candidate holding a tile cell and the
// cell's number there.

#include "app/host_device.h"
#include "backends/default_candidate_map.h"
#include "proof/sm12_candidate_map.h"

namespace korvane {

// rows {r, r + 32} x 64 columns: every backend but Hopper, xk and compute capability 12.
template <int TileHeight>
struct DefaultCandidates {
  static constexpr int kCells = kDefaultCandidateCells;
  static KV_HD constexpr int row(int thread, int cell) { return default_candidate_row(thread, cell, TileHeight); }
  static KV_HD constexpr int column(int thread, int cell) {
    return default_candidate_column(thread, cell, TileHeight);
  }
  static KV_HD constexpr int owner(int row, int column) { return default_candidate_owner(row, column, TileHeight); }
  static KV_HD constexpr int cell(int row, int column) { return default_candidate_cell(row, column); }
};

// 8 x 16 sub-tiles of a 128 x 256 tile: compute capability 12 without xk.
struct Sm12Candidates {
  static constexpr int kCells = kSm12CandidateCells;
  static KV_HD constexpr int row(int thread, int cell) { return sm12_candidate_row(thread, cell); }
  static KV_HD constexpr int column(int thread, int cell) { return sm12_candidate_column(thread, cell); }
  static KV_HD constexpr int owner(int row, int column) { return sm12_candidate_owner(row, column); }
  static KV_HD constexpr int cell(int row, int column) { return sm12_candidate_cell(row, column); }
};

}  // namespace korvane
