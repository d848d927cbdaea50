#pragma once

// The process-wide request that mining stop: made once (by the first SIGINT
// or SIGTERM, signal_stop.h), never withdrawn. The attempt loops look at it
// before each attempt; a wait that could last (a pool connection that keeps
// failing) registers a waker that cuts it short.

#include <functional>

namespace korvane {

bool stop_requested();

// Makes the request and runs every registered waker once, on the caller's thread.
void request_stop();

// Registers `wake` for its lifetime; a waker made after the request runs at once.
// Wakers run under one lock: they only signal (set a flag, notify, shut a
// socket) and never make or drop a waker.
class StopWaker {
 public:
  explicit StopWaker(std::function<void()> wake);
  ~StopWaker();
  StopWaker(const StopWaker&) = delete;
  StopWaker& operator=(const StopWaker&) = delete;

 private:
  std::function<void()> wake_;
};

}  // namespace korvane
