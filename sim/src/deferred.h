#pragma once
// Deferred streams: with the mode on, launches, asynchronous copies and sets,
// host functions and event records wait in their stream's queue until
// something orders them (a stream, event or device synchronization, a wait
// that needs them, or a synchronous call), and queues of independent streams
// run in a shuffled order. A query finds queued work not yet done and runs
// only its next operation, as a GPU's work goes on while the host polls.
// Work on the default (legacy) stream first runs what the streams created
// without cudaStreamNonBlocking have queued, then runs at the call. A stream
// that runs ahead (run_ahead_streams()) queues nothing: its work runs at
// issue, and a wait issued to it runs the awaited work first; an error of its
// work is kept for the call that next orders the stream. With the mode off
// nothing is queued: work runs when it is issued.

#include <functional>

#include "cuda_runtime_api.h"
#include "streams.h"

namespace korvane::sim {

// True when work issued to `stream` is queued: the mode is on and the stream
// is a created one.
bool defers(cudaStream_t stream);
// Queues work on stream, or runs it at once when the stream runs ahead
// (defers(stream) must hold). Its error, when it runs, becomes the result of
// the call that orders it.
void enqueue(cudaStream_t stream, std::function<cudaError_t()> work);
// Runs the stream's queue (and whatever its waits pull in) to its end.
cudaError_t drain_stream(cudaStream_t stream);
// Runs every queue, picking the next stream at random each time.
cudaError_t drain_all();
// What work on the legacy default stream waits for: the queues of every
// stream created without cudaStreamNonBlocking, in shuffled order. Nothing
// with the mode off.
cudaError_t drain_blocking();
// Queues (or runs, as enqueue) the record of event on stream; the event
// completes when it runs.
void enqueue_record(cudaStream_t stream, CUevent_st* event);
// Queues on stream a wait for event's latest record; on a stream that runs
// ahead, runs the awaited work now.
void enqueue_wait(cudaStream_t stream, CUevent_st* event);
// Runs queued work until event's latest record has completed.
cudaError_t complete_event(CUevent_st* event);
// cudaEventQuery and cudaStreamQuery of queued work: cudaSuccess when the
// event's latest record (the stream's queue) has run; otherwise the next
// queued operation toward it runs and the answer is cudaErrorNotReady (or
// that operation's error). A loop of queries so completes the work, one
// operation per query, and always meets cudaErrorNotReady first.
cudaError_t query_event(CUevent_st* event);
cudaError_t query_stream(cudaStream_t stream);
// Drops a destroyed stream's queue after running it.
cudaError_t retire_stream(cudaStream_t stream);

}  // namespace korvane::sim
