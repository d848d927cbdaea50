// Runtime API: streams, events, asynchronous copies and sets.
#include "streams.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "deferred.h"
#include "issue_trace.h"
#include "memory.h"
#include "state.h"

using korvane::sim::record;

namespace korvane::sim {
namespace {

// Stream priorities run from 0, the least, down to -5, the greatest; a lower number is a higher
// priority.
constexpr int kLeastPriority = 0;
constexpr int kGreatestPriority = -5;

// Owns every live stream and event. The maps are keyed by the raw pointer handed out as the
// handle, so validating a handle is a lookup and destroying it is an erase that frees the object.
struct Handles {
  std::mutex mutex;
  std::unordered_map<CUstream_st*, std::unique_ptr<CUstream_st>> streams;
  std::unordered_map<CUevent_st*, std::unique_ptr<CUevent_st>> events;
};

Handles& handles() {
  static Handles h;
  return h;
}

// cudaStreamLegacy and cudaStreamPerThread are reserved handle values rather than objects in
// Handles, so they are treated like the null stream and never looked up.
bool is_default_stream(cudaStream_t stream) {
  return stream == nullptr || stream == cudaStreamLegacy || stream == cudaStreamPerThread;
}

// steady_clock never goes backward, so the difference of two event stamps is not skewed by a
// wall-clock change.
long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Validates under the handle mutex; out receives the same pointer, now known to be live.
cudaError_t check_event(cudaEvent_t event, CUevent_st** out = nullptr) {
  Handles& h = handles();
  std::lock_guard<std::mutex> lock(h.mutex);
  if (event == nullptr || h.events.count(event) == 0) return cudaErrorInvalidResourceHandle;
  if (out != nullptr) *out = event;
  return cudaSuccess;
}

// Only bit 0 (cudaStreamNonBlocking) may be set in flags. The per-device creation counter picks
// the run-ahead bit: the 66th stream on a device has index 65 and reads bit 1 of
// run_ahead_streams().
cudaError_t create_stream(cudaStream_t* stream, unsigned flags, int priority) {
  if (stream == nullptr || (flags & ~1u) != 0) return cudaErrorInvalidValue;
  DeviceState* d = nullptr;
  int ordinal = 0;
  const cudaError_t rc = current_device(&d, &ordinal);
  if (rc != cudaSuccess) return rc;
  // Priorities outside the range are clamped, as the runtime does.
  const int clamped = std::clamp(priority, kGreatestPriority, kLeastPriority);
  // fetch_add gives each concurrent creation a distinct index without taking State::mutex.
  const unsigned index = d->streams_created.fetch_add(1);
  const bool ahead = ((run_ahead_streams() >> (index % 64)) & 1) != 0;
  auto owned = std::make_unique<CUstream_st>(CUstream_st{ordinal, flags, clamped, ahead});
  Handles& h = handles();
  std::lock_guard<std::mutex> lock(h.mutex);
  CUstream_st* raw = owned.get();
  // The handle mutex is taken only after the device checks, so it is not held while current_device
  // locks State::mutex.
  h.streams.emplace(raw, std::move(owned));
  *stream = raw;
  return cudaSuccess;
}

cudaError_t create_event(cudaEvent_t* event, unsigned flags) {
  // Flags may combine only the three low bits (blocking sync, disable timing, interprocess); the
  // event belongs to the device current at creation.
  if (event == nullptr || (flags & ~0x7u) != 0) return cudaErrorInvalidValue;
  DeviceState* d = nullptr;
  int ordinal = 0;
  const cudaError_t rc = current_device(&d, &ordinal);
  if (rc != cudaSuccess) return rc;
  auto owned = std::make_unique<CUevent_st>();
  owned->flags = flags;
  owned->device = ordinal;
  Handles& h = handles();
  std::lock_guard<std::mutex> lock(h.mutex);
  CUevent_st* raw = owned.get();
  h.events.emplace(raw, std::move(owned));
  *event = raw;
  return cudaSuccess;
}

}  // namespace

// The default streams pass without a lookup; any other value must be a live handle.
cudaError_t check_stream(cudaStream_t stream) {
  if (is_default_stream(stream)) return cudaSuccess;
  Handles& h = handles();
  std::lock_guard<std::mutex> lock(h.mutex);
  return h.streams.count(stream) != 0 ? cudaSuccess : cudaErrorInvalidResourceHandle;
}

int stream_device(cudaStream_t stream) {
  if (is_default_stream(stream)) return -1;
  Handles& h = handles();
  std::lock_guard<std::mutex> lock(h.mutex);
  auto it = h.streams.find(stream);
  return it == h.streams.end() ? -1 : it->second->device;
}

}  // namespace korvane::sim

using korvane::sim::check_stream;
using korvane::sim::check_stray_writes;

extern "C" {

cudaError_t cudaStreamCreate(cudaStream_t* stream) {
  return record(korvane::sim::create_stream(stream, cudaStreamDefault, 0));
}

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags) {
  return record(korvane::sim::create_stream(stream, flags, 0));
}

cudaError_t cudaStreamCreateWithPriority(cudaStream_t* stream, unsigned int flags, int priority) {
  return record(korvane::sim::create_stream(stream, flags, priority));
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  // The default streams cannot be destroyed and are refused with cudaErrorInvalidResourceHandle,
  // like an unknown handle.
  if (check_stream(stream) != cudaSuccess || korvane::sim::is_default_stream(stream)) {
    return record(cudaErrorInvalidResourceHandle);
  }
  // Work already issued still completes.
  const cudaError_t work = korvane::sim::retire_stream(stream);
  // The handle mutex is taken only after retire_stream returns. If another thread erased the
  // stream meanwhile, erase finds nothing and this call reports an invalid handle instead of the
  // work's result.
  auto& h = korvane::sim::handles();
  std::lock_guard<std::mutex> lock(h.mutex);
  if (h.streams.erase(stream) == 0) return record(cudaErrorInvalidResourceHandle);
  // The error of the retired work, if any, becomes the result of a destroy whose handle was
  // erased.
  return record(work);
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  cudaError_t rc = check_stream(stream);
  // Each step runs only if the previous one succeeded (the trace, the drain, then the stray-write
  // check), and the first failure is recorded.
  if (rc == cudaSuccess) korvane::sim::trace_issue(korvane::sim::IssuedKind::StreamSynchronize, stream);
  if (rc == cudaSuccess) rc = korvane::sim::drain_stream(stream);
  if (rc == cudaSuccess) rc = check_stray_writes("cudaStreamSynchronize", korvane::sim::SlackCheck::Near);
  return record(rc);
}
// Work still queued (deferred streams) is not ready: the query runs its next
// operation only, so a polling loop sees cudaErrorNotReady and still ends.
cudaError_t cudaStreamQuery(cudaStream_t stream) {
  cudaError_t rc = check_stream(stream);
  if (rc == cudaSuccess) rc = korvane::sim::query_stream(stream);
  // cudaErrorNotReady is returned without becoming the thread's last error, so polling leaves no
  // error for cudaGetLastError.
  return rc == cudaErrorNotReady ? rc : record(rc);
}

// The default streams report priority 0, and flags 0 in cudaStreamGetFlags; live streams report
// their clamped creation values.
cudaError_t cudaStreamGetPriority(cudaStream_t stream, int* priority) {
  if (priority == nullptr) return record(cudaErrorInvalidValue);
  const cudaError_t rc = check_stream(stream);
  if (rc != cudaSuccess) return record(rc);
  *priority = stream == nullptr || stream == cudaStreamLegacy || stream == cudaStreamPerThread ? 0 : stream->priority;
  return cudaSuccess;
}

cudaError_t cudaStreamGetFlags(cudaStream_t stream, unsigned int* flags) {
  if (flags == nullptr) return record(cudaErrorInvalidValue);
  const cudaError_t rc = check_stream(stream);
  if (rc != cudaSuccess) return record(rc);
  *flags = stream == nullptr || stream == cudaStreamLegacy || stream == cudaStreamPerThread ? 0 : stream->flags;
  return cudaSuccess;
}

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
  cudaError_t rc = check_stream(stream);
  if (rc == cudaSuccess) rc = korvane::sim::check_event(event);
  // Only flags 0 and 1 are accepted.
  if (rc == cudaSuccess && flags > 1u) rc = cudaErrorInvalidValue;
  if (rc != cudaSuccess) return record(rc);
  korvane::sim::trace_issue(korvane::sim::IssuedKind::StreamWait, stream, event);
  // Deferred: the stream's later work runs only after the event's. The
  // default stream waits at the call.
  if (korvane::sim::defers(stream)) {
    korvane::sim::enqueue_wait(stream, event);
  } else {
    rc = korvane::sim::complete_event(event);
  }
  return record(rc);
}

cudaError_t cudaLaunchHostFunc(cudaStream_t stream, cudaHostFn_t function, void* user_data) {
  // The callback is not traced. On a stream that does not defer, it runs on the calling thread
  // before this returns.
  if (function == nullptr) return record(cudaErrorInvalidValue);
  const cudaError_t rc = check_stream(stream);
  if (rc != cudaSuccess) return record(rc);
  if (korvane::sim::defers(stream)) {
    korvane::sim::enqueue(stream, [function, user_data] {
      function(user_data);
      return cudaSuccess;
    });
    return cudaSuccess;
  }
  function(user_data);
  return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t* event) { return record(korvane::sim::create_event(event, cudaEventDefault)); }

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
  return record(korvane::sim::create_event(event, flags));
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
  // The event's pending work is completed, with its error dropped, before the event is freed; an
  // unknown handle skips this and fails at the erase.
  if (korvane::sim::check_event(event) == cudaSuccess) (void)korvane::sim::complete_event(event);
  auto& h = korvane::sim::handles();
  std::lock_guard<std::mutex> lock(h.mutex);
  if (h.events.erase(event) == 0) return record(cudaErrorInvalidResourceHandle);
  return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
  CUevent_st* e = nullptr;
  cudaError_t rc = korvane::sim::check_event(event, &e);
  if (rc == cudaSuccess) rc = check_stream(stream);
  if (rc != cudaSuccess) return record(rc);
  // An event records work of its own device only: a stream of another device,
  // or the default stream while another device is current, is refused.
  int device = korvane::sim::stream_device(stream);
  // -1 means a default stream, which belongs to the thread's current device; current_device also
  // fails when no device is usable.
  if (device < 0) {
    korvane::sim::DeviceState* d = nullptr;
    rc = korvane::sim::current_device(&d, &device);
    if (rc != cudaSuccess) return record(rc);
  }
  // Example: an event made on device 0 and recorded on a stream of device 1, or on the default
  // stream while device 1 is current, is refused.
  if (device != e->device) return record(cudaErrorInvalidResourceHandle);
  korvane::sim::trace_issue(korvane::sim::IssuedKind::EventRecord, stream, event);
  if (korvane::sim::defers(stream)) {
    korvane::sim::enqueue_record(stream, e);
    return cudaSuccess;
  }
  // The default stream's record follows the blocking streams' earlier work.
  if (korvane::sim::deferred_streams()) rc = korvane::sim::drain_blocking();
  // The stamp is taken even if draining the blocking streams failed; that failure is still
  // returned and recorded.
  e->recorded_ns = korvane::sim::now_ns();
  e->recorded = true;
  return record(rc);
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  cudaError_t rc = korvane::sim::check_event(event);
  if (rc == cudaSuccess) korvane::sim::trace_issue(korvane::sim::IssuedKind::EventSynchronize, nullptr, event);
  if (rc == cudaSuccess) rc = korvane::sim::complete_event(event);
  return record(rc);
}
// As cudaStreamQuery, for the work before the event's latest record.
cudaError_t cudaEventQuery(cudaEvent_t event) {
  cudaError_t rc = korvane::sim::check_event(event);
  if (rc == cudaSuccess) rc = korvane::sim::query_event(event);
  return rc == cudaErrorNotReady ? rc : record(rc);
}

// Nanoseconds divided by 1e6: stamps 2,500,000 ns apart give 2.5 ms, and an end recorded before
// the start gives a negative time.
cudaError_t cudaEventElapsedTime(float* milliseconds, cudaEvent_t start, cudaEvent_t end) {
  if (milliseconds == nullptr) return record(cudaErrorInvalidValue);
  CUevent_st* a = nullptr;
  CUevent_st* b = nullptr;
  cudaError_t rc = korvane::sim::check_event(start, &a);
  if (rc == cudaSuccess) rc = korvane::sim::check_event(end, &b);
  if (rc != cudaSuccess) return record(rc);
  // An event made with cudaEventDisableTiming, or one never recorded, makes the pair unusable for
  // timing.
  if ((a->flags | b->flags) & cudaEventDisableTiming) return record(cudaErrorInvalidResourceHandle);
  if (!a->recorded || !b->recorded) return record(cudaErrorInvalidResourceHandle);
  *milliseconds = static_cast<float>(b->recorded_ns - a->recorded_ns) / 1e6f;
  return cudaSuccess;
}

cudaError_t cudaMemcpyAsync(void* destination, const void* source, size_t bytes, cudaMemcpyKind kind,
                            cudaStream_t stream) {
  const cudaError_t rc = check_stream(stream);
  if (rc != cudaSuccess) return record(rc);
  korvane::sim::trace_issue(korvane::sim::IssuedKind::Copy, stream, nullptr, bytes);
  if (korvane::sim::defers(stream)) {
    // The ranges are checked at the call, as the runtime does; the bytes move
    // later. As with the runtime, a copy into pageable memory returns only
    // once it is done, and one from pageable memory takes its bytes at the call.
    const cudaError_t checked = korvane::sim::check_copy(destination, source, bytes, kind);
    // A zero-byte copy returns after its checks without queueing anything.
    if (checked != cudaSuccess || bytes == 0) return record(checked);
    // A destination outside every tracked allocation is pageable memory. The stream's earlier work
    // is drained and the copy is done now, so the bytes are in place when this returns.
    if (!korvane::sim::inside_allocation(destination, bytes)) {
      const cudaError_t before = korvane::sim::drain_stream(stream);
      return record(before != cudaSuccess ? before : korvane::sim::copy(destination, source, bytes, kind));
    }
    if (!korvane::sim::inside_allocation(source, bytes)) {
      // The source bytes are copied now into a buffer shared with the queued task, which keeps
      // them alive until the task runs, so the caller may reuse the source at once.
      auto staged = std::make_shared<std::vector<unsigned char>>(static_cast<const unsigned char*>(source),
                                                                 static_cast<const unsigned char*>(source) + bytes);
      korvane::sim::enqueue(stream, [=] { return korvane::sim::copy(destination, staged->data(), bytes, kind); });
      return cudaSuccess;
    }
    // Both ranges lie in tracked allocations, so the raw pointers are queued, and those
    // allocations must outlive the queued copy.
    korvane::sim::enqueue(stream, [=] { return korvane::sim::copy(destination, source, bytes, kind); });
    return cudaSuccess;
  }
  // On a stream that does not defer, earlier blocking-stream work is drained first with its error
  // dropped; the copy then runs now and its result is recorded.
  if (korvane::sim::deferred_streams()) (void)korvane::sim::drain_blocking();
  return record(korvane::sim::copy(destination, source, bytes, kind));
}

cudaError_t cudaMemsetAsync(void* destination, int value, size_t bytes, cudaStream_t stream) {
  const cudaError_t rc = check_stream(stream);
  if (rc != cudaSuccess) return record(rc);
  korvane::sim::trace_issue(korvane::sim::IssuedKind::Set, stream, nullptr, bytes);
  if (korvane::sim::defers(stream)) {
    // The range is checked now, so a bad range fails this call rather than the later work; a
    // zero-byte set skips the check.
    if (bytes != 0 && (destination == nullptr || !korvane::sim::inside_allocation(destination, bytes))) {
      return record(cudaErrorInvalidValue);
    }
    korvane::sim::enqueue(stream, [=] { return korvane::sim::set(destination, value, bytes); });
    return cudaSuccess;
  }
  if (korvane::sim::deferred_streams()) (void)korvane::sim::drain_blocking();
  return record(korvane::sim::set(destination, value, bytes));
}

}  // extern "C"
