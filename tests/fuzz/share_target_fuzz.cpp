// Compact share targets and the difficulty conversion.
//
// Input: one mode byte, then
//   even mode: rows count (1 byte), cols count (1 byte), k (4 bytes, little
//              endian, signed), then the compact text given to apply_share_nbits;
//   odd mode:  a double (8 bytes, any bit pattern) given to difficulty_to_compact
//              when it is a finite positive number, as the pool client does.
//
// Invariants: apply_share_nbits accepts exactly the texts whose target the
// byte-wise reference can compute and then stores that target and the text's
// difficulty; difficulty_to_compact gives a normalised compact value (bit 23
// clear, mantissa not zero) whose difficulty is the one asked for to within the
// 16-bit mantissa (the target 1 only beyond the difficulty-1 target x 2^208),
// and which the expansion takes back.
#include "fuzz_check.h"
#include "pool/share_target.h"
#include "target_reference.h"
#include "u256_reference.h"

#include <cmath>
#include <cstring>
#include <numeric>

namespace korvane::fuzz {
namespace {

bool close_to(long double value, long double expected, long double tolerance) {
  const long double ratio = value / expected;
  return ratio >= 1.0L - tolerance && ratio <= 1.0L + tolerance;
}

// apply_share_nbits takes the text exactly when the reference can compute its
// target, and then stores that target. Returns whether it took it.
bool applies_as_reference(MiningJob& job, const std::string& text) {
  const auto expected = reference_target(text, job);
  try {
    apply_share_nbits(job, text);
  } catch (const std::exception&) {
    FUZZ_CHECK(!expected.has_value());
    return false;
  }
  FUZZ_CHECK(expected.has_value() && job.target == *expected);
  return true;
}

void check_text(const uint8_t* data, size_t size) {
  if (size < 6) return;
  MiningJob job;
  job.rows_pattern.assign(data[0], 0);
  job.cols_pattern.assign(data[1], 0);
  std::iota(job.rows_pattern.begin(), job.rows_pattern.end(), 0);
  std::iota(job.cols_pattern.begin(), job.cols_pattern.end(), 0);
  uint32_t k = 0;
  std::memcpy(&k, data + 2, sizeof k);
  job.k = static_cast<int32_t>(k);
  const std::string text(as_text(data + 6, size - 6));
  const MiningJob before = job;
  if (!applies_as_reference(job, text)) return;
  FUZZ_CHECK(job.share_nbits == text);
  FUZZ_CHECK(difficulty_of_text(job.difficulty, text));
  FUZZ_CHECK(job.k == before.k && job.rows_pattern == before.rows_pattern);
}

void check_difficulty(const uint8_t* data, size_t size) {
  if (size < sizeof(double)) return;
  double difficulty = 0;
  std::memcpy(&difficulty, data, sizeof difficulty);
  if (!(difficulty > 0.0) || !std::isfinite(difficulty)) return;
  const uint32_t compact = difficulty_to_compact(difficulty);
  FUZZ_CHECK((compact & 0x00800000u) == 0 && (compact & 0x007fffffu) != 0);
  const long double ratio = compact_difficulty(compact) / static_cast<long double>(difficulty);
  if (compact == 0x01010000u) {
    FUZZ_CHECK(ratio <= 1.0L + 0x1p-14L);
  } else {
    FUZZ_CHECK(close_to(compact_difficulty(compact), difficulty, 0x1p-14L));
  }
  // The text the client stores is taken back by the expansion whenever the
  // value fits in 256 bits.
  MiningJob unscaled;
  unscaled.rows_pattern = {0};
  unscaled.cols_pattern = {0};
  unscaled.k = 1;
  const std::string text = compact_hex(compact);
  FUZZ_CHECK(text.size() == 8 && *compact_of(text) == compact);
  applies_as_reference(unscaled, text);
}

}  // namespace
}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 1) == 0) {
    korvane::fuzz::check_text(data + 1, size - 1);
  } else {
    korvane::fuzz::check_difficulty(data + 1, size - 1);
  }
  return 0;
}
