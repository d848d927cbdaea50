#include "pool/share_target.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace korvane {

namespace {

constexpr uint32_t kCompactOne = 0x01010000u;  // the compact form of the target 1

}  // namespace

void scale_share_target(MiningJob& job) {
  const int64_t factor = static_cast<int64_t>(job.rows_pattern.size()) *
                         static_cast<int64_t>(job.cols_pattern.size()) * static_cast<int64_t>(job.k);
  if (factor < 1 || factor > 0xffffffffll) throw std::runtime_error("unsupported mining difficulty factor");
  uint64_t carry = 0;
  for (uint32_t& word : job.target) {
    const uint64_t product = static_cast<uint64_t>(word) * static_cast<uint64_t>(factor) + carry;
    word = static_cast<uint32_t>(product);
    carry = product >> 32;
  }
  if (carry != 0) throw std::runtime_error("adjusted target exceeds uint256");
}

void apply_share_nbits(MiningJob& job, const std::string& text) {
  job.share_nbits = text;
  const uint32_t compact = static_cast<uint32_t>(std::stoul(text, nullptr, 16));
  const uint32_t mantissa = compact & 0x007fffffu;
  if (mantissa == 0) throw std::runtime_error("compact target has zero mantissa");
  const int32_t exponent = static_cast<int32_t>(compact >> 24);
  job.difficulty = std::ldexp(65535.0 / static_cast<double>(mantissa), 8 * (29 - exponent));

  std::array<uint32_t, 8> words{};
  if (exponent <= 3) {
    words[0] = mantissa >> (8 * (3 - exponent));
  } else {
    const int32_t shift_bytes = exponent - 3;
    if (shift_bytes > 31) throw std::runtime_error("compact target exceeds uint256");
    const uint64_t value = static_cast<uint64_t>(mantissa) << (8 * (shift_bytes % 4));
    const size_t word = static_cast<size_t>(shift_bytes / 4);
    words[word] = static_cast<uint32_t>(value);
    if ((value >> 32) != 0) {
      if (word + 1 >= words.size()) throw std::runtime_error("compact target exceeds uint256");
      words[word + 1] = static_cast<uint32_t>(value >> 32);
    }
  }
  job.target = words;
  scale_share_target(job);
}

uint32_t difficulty_to_compact(double difficulty) {
  // log2 of the difficulty-1 target 65535 * 2^208, in extended precision.
  const long double log2_65535 = 15.99997798605273604481L;
  const long double d = static_cast<long double>(difficulty);
  const long double f = log2_65535 - std::log2(d) + 208.0L;
  if (f < 0) return kCompactOne;
  const int64_t b = static_cast<int64_t>(std::floor(f / 8.0L));
  const long double scaled = std::ldexp(65535.0L / d, static_cast<int>(8 * (28 - b)));
  if (!(scaled > 0)) return kCompactOne;
  uint64_t mantissa = static_cast<uint64_t>(scaled);
  if (static_cast<uint32_t>(mantissa) == 0) return kCompactOne;
  int64_t exponent = b + 1;
  // In exact arithmetic the mantissa lies in [2^16, 2^24). At D = 65535 * 256^i the
  // logarithm can round F just below a multiple of 8, which yields exactly 2^24 (a
  // zero compact mantissa); carry that into the exponent instead.
  if (mantissa >= (1ull << 24)) {
    mantissa >>= 8;
    ++exponent;
  }
  if (mantissa & 0x00800000u) {
    mantissa >>= 8;
    ++exponent;
  }
  return static_cast<uint32_t>(exponent << 24) + static_cast<uint32_t>(mantissa & 0x007fffffu);
}

std::string compact_hex(uint32_t compact) {
  char buf[9];
  std::snprintf(buf, sizeof(buf), "%08x", compact);
  return buf;
}

}  // namespace korvane
