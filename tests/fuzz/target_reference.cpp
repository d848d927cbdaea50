#include "target_reference.h"

#include "u256_reference.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace korvane::fuzz {

int64_t target_factor(const MiningJob& shape) {
  return static_cast<int64_t>(shape.rows_pattern.size()) * static_cast<int64_t>(shape.cols_pattern.size()) *
         static_cast<int64_t>(shape.k);
}

std::optional<uint32_t> compact_of(const std::string& text) {
  try {
    return static_cast<uint32_t>(std::stoul(text, nullptr, 16));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::array<uint32_t, 8>> reference_target(const std::string& text, const MiningJob& shape) {
  const std::optional<uint32_t> compact = compact_of(text);
  if (!compact || (*compact & 0x007fffffu) == 0) return std::nullopt;
  const int64_t factor = target_factor(shape);
  if (factor < 1 || factor > 0xffffffffll) return std::nullopt;
  const std::optional<U256> value = expand_compact(*compact);
  if (!value) return saturated_target();
  return scaled_target(*value, factor);
}

std::array<uint32_t, 8> saturated_target() {
  std::array<uint32_t, 8> words;
  words.fill(0xffffffffu);
  return words;
}

std::array<uint32_t, 8> scaled_target(const U256& value, int64_t factor) {
  const std::optional<U256> scaled = multiply(value, static_cast<uint64_t>(factor));
  return scaled ? to_words(*scaled) : saturated_target();
}

long double compact_difficulty(uint32_t compact) {
  const long double mantissa = static_cast<long double>(compact & 0x007fffffu);
  return std::ldexp(65535.0L / mantissa, 8 * (29 - static_cast<int>(compact >> 24)));
}

bool difficulty_of_text(double difficulty, const std::string& text) {
  const long double expected = compact_difficulty(*compact_of(text));
  if (expected < static_cast<long double>(std::numeric_limits<double>::min())) {
    return difficulty >= 0.0 && difficulty <= std::numeric_limits<double>::min();
  }
  const long double ratio = static_cast<long double>(difficulty) / expected;
  return ratio >= 1.0L - 0x1p-50L && ratio <= 1.0L + 0x1p-50L;
}

}  // namespace korvane::fuzz
