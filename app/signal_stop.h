#pragma once

// SIGINT and SIGTERM while mining: the first asks every device to stop after
// its current attempt (request_stop), the second ends the process at once, as
// the signal does by default. The watcher also ends the first stop's grace:
// at its deadline it runs reach_stop_deadline (stop_request.h).

#include <signal.h>

#include <atomic>
#include <string>
#include <thread>

namespace korvane {

// Made by the mining mode before any device thread starts. It blocks both
// signals in the calling thread, so every thread started afterwards has them
// blocked too, and one watcher thread takes them with sigwait: no other
// thread is ever interrupted by them. Its end ends the watcher; the signals
// stay blocked until the process exits.
class SignalStop {
 public:
  SignalStop();
  ~SignalStop();
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

  // "SIGINT" or "SIGTERM" once one of them asked the stop, else "".
  std::string stop_signal() const;

 private:
  void watch();

  sigset_t signals_;
  std::atomic<bool> closing_{false};
  std::atomic<int> first_signal_{0};
  std::thread watcher_;
};

}  // namespace korvane
