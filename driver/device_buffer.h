#pragma once

// DeviceBuffer: owner of one device allocation on the current device.
//
// size() is the allocation's size in bytes, or its element count for the typed
// buffers (proof copy jobs, index arrays, target, scratch); a buffer of size 0
// is not allocated and keeps a null pointer.

#include <cuda_runtime.h>

#include <cstdint>

#include "app/cuda_check.h"
#include "driver/cuda_allocation.h"

namespace korvane {

struct DeviceFree {
  static cudaError_t free(void* pointer) { return cudaFree(pointer); }
  static constexpr const char* kFailureEvent = "device_free_failed";
};

class DeviceBuffer : public CudaAllocation<DeviceFree> {
 public:
  DeviceBuffer() = default;

  // cudaMalloc of bytes (nothing when bytes is 0); a failure throws through
  // check_cuda with the label and nothing stays allocated.
  DeviceBuffer(uint64_t bytes, uint64_t size, const char* label) {
    void* allocated = nullptr;
    if (bytes != 0) check_cuda(cudaMalloc(&allocated, bytes), label);
    adopt(allocated, size);
  }
  DeviceBuffer(uint64_t bytes, const char* label) : DeviceBuffer(bytes, bytes, label) {}

  // Frees now and checks the result: a failure throws through check_cuda with
  // the label. The buffer is empty afterwards either way, so it is never freed twice.
  void release(const char* label) {
    void* held = take();
    if (held != nullptr) check_cuda(cudaFree(held), label);
  }
};

}  // namespace korvane
