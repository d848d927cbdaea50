#pragma once
// A record of the work the program issues to the CPU device, for tests that
// check the order of stream and event operations. The CPU device runs work
// when it is issued, so issue order is the only order there is to see: which
// stream each operation went to, which event it recorded or waited for, and
// where the host blocked.

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "driver_types.h"

namespace korvane::sim {

enum class IssuedKind {
  Launch,             // a kernel launch (runtime or driver)
  Copy,               // cudaMemcpyAsync, or cudaMemcpy (stream null)
  Set,                // cudaMemsetAsync, or cudaMemset (stream null)
  EventRecord,        // cudaEventRecord of `event` on `stream`
  StreamWait,         // cudaStreamWaitEvent: `stream` waits for `event`
  StreamSynchronize,  // the host waits for `stream`
  EventSynchronize,   // the host waits for `event`
  DeviceSynchronize,  // the host waits for the whole device
};

struct Issued {
  IssuedKind kind = IssuedKind::Launch;
  cudaStream_t stream = nullptr;  // the stream it went to (null: the default stream, or none)
  cudaEvent_t event = nullptr;    // EventRecord, StreamWait, EventSynchronize
  std::string kernel;             // Launch: the kernel's name, as launch failures name it
  std::size_t bytes = 0;          // Copy and Set
  std::thread::id thread;         // the issuing host thread
};

// While an IssueTrace lives, every successful operation above, from any
// thread, is appended in issue order. One trace at a time per process.
class IssueTrace {
 public:
  IssueTrace();
  ~IssueTrace();
  IssueTrace(const IssueTrace&) = delete;
  IssueTrace& operator=(const IssueTrace&) = delete;

  // What was recorded so far.
  std::vector<Issued> issued() const;
};

}  // namespace korvane::sim
