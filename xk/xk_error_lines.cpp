#include "xk/xk_error_lines.h"

#include <cstdio>
#include <stdexcept>
#include <string>

namespace korvane {
namespace {

struct DriverTable {
  const CudaDriverApi* api = nullptr;
  std::string missing;  // why there is no table
};

const DriverTable& driver_table() {
  static const DriverTable table = [] {
    DriverTable t;
    try {
      t.api = &cuda_driver_api();
    } catch (const std::exception& e) {
      t.missing = e.what();
    }
    return t;
  }();
  return table;
}

}  // namespace

const CudaDriverApi* xk_driver_api() { return driver_table().api; }

CUresult xk_launch_kernel(CUfunction function, dim3 grid, unsigned threads, cudaStream_t stream, void** args,
                          void** extra) {
  return xk_driver_call(&CudaDriverApi::cuLaunchKernel, function, grid.x, grid.y, grid.z, threads, 1u, 1u, 0u,
                        reinterpret_cast<CUstream>(stream), args, extra);
}

const char* xk_driver_error_text(CUresult result) {
  const DriverTable& table = driver_table();
  if (table.api == nullptr) return table.missing.c_str();
  const char* text = nullptr;
  if (table.api->cuGetErrorString(result, &text) != CUDA_SUCCESS || text == nullptr) return "?";
  return text;
}

bool xk_rt_ok(cudaError_t result, const char* label, int line) {
  if (result == cudaSuccess) return true;
  std::fprintf(stderr, "[xk] RT %s @ %d: %s\n", label, line, cudaGetErrorString(result));
  return false;
}

bool xk_drv_ok(CUresult result, const char* label, int line) {
  if (result == CUDA_SUCCESS) return true;
  std::fprintf(stderr, "[xk] DRV %s @ %d: %s\n", label, line, xk_driver_error_text(result));
  return false;
}

}  // namespace korvane
