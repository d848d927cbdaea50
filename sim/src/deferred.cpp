// Deferred streams: one queue per created stream, run only when the program
// orders the work, independent queues in a shuffled order; the work of a
// stream that runs ahead runs at issue.
#include "deferred.h"

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include "state.h"

namespace korvane::sim {
namespace {

struct Queues {
  // Recursive: a wait that runs pulls in another stream's work, and work runs
  // under the lock so that two threads never run one stream's work at once.
  std::recursive_mutex mutex;
  std::map<cudaStream_t, std::deque<std::function<cudaError_t()>>> pending;
  std::minstd_rand shuffle{std::random_device{}()};
};

Queues& queues() {
  static Queues* q = new Queues;  // queued work may outlive static destruction order
  return *q;
}

bool is_default(cudaStream_t stream) {
  return stream == nullptr || stream == cudaStreamLegacy || stream == cudaStreamPerThread;
}

// Runs the head of the stream's queue; false when it is empty.
bool run_one(Queues& q, cudaStream_t stream, cudaError_t& first_error) {
  auto it = q.pending.find(stream);
  if (it == q.pending.end() || it->second.empty()) return false;
  std::function<cudaError_t()> work = std::move(it->second.front());
  it->second.pop_front();
  const cudaError_t rc = work();
  if (rc != cudaSuccess && first_error == cudaSuccess) first_error = rc;
  return true;
}

// Queues work on stream, or runs it now when the stream runs ahead; the error
// of work run at issue then waits in the queue for the call that orders it.
void issue(Queues& q, cudaStream_t stream, std::function<cudaError_t()> work) {
  if (!stream->runs_ahead) {
    q.pending[stream].push_back(std::move(work));
    return;
  }
  const cudaError_t rc = work();
  if (rc != cudaSuccess) q.pending[stream].push_back([rc] { return rc; });
}

// Runs source's queue until event's record `number` has run.
cudaError_t run_until(Queues& q, CUevent_st* event, unsigned long long number, cudaStream_t source) {
  cudaError_t first = cudaSuccess;
  while (event->records_done < number && run_one(q, source, first)) {
  }
  return first;
}

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool defers(cudaStream_t stream) { return deferred_streams() && !is_default(stream); }

void enqueue(cudaStream_t stream, std::function<cudaError_t()> work) {
  Queues& q = queues();
  std::lock_guard<std::recursive_mutex> lock(q.mutex);
  issue(q, stream, std::move(work));
}

cudaError_t drain_stream(cudaStream_t stream) {
  if (is_default(stream)) return drain_blocking();
  Queues& q = queues();
  std::lock_guard<std::recursive_mutex> lock(q.mutex);
  cudaError_t first = cudaSuccess;
  while (run_one(q, stream, first)) {
  }
  return first;
}

namespace {

cudaError_t drain(bool non_blocking_too) {
  Queues& q = queues();
  std::lock_guard<std::recursive_mutex> lock(q.mutex);
  cudaError_t first = cudaSuccess;
  for (;;) {
    std::vector<cudaStream_t> busy;
    for (const auto& [stream, work] : q.pending) {
      if (!work.empty() && (non_blocking_too || (stream->flags & cudaStreamNonBlocking) == 0)) busy.push_back(stream);
    }
    if (busy.empty()) return first;
    run_one(q, busy[q.shuffle() % busy.size()], first);
  }
}

}  // namespace

cudaError_t drain_all() { return drain(true); }

cudaError_t drain_blocking() { return drain(false); }

void enqueue_record(cudaStream_t stream, CUevent_st* event) {
  Queues& q = queues();
  std::lock_guard<std::recursive_mutex> lock(q.mutex);
  const unsigned long long number = ++event->records_issued;
  event->deferred_stream = stream;
  event->recorded = false;
  issue(q, stream, [event, number] {
    if (event->records_done < number) event->records_done = number;
    event->recorded_ns = now_ns();
    event->recorded = true;
    return cudaSuccess;
  });
}

void enqueue_wait(cudaStream_t stream, CUevent_st* event) {
  Queues& q = queues();
  std::lock_guard<std::recursive_mutex> lock(q.mutex);
  const unsigned long long number = event->records_issued;
  cudaStream_t source = event->deferred_stream;
  if (number == event->records_done || source == stream) return;  // nothing to wait for, or in order already
  issue(q, stream, [&q, event, number, source] { return run_until(q, event, number, source); });
}

cudaError_t complete_event(CUevent_st* event) {
  Queues& q = queues();
  std::lock_guard<std::recursive_mutex> lock(q.mutex);
  return run_until(q, event, event->records_issued, event->deferred_stream);
}

namespace {

// One step of the work of a query: the next operation of `stream`'s queue.
cudaError_t step_toward(Queues& q, cudaStream_t stream) {
  cudaError_t first = cudaSuccess;
  if (!run_one(q, stream, first)) return cudaSuccess;
  return first != cudaSuccess ? first : cudaErrorNotReady;
}

}  // namespace

cudaError_t query_event(CUevent_st* event) {
  Queues& q = queues();
  std::lock_guard<std::recursive_mutex> lock(q.mutex);
  if (event->records_done >= event->records_issued) return cudaSuccess;
  return step_toward(q, event->deferred_stream);
}

cudaError_t query_stream(cudaStream_t stream) {
  if (is_default(stream)) return drain_blocking();
  Queues& q = queues();
  std::lock_guard<std::recursive_mutex> lock(q.mutex);
  return step_toward(q, stream);
}

cudaError_t retire_stream(cudaStream_t stream) {
  Queues& q = queues();
  std::lock_guard<std::recursive_mutex> lock(q.mutex);
  const cudaError_t rc = drain_stream(stream);
  q.pending.erase(stream);
  return rc;
}

}  // namespace korvane::sim
