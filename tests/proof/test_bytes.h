#pragma once

#include <cstdint>

#include "proof/hash32.h"

namespace korvane::test {

// The 32 bytes first, first + 1, ..., first + 31 (mod 256).
inline Hash32 counting_key(uint8_t first) {
  Hash32 key{};
  for (uint32_t i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(first + i);
  return key;
}

}  // namespace korvane::test
