#pragma once

// The size rule of the plain SIMT search of the volta_sm70, cmp170hx_dp2a_int
// and cmp170hx_scalar_int backends (headless_search.cuh), for its launches and
// for the host, which refuses a shape before anything is launched.

#include "backends/default_candidate_map.h"

namespace korvane::headless_search {

constexpr int kTileRows = kDefaultTileRows;     // rows of A per block: tile_height
constexpr int kTileCols = kDefaultTileColumns;  // rows of B per block: tile_width
constexpr int kGroupK = 4;                      // k values per packed operand word

// Whole tiles, whole fold intervals, and fold intervals of whole packed words.
inline bool search_shape_ok(int m, int n, int k, int rank) {
  return m > 0 && n > 0 && k > 0 && rank > 0 && m % kTileRows == 0 && n % kTileCols == 0 &&
         rank % kGroupK == 0 && k % rank == 0;
}

}  // namespace korvane::headless_search
