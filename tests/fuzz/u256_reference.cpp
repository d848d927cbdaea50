#include "u256_reference.h"

#include <algorithm>

namespace korvane::fuzz {

std::optional<U256> expand_compact(uint32_t compact) {
  const uint32_t mantissa = compact & 0x007fffffu;
  const int exponent = static_cast<int>(compact >> 24);
  U256 out{};
  for (int i = 0; i < 3; ++i) {
    const auto byte = static_cast<uint8_t>(mantissa >> (8 * i));
    const int position = exponent - 3 + i;
    if (position < 0 || byte == 0) continue;
    if (position >= 32) return std::nullopt;
    out[static_cast<size_t>(position)] = byte;
  }
  return out;
}

std::optional<U256> multiply(const U256& value, uint64_t factor) {
  // Byte by byte with the factor split in two 32-bit halves keeps every partial
  // product below 2^41.
  U256 out{};
  const uint64_t halves[2] = {factor & 0xffffffffu, factor >> 32};
  for (int h = 0; h < 2; ++h) {
    uint64_t carry = 0;
    for (size_t i = 0; i < 32; ++i) {
      const size_t at = i + 4 * static_cast<size_t>(h);
      const uint64_t part = static_cast<uint64_t>(value[i]) * halves[h] + carry;
      if (at >= 32) {
        if (part != 0) return std::nullopt;
        carry = 0;
        continue;
      }
      const uint64_t sum = out[at] + (part & 0xff);
      out[at] = static_cast<uint8_t>(sum);
      carry = (part >> 8) + (sum >> 8);
    }
    if (carry != 0) return std::nullopt;
  }
  return out;
}

std::array<uint32_t, 8> to_words(const U256& value) {
  std::array<uint32_t, 8> words{};
  for (size_t i = 0; i < 32; ++i) words[i / 4] |= static_cast<uint32_t>(value[i]) << (8 * (i % 4));
  return words;
}

std::string decimal_text(const U256& value) {
  U256 rest = value;
  std::string digits;
  for (;;) {
    uint32_t remainder = 0;
    bool nonzero = false;
    for (size_t i = 32; i-- > 0;) {
      const uint32_t cur = (remainder << 8) | rest[i];
      rest[i] = static_cast<uint8_t>(cur / 10);
      remainder = cur % 10;
      nonzero |= rest[i] != 0;
    }
    digits.push_back(static_cast<char>('0' + remainder));
    if (!nonzero) break;
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace korvane::fuzz
