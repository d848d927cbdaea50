#pragma once

// The block's dynamic shared memory as bytes, for kernels defined in headers.
// (The CPU device turns `extern __shared__` arrays into its dynamic shared
// memory only in the .cu files it compiles, so header kernels ask here.)

#include <cuda_runtime.h>

namespace korvane {

#if defined(KORVANE_CPU_DEVICE)
__device__ __forceinline__ char* dynamic_shared_bytes() {
  return static_cast<char*>(::korvane::sim::dynamic_shared_memory(128));  // as declared below
}
#else
__device__ __forceinline__ char* dynamic_shared_bytes() {
  extern __shared__ __align__(128) char korvane_dynamic_shared[];
  return korvane_dynamic_shared;
}
#endif

}  // namespace korvane
