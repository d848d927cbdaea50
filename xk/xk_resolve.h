#pragma once

// The CPU resolve of a compute-capability-12 jackpot. Without the xk engine a
// device of compute capability 12 searches in 128 x 256 tiles whose
// candidates are 8 x 16 sub-tiles (proof/sm12_candidate_map.h), and a report
// is trusted only for its tile: xk_resolve_jackpot copies the tile's rows of
// the noised operands to the host and recomputes sub-tile hashes with the
// transcript reference until one meets the target.
//
// hint: the report's candidate number; a value up to 255 is tried first, as
// the sub-tile it decodes to. Then (or at once for a hint above 255) every
// candidate sub-tile is tried, row offset u = 0..15 outer, column offset v =
// 0, 2, ..., 30 inner: the 256 sub-tiles a search can report. The first hit
// gives the 8 rows of A and 16 rows of B (ascending) and its hash as the
// result; no hit gives the empty record, and with TOVIN_XK_RESOLVE_DBG set one
// "[xk-resolve] MISS" line on stderr.
//
// A failed copy throws check_cuda's error ("gemm resolve copy A tile", "...
// B tile", "... key", "... target"). A tile that does not lie inside the
// config's m x n is not read: the result is the empty record.

#include <cstdint>

#include "app/config.h"
#include "proof/opening_indices.h"

namespace korvane {

// a_noised, b_noised: device operands (m x k and n x k, row-major); key: the
// device's 32-byte a_noise_seed; target: the device's share target (eight
// words, least significant first).
OpeningIndices xk_resolve_jackpot(const int8_t* a_noised, const int8_t* b_noised, const uint8_t* key,
                                  const uint32_t* target, int32_t tile_row, int32_t tile_col, const Config& config,
                                  uint32_t hint);

}  // namespace korvane
