#pragma once

// SIGINT and SIGTERM while mining: the first asks every device to stop after
// its current attempt (request_stop), the second ends the process at once, as
// the signal does by default. A repeat of the first signal by the process
// that sent it, soon after, is the same request: `timeout` and other tools
// signal a program and then its process group. The watcher also ends the
// first stop's grace: at its deadline it runs reach_stop_deadline
// (stop_request.h).

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace korvane {

// How long after the first stop signal has been handled its repeat by the
// same sender still belongs to that request.
inline constexpr int64_t kRepeatedSignalWindowMs = 1000;

// A taken signal and the process that sent it: set for kill(), killpg(),
// sigqueue() and tgkill(); 0 for a signal the kernel makes (a terminal's
// Ctrl-C), which names no sender.
struct SignalOrigin {
  int signal = 0;
  pid_t sender = 0;
};

SignalOrigin signal_origin(const siginfo_t& info);

// Whether `next`, taken `ns_since_first` after the first stop signal was
// handled, repeats that signal: the same signal from the same named sender
// within the window. Anything else is a second signal.
bool repeats_first_signal(const SignalOrigin& first, const SignalOrigin& next, int64_t ns_since_first);

// Made by the mining mode before any device thread starts. It blocks both
// signals in the calling thread, so every thread started afterwards has them
// blocked too, and one watcher thread takes them with sigwaitinfo: no other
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
