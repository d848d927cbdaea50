#pragma once

// The search layout of the xk operands: how one plane of A' (rows x k int8)
// and B' (rows x k) sit in device memory for the search kernel. Written by the
// runtime relayout kernels (xk_ka, xk_kb and their noising and generating
// forms) and by the plane kernel (kernel 1); read by the search (kernel 3).
//
// A plane is cut into units of 16 rows x 32 k values (512 bytes), stored
// row-unit-major: unit (i, s), rows 16i .. 16i + 15 and k 32s .. 32s + 31, at
// byte 512 * (i * k / 32 + s), so one warp walks its rows' k range through
// consecutive units.
//
// Inside a unit, lane l of a warp owns the 16 bytes at 16 l: the fragment lane
// l holds as operand A of mma.sync.m16n8k32.row.col.s32.s8.s8.s32 (CuTe's
// SM80_16x8x32_S32S8S8S32_TN, ALayout). With g = l / 4 and t = l % 4, its value
// v = 0 .. 15 (register v / 4, byte v % 4) is
//     row g + 8 * ((v / 4) % 2),  k 4t + v % 4 + 16 * (v / 8).
// So one 16-byte load per lane fetches a whole A fragment. The same unit, read
// the same way, serves B: registers 0 and 2 of a lane are its B fragment of the
// unit's rows 0 .. 7 (BLayout: column g, k 4t + v % 4 + 16 * (v / 4)), and
// registers 1 and 3 that of rows 8 .. 15.

#include <cstdint>

#include "app/host_device.h"

namespace korvane::xk_layout {

constexpr int kUnitRows = 16;
constexpr int kUnitK = 32;
constexpr int kUnitBytes = kUnitRows * kUnitK;  // 512
constexpr int kLanes = 32;
constexpr int kLaneBytes = kUnitBytes / kLanes;  // 16
static_assert(kLaneBytes == 16, "one 16-byte vector per lane");

// Row (0 .. 15) and k (0 .. 31) inside its unit of lane l's value v.
KV_HD int unit_row(int lane, int v) { return lane / 4 + 8 * ((v / 4) % 2); }
KV_HD int unit_k(int lane, int v) { return 4 * (lane % 4) + v % 4 + 16 * (v / 8); }

// Byte offset of unit (i, s) in a plane whose rows are k values long.
KV_HD uint64_t unit_offset(uint64_t row_unit, uint64_t k_unit, uint64_t k) {
  return static_cast<uint64_t>(kUnitBytes) * (row_unit * (k / kUnitK) + k_unit);
}

// Byte offset of element (row, col) of a plane of rows k values long.
KV_HD uint64_t element_offset(uint64_t row, uint64_t col, uint64_t k) {
  const int r = static_cast<int>(row % kUnitRows);
  const int c = static_cast<int>(col % kUnitK);
  const int g = r % 8;
  const int half_row = r / 8;
  const int t = (c % 16) / 4;
  const int v = c % 4 + 4 * half_row + 8 * (c / 16);
  return unit_offset(row / kUnitRows, col / kUnitK, k) + static_cast<uint64_t>(kLaneBytes) * (4 * g + t) +
         static_cast<uint64_t>(v);
}

// Rows and k of the units of `rows` rows: whole units only.
KV_HD bool plane_shape_ok(int64_t rows, int64_t k) {
  return rows > 0 && k > 0 && rows % kUnitRows == 0 && k % kUnitK == 0;
}

}  // namespace korvane::xk_layout
