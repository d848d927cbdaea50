#pragma once

// Host copies of rows of a device matrix (row-major, `width` bytes per row),
// for the CPU replays of a jackpot. Synchronous; a failed copy throws
// std::runtime_error "<label>: <CUDA error text>" through check_cuda.

#include <cstdint>
#include <vector>

namespace korvane {

// Rows first_row ... first_row + row_count - 1, copied in one piece.
std::vector<int8_t> copy_device_rows(const void* device_matrix, uint64_t first_row, uint64_t row_count, int32_t width,
                                     const char* label);

// Row i of the result is row rows[i] of the matrix, one copy per row.
std::vector<int8_t> gather_device_rows(const void* device_matrix, const std::vector<uint64_t>& rows, int32_t width,
                                       const char* label);

}  // namespace korvane
