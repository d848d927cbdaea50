#pragma once

// What the one-shot debug modes share: the backend's debug tile geometry with
// the callers' defaults, and the fixed test operands of the two GEMM checks.

#include "backends/mining_backend.h"

#include <cstdint>
#include <vector>

namespace korvane {

// The four backends whose search tiles are 256 columns wide (by table name).
bool is_wide_debug_backend(const MiningBackend& backend);

// A geometry slot's value, or fallback when the backend has no such slot.
int32_t debug_geometry_or(DebugGeometryFn slot, int32_t fallback);

// Test operands, rows x depth row-major (the depth contiguous), element x
// counted over the whole buffer: A is ((17x + 3) mod 127) - 63 and B is
// ((29x + 11) mod 127) - 63, values -63 ... 63.
std::vector<int8_t> debug_operand_a(int32_t rows, int32_t depth);
std::vector<int8_t> debug_operand_b(int32_t rows, int32_t depth);

// Wrapping int32 dot product of two rows over positions [from, to).
uint32_t debug_dot(const int8_t* a, const int8_t* b, int32_t from, int32_t to);

}  // namespace korvane
