#include "app/cuda_owners.h"

namespace korvane {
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
  owner.slot() = created;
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
