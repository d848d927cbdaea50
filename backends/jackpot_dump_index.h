#pragma once

// Indexing of the debug search's dump arrays (TovinHeadlessJackpotDumpEntry,
// values, value counts). Shared by the dump kernels and the host replay.

#include "app/host_device.h"

#include <cstdint>

namespace korvane {

// A candidate is 2 rows x (cell_count / 2) columns; a block's threads are laid
// out as (tile_width / columns per candidate) x (tile_height / 64) warps of 32.
KV_HD int64_t dump_threads_per_block(int32_t tile_width, int32_t tile_height, int32_t cell_count) {
  return static_cast<int64_t>(tile_width / (cell_count / 2)) * (tile_height / 64) * 32;
}

// Linear block number of tile (tile_row, tile_col): column-major over the tile grid.
KV_HD int64_t dump_block_number(uint32_t tile_row, uint32_t tile_col, int32_t m, int32_t tile_height) {
  return static_cast<int64_t>(tile_col) * (m / tile_height) + tile_row;
}

// Entry of thread `thread` of block `block` at fold step `step` (step < steps).
KV_HD int64_t dump_entry_number(int64_t block, int64_t threads_per_block, int64_t thread, int32_t steps,
                                int32_t step) {
  return (block * threads_per_block + thread) * steps + step;
}

// Index of cell c of an entry in the values and value-count arrays.
KV_HD int64_t dump_value_index(int64_t entry, int32_t cell_count, int32_t cell) {
  return entry * cell_count + cell;
}

}  // namespace korvane
