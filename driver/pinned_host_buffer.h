#pragma once

// PinnedHostBuffer: owner of one page-locked host allocation (cudaHostAlloc
// with default flags), which kernels may write through unified addressing.
// Size 0 allocates nothing.

#include <cuda_runtime.h>

#include <cstdint>

#include "app/cuda_check.h"
#include "driver/cuda_allocation.h"

namespace korvane {

struct PinnedHostFree {
  static cudaError_t free(void* pointer) { return cudaFreeHost(pointer); }
  static constexpr const char* kFailureEvent = "host_free_failed";
};

class PinnedHostBuffer : public CudaAllocation<PinnedHostFree> {
 public:
  PinnedHostBuffer() = default;

  // A failure throws through check_cuda with the label; nothing stays allocated.
  PinnedHostBuffer(uint64_t bytes, const char* label) {
    void* allocated = nullptr;
    if (bytes != 0) check_cuda(cudaHostAlloc(&allocated, bytes, cudaHostAllocDefault), label);
    adopt(allocated, bytes);
  }
};

}  // namespace korvane
