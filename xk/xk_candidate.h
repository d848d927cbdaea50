#pragma once

#include <cstdint>

namespace korvane {

// One xk hit: the 16 x 16 candidate tile of the product A' x B'^T at rows
// row .. row + 15 and columns col .. col + 15, the batch lane whose nonce
// produced it and the raw code the search wrote.
struct XkCandidate {
  int32_t row;
  int32_t col;
  uint32_t lane;
  uint32_t code;
};
static_assert(sizeof(XkCandidate) == 16);

}  // namespace korvane
