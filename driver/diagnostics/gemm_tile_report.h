#pragma once

// The GEMM tile check ("--debug-gemm-tile"): a backend's int32 product of one
// tile of the test operands against the CPU's.

#include <cstdint>
#include <string>
#include <vector>

namespace korvane {

// Refuses a depth the check cannot use: std::runtime_error
// "--debug-gemm-tile requires --k multiple of 64" for k below 1 or not a
// multiple of 64.
void check_gemm_tile_depth(int32_t k);

// "debug_gemm_tile k=... mismatches=... bad_counts=..." and, when either is
// not 0, the first mismatching cell (or (-1,-1) and zeros) with the GPU value,
// the CPU value and the count; with the newline. a is tile_m x k, b tile_n x k,
// c and counts tile_m x tile_n row-major, as the backend left them.
std::string gemm_tile_report(int32_t k, int32_t tile_m, int32_t tile_n, const std::vector<int8_t>& a,
                             const std::vector<int8_t>& b, const std::vector<int32_t>& c,
                             const std::vector<int32_t>& counts);

}  // namespace korvane
