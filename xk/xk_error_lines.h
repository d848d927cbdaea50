#pragma once

// How the xk pipeline reports a failed CUDA call: one stderr line and a
// failing return value, never an exception. The label is the call's text as
// the pipeline's documentation names it, printed as a literal string:
//   "[xk] RT <label> @ <line>: <runtime error string>\n"
//   "[xk] DRV <label> @ <line>: <driver error string, or ?>\n"
// Driver calls go through the runtime-resolved table (app/cuda_driver_api.h);
// without a driver every driver call fails with CUDA_ERROR_NOT_INITIALIZED,
// and its line names why the table is missing.

#include <cuda.h>
#include <cuda_runtime.h>

#include <utility>

#include "app/cuda_driver_api.h"

namespace korvane {

// The driver table, or null when this process has none.
const CudaDriverApi* xk_driver_api();

// Calls a driver function of the table; CUDA_ERROR_NOT_INITIALIZED without one.
template <class Member, class... Args>
CUresult xk_driver_call(Member member, Args&&... args) {
  const CudaDriverApi* api = xk_driver_api();
  if (api == nullptr) return CUDA_ERROR_NOT_INITIALIZED;
  return (api->*member)(std::forward<Args>(args)...);
}

// The one launch of the xk module's kernels: grid, a one-dimensional block,
// no dynamic shared memory, on stream; the arguments as an array of pointers
// (args) or one packed buffer (extra, cuLaunchKernel's form).
CUresult xk_launch_kernel(CUfunction function, dim3 grid, unsigned threads, cudaStream_t stream, void** args,
                          void** extra = nullptr);

// The driver's text for a code: cuGetErrorString's, "?" when it has none, or
// why there is no driver table.
const char* xk_driver_error_text(CUresult result);

// True when result is success; otherwise prints the line and returns false.
bool xk_rt_ok(cudaError_t result, const char* label, int line);
bool xk_drv_ok(CUresult result, const char* label, int line);

}  // namespace korvane

#define XK_RT(call, label) ::korvane::xk_rt_ok((call), label, __LINE__)
#define XK_DRV(call, label) ::korvane::xk_drv_ok((call), label, __LINE__)
