#include "pool/share_target.h"

#include "app/log.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace korvane {

namespace {

constexpr uint32_t kCompactOne = 0x01010000u;  // the compact form of the target 1

}  // namespace

namespace {

int64_t scale_factor(const MiningJob& job) {
  const int64_t factor = static_cast<int64_t>(job.rows_pattern.size()) *
                         static_cast<int64_t>(job.cols_pattern.size()) * static_cast<int64_t>(job.k);
  if (factor < 1 || factor > 0xffffffffll) throw std::runtime_error("unsupported mining difficulty factor");
  return factor;
}

// A target wider than 256 bits: every hash meets it.
void saturate(MiningJob& job, int64_t factor) {
  job.target.fill(0xffffffffu);
  log_event(LogLevel::Warn, "pool",
            "share_target_saturated share_nbits=" + (job.share_nbits.empty() ? std::string("-") : job.share_nbits) +
                " scale=" + std::to_string(factor) + " target=2^256-1");
}

// job.target times the factor; false when the product needs more than 256 bits.
bool scale_in_place(MiningJob& job, int64_t factor) {
  uint64_t carry = 0;
  for (uint32_t& word : job.target) {
    const uint64_t product = static_cast<uint64_t>(word) * static_cast<uint64_t>(factor) + carry;
    word = static_cast<uint32_t>(product);
    carry = product >> 32;
  }
  return carry == 0;
}

}  // namespace

void scale_share_target(MiningJob& job) {
  const int64_t factor = scale_factor(job);
  if (!scale_in_place(job, factor)) saturate(job, factor);
}

void apply_share_nbits(MiningJob& job, const std::string& text) {
  job.share_nbits = text;
  const uint32_t compact = static_cast<uint32_t>(std::stoul(text, nullptr, 16));
  const uint32_t mantissa = compact & 0x007fffffu;
  if (mantissa == 0) throw std::runtime_error("compact target has zero mantissa");
  const int32_t exponent = static_cast<int32_t>(compact >> 24);
  job.difficulty = std::ldexp(65535.0 / static_cast<double>(mantissa), 8 * (29 - exponent));
  const int64_t factor = scale_factor(job);

  std::array<uint32_t, 8> words{};
  bool wide = false;  // the compact value alone needs more than 256 bits
  if (exponent <= 3) {
    words[0] = mantissa >> (8 * (3 - exponent));
  } else {
    const int32_t shift_bytes = exponent - 3;
    const uint64_t value = static_cast<uint64_t>(mantissa) << (8 * (shift_bytes % 4));
    const size_t word = static_cast<size_t>(shift_bytes / 4);
    wide = shift_bytes > 31 || ((value >> 32) != 0 && word + 1 >= words.size());
    if (!wide) {
      words[word] = static_cast<uint32_t>(value);
      if ((value >> 32) != 0) words[word + 1] = static_cast<uint32_t>(value >> 32);
    }
  }
  job.target = words;
  if (wide || !scale_in_place(job, factor)) saturate(job, factor);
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
