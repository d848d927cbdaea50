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
  // Deferred streams: its work runs at issue (run_ahead_streams() picked it).
  bool runs_ahead = false;
};

// Recorded by one thread and read by another (the proof worker waits for the
// mining thread's events), hence atomic.
struct CUevent_st {
  unsigned flags = 0;
  int device = 0;  // current at creation: the event records only work of this device
  std::atomic<bool> recorded{false};
  std::atomic<long long> recorded_ns{0};
  // Deferred streams: the stream of the latest record, its number, and the
  // number of the latest record that has run.
  cudaStream_t deferred_stream = nullptr;
  unsigned long long records_issued = 0;
  unsigned long long records_done = 0;
};

namespace korvane::sim {

// cudaSuccess for the default streams (0, legacy, per-thread) and live
// streams; cudaErrorInvalidResourceHandle otherwise.
cudaError_t check_stream(cudaStream_t stream);
// The device a stream belongs to, or -1 for the default streams.
int stream_device(cudaStream_t stream);

}  // namespace korvane::sim
