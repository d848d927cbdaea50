#include "app/cuda_check.h"

#include "app/log.h"

#include <stdexcept>
#include <string>

namespace korvane {

void check_cuda(cudaError_t result, const char* label) {
  if (result == cudaSuccess) return;
  throw std::runtime_error(std::string(label) + ": " + cudaGetErrorString(result));
}

CudaEvent::~CudaEvent() { reset(); }

CudaEvent& CudaEvent::operator=(CudaEvent&& other) noexcept {
  if (this != &other) {
    reset();
    event_ = other.event_;
    other.event_ = nullptr;
  }
  return *this;
}

void CudaEvent::reset() {
  if (event_ == nullptr) return;
  const cudaError_t rc = cudaEventDestroy(event_);
  if (rc != cudaSuccess) {
    log_event(LogLevel::Warn, "cuda", std::string("event_destroy_failed error=") + cudaGetErrorString(rc));
  }
  event_ = nullptr;
}

CudaStream::~CudaStream() { reset(); }

CudaStream& CudaStream::operator=(CudaStream&& other) noexcept {
  if (this != &other) {
    reset();
    stream_ = other.stream_;
    other.stream_ = nullptr;
  }
  return *this;
}

void CudaStream::reset() {
  if (stream_ == nullptr) return;
  const cudaError_t rc = cudaStreamDestroy(stream_);
  if (rc != cudaSuccess) {
    log_event(LogLevel::Warn, "cuda", std::string("stream_destroy_failed error=") + cudaGetErrorString(rc));
  }
  stream_ = nullptr;
}

namespace {

void drop_stream(cudaStream_t& slot) {
  if (slot != nullptr) {
    (void)cudaStreamDestroy(slot);  // the old stream's fate is never reported
    slot = nullptr;
  }
}

void create_priority_stream(cudaStream_t& slot, const char* label, bool highest) {
  drop_stream(slot);
  int least = 0;
  int greatest = 0;
  check_cuda(cudaDeviceGetStreamPriorityRange(&least, &greatest), label);
  cudaStream_t created = nullptr;
  check_cuda(cudaStreamCreateWithPriority(&created, cudaStreamNonBlocking, highest ? greatest : least), label);
  slot = created;
}

CudaEvent& create_event_with(CudaEvent& owner, const char* label, unsigned flags) {
  owner.reset();
  cudaEvent_t created = nullptr;
  const cudaError_t rc = flags == 0 ? cudaEventCreate(&created) : cudaEventCreateWithFlags(&created, flags);
  if (rc != cudaSuccess) {
    if (created != nullptr) (void)cudaEventDestroy(created);
    check_cuda(rc, label);
  }
  *owner.slot() = created;
  return owner;
}

}  // namespace

void create_low_priority_stream(cudaStream_t& slot, const char* label) { create_priority_stream(slot, label, false); }
void create_high_priority_stream(cudaStream_t& slot, const char* label) { create_priority_stream(slot, label, true); }

void create_stream(cudaStream_t& slot, const char* label) {
  drop_stream(slot);
  cudaStream_t created = nullptr;
  check_cuda(cudaStreamCreateWithFlags(&created, cudaStreamNonBlocking), label);
  slot = created;
}

CudaEvent& create_event(CudaEvent& owner, const char* label) { return create_event_with(owner, label, 0); }

CudaEvent& create_blocking_event(CudaEvent& owner, const char* label) {
  return create_event_with(owner, label, cudaEventBlockingSync | cudaEventDisableTiming);
}

}  // namespace korvane
