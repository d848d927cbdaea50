#pragma once

// DeviceBuffer: move-only owner of one device allocation on the current device.
//
// size is the allocation's size in bytes, or its element count for the typed
// buffers (proof copy jobs, index arrays, target, scratch); a buffer of size 0
// is not allocated and keeps a null pointer. Header-only so that every library
// that owns device memory (the proof module as well as the workspace) can hold
// one without a link dependency on the driver library.

#include <cuda_runtime.h>

#include <cstdint>
#include <string>

#include "app/cuda_check.h"
#include "app/log.h"

namespace korvane {

class DeviceBuffer {
 public:
  DeviceBuffer() = default;

  // cudaMalloc of bytes (nothing when bytes is 0); a failure throws through
  // check_cuda with the label and nothing stays allocated.
  DeviceBuffer(uint64_t bytes, uint64_t size, const char* label) : size_(size) {
    if (bytes == 0) return;
    void* allocated = nullptr;
    check_cuda(cudaMalloc(&allocated, bytes), label);
    data_ = allocated;
  }
  DeviceBuffer(uint64_t bytes, const char* label) : DeviceBuffer(bytes, bytes, label) {}

  ~DeviceBuffer() { reset(); }

  DeviceBuffer(DeviceBuffer&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  DeviceBuffer& operator=(DeviceBuffer&& other) noexcept {
    if (this != &other) {
      reset();
      data_ = other.data_;
      size_ = other.size_;
      other.data_ = nullptr;
      other.size_ = 0;
    }
    return *this;
  }
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;

  void* data() const { return data_; }
  uint64_t size() const { return size_; }
  template <typename T>
  T* as() const {
    return static_cast<T*>(data_);
  }

  // Frees now and checks the result: a failure throws through check_cuda with
  // the label. The buffer is empty afterwards either way, so it is never freed twice.
  void release(const char* label) {
    void* held = data_;
    data_ = nullptr;
    size_ = 0;
    if (held != nullptr) check_cuda(cudaFree(held), label);
  }

  // Frees now; a failure is logged, never thrown.
  void reset() noexcept {
    void* held = data_;
    data_ = nullptr;
    size_ = 0;
    if (held == nullptr) return;
    const cudaError_t rc = cudaFree(held);
    if (rc != cudaSuccess) {
      log_event(LogLevel::Warn, "cuda", std::string("device_free_failed error=") + cudaGetErrorString(rc));
    }
  }

 private:
  void* data_ = nullptr;
  uint64_t size_ = 0;
};

}  // namespace korvane
