#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace korvane {

// The rows one share's proof opens: rows of A, and rows of B (columns of the
// product). Ascending and distinct when built from a search report; the proof
// encoders open exactly these rows in this order. kernel_hash is the tile's
// hash when a CPU resolve found it, else all zero.
struct OpeningIndices {
  std::vector<uint64_t> rows;
  std::vector<uint64_t> cols;
  std::array<uint8_t, 32> kernel_hash{};
};

}  // namespace korvane
