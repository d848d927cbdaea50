#pragma once

// 256-bit values as 32 little-endian bytes, computed byte by byte to cross-check
// the word-wise target arithmetic of the pool client and the gateway.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace korvane::fuzz {

using U256 = std::array<uint8_t, 32>;

// mantissa (bits 0..22) x 256^(exponent - 3), bytes below position 0 dropped;
// nothing when a non-zero byte lands at position 32 or above.
std::optional<U256> expand_compact(uint32_t compact);

// value x factor; nothing on a carry out of the top byte.
std::optional<U256> multiply(const U256& value, uint64_t factor);

// Least significant 32-bit word first, as MiningJob::target holds it.
std::array<uint32_t, 8> to_words(const U256& value);

// Decimal text without leading zeros ("0" for zero).
std::string decimal_text(const U256& value);

}  // namespace korvane::fuzz
