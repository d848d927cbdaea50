#pragma once

// A divisor prepared for division of unsigned 32-bit values by multiplication
// (division by an invariant integer, as CUTLASS prepares it): q = umulhi(x,
// multiplier) >> shift, and q = x for the divisor 1. The Hopper scheduler parameters carry three of them
// as 12 bytes each: int32 divisor, uint32 multiplier, uint32 shift.
//
// For d > 1, with l = ceil(log2 d): multiplier = floor((2^(31 + l) + d - 1) / d)
// kept to its low 32 bits, shift = l - 1. E.g. d = 3: 2863311531, 1; d = 8:
// 2147483648, 2. d = 1 gives multiplier and shift 0; so does d < 1, for which
// no division is defined (the formula would divide by zero).

#include <cstddef>
#include <cstdint>

#include "app/host_device.h"

namespace tovin {

struct FastDivisor {
  int32_t divisor;
  uint32_t multiplier;
  uint32_t shift;
};

static_assert(sizeof(FastDivisor) == 12);
static_assert(offsetof(FastDivisor, divisor) == 0 && offsetof(FastDivisor, multiplier) == 4 &&
              offsetof(FastDivisor, shift) == 8);

// ceil(log2 d) for d >= 1.
KV_HD constexpr uint32_t ceil_log2(uint32_t d) {
  uint32_t l = 0;
  while ((uint64_t{1} << l) < d) ++l;
  return l;
}

KV_HD constexpr FastDivisor make_fast_divisor(int32_t d) {
  if (d <= 1) return {d, 0u, 0u};
  const uint32_t l = ceil_log2(static_cast<uint32_t>(d));
  const uint64_t numerator = (uint64_t{1} << (31 + l)) + static_cast<uint64_t>(d) - 1u;
  return {d, static_cast<uint32_t>(numerator / static_cast<uint64_t>(d)), l - 1u};
}

}  // namespace tovin
