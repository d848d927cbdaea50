#pragma once

// The process-wide request that mining stop: made once (by the first SIGINT
// or SIGTERM, signal_stop.h), never withdrawn. The attempt loops look at it
// before each attempt; a wait that could last (a pool connection that keeps
// failing, a reply that does not come) registers a waker that cuts it short.
//
// The whole stop has one deadline, kStopGraceMs after the request: until then
// shares already found may still reach their pool; once it has passed every
// waker's deadline step runs (it shuts the pool connections), so that no wait
// outlasts it, whatever a pool does.

#include <cstdint>
#include <functional>

namespace korvane {

// Container engines and most supervisors kill 10 s after their stop signal.
// What runs after the deadline (a drop line for each share still waiting, the
// joins, the closing line) takes milliseconds, a few tenths of a second on a
// loaded machine: a deadline at 9 s ends the whole stop inside those 10 s.
inline constexpr int64_t kStopGraceMs = 9000;

bool stop_requested();

// Makes the request and runs every registered waker once, on the caller's thread.
void request_stop();

// Steady-clock nanoseconds (std::chrono::steady_clock since its epoch) at which
// the stop's grace ends; 0 before a request.
int64_t stop_deadline_ns();

// Runs every registered waker's deadline step once, on the caller's thread;
// nothing before a request. The signal watcher calls it when the grace ends.
void reach_stop_deadline();
bool stop_deadline_reached();

// Registers `wake` (run at the request) and `at_deadline` (run when the
// deadline is reached) for its lifetime; a waker made after the request, or
// after the deadline, runs the step at once. Wakers run under one lock: they
// only signal (set a flag, notify, shut a socket) and never make or drop a waker.
class StopWaker {
 public:
  explicit StopWaker(std::function<void()> wake, std::function<void()> at_deadline = {});
  ~StopWaker();
  StopWaker(const StopWaker&) = delete;
  StopWaker& operator=(const StopWaker&) = delete;

 private:
  friend void request_stop();
  friend void reach_stop_deadline();

  std::function<void()> wake_;
  std::function<void()> at_deadline_;
};

}  // namespace korvane
