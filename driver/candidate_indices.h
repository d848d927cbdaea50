#pragma once

// The rows a share's proof opens (proof/opening_indices.h), derived from a
// search report or from an xk candidate.

#include "backends/host_signal.h"
#include "proof/opening_indices.h"

namespace korvane {

// Row base = tile_row * tile_height and column base = tile_col * tile_width
// (64-bit). On compute capability 12 without xk the report's candidate thread h
// names the 8 x 16 sub-tile of its 128 x 256 tile that the search hashed
// (proof/sm12_candidate_map.h: rows u + 16t, columns v + 32t and v + 32t + 1;
// only h's low eight bits count); everywhere else the report lists the cells.
// cell_count is clamped to the list size (256), so a corrupt report can never
// index past the header. kernel_hash stays zero.
OpeningIndices opening_indices_from_header(const HostSignalHeader& header, bool cc12_without_xk);

// The same for the calling thread's current CUDA device: the cc-12 rule applies
// when the device and its compute capability can be read, its major is 12 and
// xk is not enabled; a failed query uses the cell lists.
OpeningIndices compute_opening_indices(const HostSignalHeader& header);

// The 16 x 16 tile of an xk candidate: rows row + t, columns col + t (t = 0..15),
// in 32-bit unsigned arithmetic, widened.
OpeningIndices xk_candidate_indices(uint32_t row, uint32_t col);

}  // namespace korvane
