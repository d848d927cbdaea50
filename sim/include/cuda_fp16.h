#pragma once
// CPU-device stand-in for the CUDA half-precision header: the storage types
// and the two conversions CUTLASS's numeric types use in host code. No
// half-precision arithmetic; the program's kernels are integer-only.

#include <cstdint>
#include <cstring>

struct __half_raw {
  unsigned short x;
};

struct __half {
  unsigned short __x;
  __half() = default;
  constexpr __half(const __half_raw& raw) : __x(raw.x) {}
  constexpr operator __half_raw() const { return __half_raw{__x}; }
};

struct __half2 {
  __half x, y;
};

typedef __half half;
typedef __half2 half2;

// IEEE binary16 <-> binary32, rounding to nearest even.
inline float __half2float(__half h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h.__x & 0x8000u) << 16;
  std::uint32_t exponent = (h.__x >> 10) & 0x1fu;
  std::uint32_t mantissa = h.__x & 0x3ffu;
  std::uint32_t bits;
  if (exponent == 0x1fu) {
    bits = sign | 0x7f800000u | (mantissa << 13);
  } else if (exponent != 0) {
    bits = sign | ((exponent + 112u) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    bits = sign;
  } else {  // subnormal: normalise
    exponent = 113;
    while ((mantissa & 0x400u) == 0) {
      mantissa <<= 1;
      --exponent;
    }
    bits = sign | (exponent << 23) | ((mantissa & 0x3ffu) << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

inline __half __float2half_rn(float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, 4);
  const auto sign = static_cast<unsigned short>((bits >> 16) & 0x8000u);
  const std::uint32_t exponent = (bits >> 23) & 0xffu;
  std::uint32_t mantissa = bits & 0x7fffffu;
  if (exponent == 0xffu) {  // infinity or NaN (quiet)
    return __half_raw{static_cast<unsigned short>(sign | 0x7c00u | (mantissa != 0 ? 0x200u : 0u))};
  }
  const int e = static_cast<int>(exponent) - 127 + 15;
  if (e >= 31) return __half_raw{static_cast<unsigned short>(sign | 0x7c00u)};
  std::uint32_t shift;
  std::uint32_t value;
  if (e <= 0) {  // subnormal or zero
    if (e < -10) return __half_raw{sign};
    mantissa |= 0x800000u;
    shift = static_cast<std::uint32_t>(14 - e);
    value = mantissa >> shift;
  } else {
    shift = 13;
    value = (static_cast<std::uint32_t>(e) << 10) | (mantissa >> 13);
  }
  const std::uint32_t rest = mantissa & ((1u << shift) - 1u);
  const std::uint32_t halfway = 1u << (shift - 1);
  if (rest > halfway || (rest == halfway && (value & 1u) != 0)) ++value;  // may carry into the exponent
  return __half_raw{static_cast<unsigned short>(sign | value)};
}

inline __half __float2half(float f) { return __float2half_rn(f); }
