#pragma once

// Move-only owners of CUDA resources, all of one pattern: CudaOwner<Kind>
// holds one handle of Kind::Handle and releases it with Kind::release when it
// ends, is reset or is assigned over. A failed release is logged
// ("<Kind::kFailureEvent> error=<CUDA error string>"), never thrown.
//
//   DeviceBuffer      one device allocation (cudaMalloc / cudaFree)
//   PinnedHostBuffer  one page-locked host allocation (cudaHostAlloc / cudaFreeHost)
//   CudaStream        one stream
//   CudaEvent         one event
//
// and the stream and event factories. Owners and factories use the calling
// thread's current device; the caller selects it.

#include <cuda_runtime.h>

#include <cstdint>
#include <string>

#include "app/cuda_check.h"
#include "app/log.h"

namespace korvane {

template <typename Kind>
class CudaOwner {
 public:
  using Handle = typename Kind::Handle;

  CudaOwner() = default;
  ~CudaOwner() { reset(); }

  CudaOwner(CudaOwner&& other) noexcept : held_(other.take()) {}
  CudaOwner& operator=(CudaOwner&& other) noexcept {
    if (this != &other) {
      reset();
      held_ = other.take();
    }
    return *this;
  }
  CudaOwner(const CudaOwner&) = delete;
  CudaOwner& operator=(const CudaOwner&) = delete;

  // Releases now; a failure is logged.
  void reset() noexcept {
    const Handle held = take();
    if (!Kind::holds(held)) return;
    const cudaError_t rc = Kind::release(held);
    if (rc != cudaSuccess) {
      log_event(LogLevel::Warn, "cuda", std::string(Kind::kFailureEvent) + " error=" + cudaGetErrorString(rc));
    }
  }

 protected:
  // Empties the owner and hands back what it held.
  Handle take() noexcept {
    const Handle held = held_;
    held_ = Handle{};
    return held;
  }

  Handle held_{};
};

// One allocation: its pointer and its size (bytes, or an element count for the
// typed buffers: proof copy jobs, index arrays, target, scratch).
struct CudaMemory {
  void* data = nullptr;
  uint64_t size = 0;
};

template <typename Kind>
class CudaAllocation : public CudaOwner<Kind> {
 public:
  void* data() const { return this->held_.data; }
  uint64_t size() const { return this->held_.size; }
  template <typename T>
  T* as() const {
    return static_cast<T*>(this->held_.data);
  }

 protected:
  // A failure throws through check_cuda with the label; nothing stays allocated.
  // Nothing is allocated for 0 bytes: the pointer stays null.
  template <typename Allocate>
  void allocate(uint64_t bytes, uint64_t size, const char* label, Allocate&& allocate_bytes) {
    void* allocated = nullptr;
    if (bytes != 0) check_cuda(allocate_bytes(&allocated, bytes), label);
    this->reset();
    this->held_ = CudaMemory{allocated, size};
  }
};

struct DeviceMemoryKind {
  using Handle = CudaMemory;
  static bool holds(const Handle& h) { return h.data != nullptr; }
  static cudaError_t release(const Handle& h) { return cudaFree(h.data); }
  static constexpr const char* kFailureEvent = "device_free_failed";
};

struct PinnedHostMemoryKind {
  using Handle = CudaMemory;
  static bool holds(const Handle& h) { return h.data != nullptr; }
  static cudaError_t release(const Handle& h) { return cudaFreeHost(h.data); }
  static constexpr const char* kFailureEvent = "host_free_failed";
};

struct StreamKind {
  using Handle = cudaStream_t;
  static bool holds(Handle h) { return h != nullptr; }
  static cudaError_t release(Handle h) { return cudaStreamDestroy(h); }
  static constexpr const char* kFailureEvent = "stream_destroy_failed";
};

struct EventKind {
  using Handle = cudaEvent_t;
  static bool holds(Handle h) { return h != nullptr; }
  static cudaError_t release(Handle h) { return cudaEventDestroy(h); }
  static constexpr const char* kFailureEvent = "event_destroy_failed";
};

class DeviceBuffer : public CudaAllocation<DeviceMemoryKind> {
 public:
  DeviceBuffer() = default;
  // cudaMalloc of bytes, holding size (the element count of a typed buffer).
  DeviceBuffer(uint64_t bytes, uint64_t size, const char* label) {
    allocate(bytes, size, label, [](void** p, uint64_t n) { return cudaMalloc(p, n); });
  }
  DeviceBuffer(uint64_t bytes, const char* label) : DeviceBuffer(bytes, bytes, label) {}

  // Frees now and checks the result: a failure throws through check_cuda with
  // the label. The buffer is empty afterwards either way, so it is never freed twice.
  void release(const char* label) {
    const CudaMemory held = take();
    if (held.data != nullptr) check_cuda(cudaFree(held.data), label);
  }
};

// Page-locked host memory (default flags), which kernels may write through
// unified addressing.
class PinnedHostBuffer : public CudaAllocation<PinnedHostMemoryKind> {
 public:
  PinnedHostBuffer() = default;
  PinnedHostBuffer(uint64_t bytes, const char* label) {
    allocate(bytes, bytes, label, [](void** p, uint64_t n) { return cudaHostAlloc(p, n, cudaHostAllocDefault); });
  }
};

// Stream and event owners expose their handle and the slot a factory fills.
template <typename Kind>
class CudaHandleOwner : public CudaOwner<Kind> {
 public:
  typename Kind::Handle get() const { return this->held_; }
  typename Kind::Handle& slot() { return this->held_; }
};

using CudaStream = CudaHandleOwner<StreamKind>;
using CudaEvent = CudaHandleOwner<EventKind>;

// Stream factories: the slot's old stream (if any) is destroyed first, so after a
// failure the slot is null. All streams are non-blocking.
void create_low_priority_stream(cudaStream_t& slot, const char* label);
void create_high_priority_stream(cudaStream_t& slot, const char* label);
void create_stream(cudaStream_t& slot, const char* label);

// Event factories: plain (timing enabled) and blocking-sync without timing.
CudaEvent& create_event(CudaEvent& owner, const char* label);
CudaEvent& create_blocking_event(CudaEvent& owner, const char* label);

}  // namespace korvane
