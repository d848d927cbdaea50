#pragma once

// CudaAllocation: the move-only ownership shared by the device and pinned host
// buffer owners. It holds one pointer and a size (bytes, or an element count
// for typed buffers) and frees the pointer with Release::free when it ends; a
// failed free is logged, never thrown. Header-only, so every library that owns
// CUDA memory can hold one without a link dependency on the driver library.

#include <cuda_runtime.h>

#include <cstdint>
#include <string>

#include "app/log.h"

namespace korvane {

template <typename Release>
class CudaAllocation {
 public:
  CudaAllocation() = default;
  ~CudaAllocation() { reset(); }

  CudaAllocation(CudaAllocation&& other) noexcept : data_(other.data_), size_(other.size_) { other.forget(); }
  CudaAllocation& operator=(CudaAllocation&& other) noexcept {
    if (this != &other) {
      reset();
      data_ = other.data_;
      size_ = other.size_;
      other.forget();
    }
    return *this;
  }
  CudaAllocation(const CudaAllocation&) = delete;
  CudaAllocation& operator=(const CudaAllocation&) = delete;

  void* data() const { return data_; }
  uint64_t size() const { return size_; }
  template <typename T>
  T* as() const {
    return static_cast<T*>(data_);
  }

  // Frees now; a failure is logged ("<event> error=<CUDA error string>").
  void reset() noexcept {
    void* held = take();
    if (held == nullptr) return;
    const cudaError_t rc = Release::free(held);
    if (rc != cudaSuccess) {
      log_event(LogLevel::Warn, "cuda", std::string(Release::kFailureEvent) + " error=" + cudaGetErrorString(rc));
    }
  }

 protected:
  void adopt(void* data, uint64_t size) {
    data_ = data;
    size_ = size;
  }
  // Empties the owner and hands back what it held.
  void* take() noexcept {
    void* held = data_;
    forget();
    return held;
  }

 private:
  void forget() noexcept {
    data_ = nullptr;
    size_ = 0;
  }

  void* data_ = nullptr;
  uint64_t size_ = 0;
};

}  // namespace korvane
