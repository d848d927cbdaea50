#include "issue_trace.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "kernel_names.h"

namespace korvane::sim {
namespace {

struct Trace {
  std::atomic<bool> active{false};
  mutable std::mutex mutex;
  std::vector<Issued> issued;
};

Trace& trace() {
  static Trace t;
  return t;
}

void append(Issued&& entry) {
  Trace& t = trace();
  entry.thread = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (t.active.load()) t.issued.push_back(std::move(entry));
}

}  // namespace

void trace_issue(IssuedKind kind, cudaStream_t stream, cudaEvent_t event, std::size_t bytes) {
  if (!trace().active.load(std::memory_order_relaxed)) return;
  Issued entry;
  entry.kind = kind;
  entry.stream = stream;
  entry.event = event;
  entry.bytes = bytes;
  append(std::move(entry));
}

void trace_launch(const KernelLaunch& launch) {
  if (!trace().active.load(std::memory_order_relaxed)) return;
  Issued entry;
  entry.kind = IssuedKind::Launch;
  entry.stream = launch.stream;
  entry.kernel = launch_name(launch);
  append(std::move(entry));
}

IssueTrace::IssueTrace() {
  Trace& t = trace();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (t.active.load()) throw std::logic_error("korvane sim: an issue trace is already active");
  t.issued.clear();
  t.active = true;
}

IssueTrace::~IssueTrace() {
  Trace& t = trace();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.active = false;
  t.issued.clear();
}

std::vector<Issued> IssueTrace::issued() const {
  Trace& t = trace();
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.issued;
}

}  // namespace korvane::sim
