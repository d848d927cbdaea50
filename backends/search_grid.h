#pragma once

// The one-dimensional grid of the tensor-core searches. The tile space of the
// product (m / tile_m row tiles x n / tile_n column tiles) is widened to whole
// groups of G row tiles; the blocks of one group walk its G row tiles for one
// column tile, then the next column tile, so the G blocks that run together
// share their tile of B. Blocks whose row tile lies at or beyond m / tile_m are
// padding: they do nothing.

#include <cstdint>
#include <optional>

#include "app/host_device.h"

namespace korvane {

// Row tiles rounded up to whole groups of row_group, times the column tiles.
// Empty when the count does not fit a grid's x extent (2^31 - 1).
inline std::optional<int64_t> search_grid_blocks(int m, int n, int tile_m, int tile_n, int row_group) {
  const int64_t row_tiles = m / tile_m;
  const int64_t groups = (row_tiles + row_group - 1) / row_group;
  const int64_t blocks = static_cast<int64_t>(n / tile_n) * row_group * groups;
  if (blocks <= 0 || blocks > INT32_MAX) return std::nullopt;
  return blocks;
}

struct SearchTile {
  uint32_t row;
  uint32_t col;
};

// The tile of block `block`, for col_tiles = n / tile_n.
KV_HD constexpr SearchTile search_block_tile(uint32_t block, uint32_t col_tiles, uint32_t row_group) {
  const uint32_t per_group = row_group * col_tiles;
  const uint32_t in_group = block % per_group;
  return {block / per_group * row_group + in_group % row_group, in_group / row_group};
}

}  // namespace korvane
