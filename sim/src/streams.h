#pragma once
// Streams and events of the CPU device. Work runs when it is issued, so every
// stream is always drained and an event completes when it is recorded: a
// valid schedule of issue-ordered streams.

#include <atomic>

#include "cuda_runtime_api.h"

struct CUstream_st {
  int device;
  unsigned flags;
  int priority;
};

// Recorded by one thread and read by another (the proof worker waits for the
// mining thread's events), hence atomic.
struct CUevent_st {
  unsigned flags = 0;
  std::atomic<bool> recorded{false};
  std::atomic<long long> recorded_ns{0};
};

namespace korvane::sim {

// cudaSuccess for the default streams (0, legacy, per-thread) and live
// streams; cudaErrorInvalidResourceHandle otherwise.
cudaError_t check_stream(cudaStream_t stream);
// The device a stream belongs to, or -1 for the default streams.
int stream_device(cudaStream_t stream);

}  // namespace korvane::sim
