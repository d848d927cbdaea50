#pragma once

#include <array>
#include <cstdint>

namespace korvane {

// A 32-byte BLAKE3 output, key or chaining value in byte form.
using Hash32 = std::array<uint8_t, 32>;

}  // namespace korvane
