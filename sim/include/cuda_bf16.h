#pragma once
// CPU-device stand-in for the CUDA bfloat16 header: the storage types CUTLASS's
// numeric types name (CUTLASS converts bfloat16 itself in host code).

#include "cuda_fp16.h"

struct __nv_bfloat16_raw {
  unsigned short x;
};

struct __nv_bfloat16 {
  unsigned short __x;
  __nv_bfloat16() = default;
  constexpr __nv_bfloat16(const __nv_bfloat16_raw& raw) : __x(raw.x) {}
  constexpr operator __nv_bfloat16_raw() const { return __nv_bfloat16_raw{__x}; }
};

struct __nv_bfloat162 {
  __nv_bfloat16 x, y;
};
