#pragma once

#include <cuda_runtime.h>

namespace korvane {

// Throws std::runtime_error("<label>: <cudaGetErrorString(result)>") unless result is success.
// Does not touch the runtime's last-error state.
void check_cuda(cudaError_t result, const char* label);

// Move-only owner of one CUDA event; destroys it when it ends.
class CudaEvent {
 public:
  CudaEvent() = default;
  ~CudaEvent();
  CudaEvent(CudaEvent&& other) noexcept : event_(other.event_) { other.event_ = nullptr; }
  CudaEvent& operator=(CudaEvent&& other) noexcept;
  CudaEvent(const CudaEvent&) = delete;
  CudaEvent& operator=(const CudaEvent&) = delete;

  cudaEvent_t get() const { return event_; }
  cudaEvent_t* slot() { return &event_; }
  void reset();

 private:
  cudaEvent_t event_ = nullptr;
};

// Move-only owner of one CUDA stream; destroys it when it ends.
class CudaStream {
 public:
  CudaStream() = default;
  ~CudaStream();
  CudaStream(CudaStream&& other) noexcept : stream_(other.stream_) { other.stream_ = nullptr; }
  CudaStream& operator=(CudaStream&& other) noexcept;
  CudaStream(const CudaStream&) = delete;
  CudaStream& operator=(const CudaStream&) = delete;

  cudaStream_t get() const { return stream_; }
  cudaStream_t& slot() { return stream_; }
  void reset();

 private:
  cudaStream_t stream_ = nullptr;
};

// Stream factories: the slot's old stream (if any) is destroyed first, so after a
// failure the slot is null. All streams are non-blocking; they use the current device.
void create_low_priority_stream(cudaStream_t& slot, const char* label);
void create_high_priority_stream(cudaStream_t& slot, const char* label);
void create_stream(cudaStream_t& slot, const char* label);

// Event factories: plain (timing enabled) and blocking-sync without timing.
CudaEvent& create_event(CudaEvent& owner, const char* label);
CudaEvent& create_blocking_event(CudaEvent& owner, const char* label);

}  // namespace korvane
