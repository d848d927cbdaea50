#include "driver/device_rows.h"

#include "app/cuda_check.h"

#include <cuda_runtime.h>

namespace korvane {
namespace {

const char* row_address(const void* device_matrix, uint64_t row, uint64_t width) {
  return static_cast<const char*>(device_matrix) + row * width;
}

}  // namespace

std::vector<int8_t> copy_device_rows(const void* device_matrix, uint64_t first_row, uint64_t row_count, int32_t width,
                                     const char* label) {
  const uint64_t w = static_cast<uint64_t>(width);
  std::vector<int8_t> out(row_count * w, 0);
  if (out.empty()) return out;
  check_cuda(cudaMemcpy(out.data(), row_address(device_matrix, first_row, w), out.size(), cudaMemcpyDeviceToHost),
             label);
  return out;
}

std::vector<int8_t> gather_device_rows(const void* device_matrix, const std::vector<uint64_t>& rows, int32_t width,
                                       const char* label) {
  const uint64_t w = static_cast<uint64_t>(width);
  std::vector<int8_t> out(rows.size() * w, 0);
  if (w == 0) return out;
  for (size_t i = 0; i < rows.size(); ++i) {
    check_cuda(cudaMemcpy(out.data() + i * w, row_address(device_matrix, rows[i], w), w, cudaMemcpyDeviceToHost),
               label);
  }
  return out;
}

}  // namespace korvane
