#pragma once

// SIGINT and SIGTERM while mining: the first asks every device to stop after
// its current attempt (request_stop), the second ends the process at once, as
// the signal does by default. A repeat of the first signal soon after, sent by
// any process, is the same request: one user action often reaches the program
// more than once through the tools around it. `timeout` signals a program and
// then its process group, and relays to both the signal it got itself (a
// Ctrl-C reaches it too); a start script's `trap`, sudo and supervisors relay,
// some through a `kill` process of their own each time; the relay may come
// from a grandparent or a helper. A signal that names no sender is a key
// typed at the terminal: a second one means "now". The watcher also ends the
// first stop's grace: at its deadline it runs reach_stop_deadline
// (stop_request.h).
//
// The watcher never waits on the output: its lines are posted (log.h), so a
// reader that has stopped reading cannot hold up the request, its deadline or
// the exit at a second signal.

#include "app/log.h"

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

namespace korvane {

// How long after the first stop signal has been handled its repeat still
// belongs to that request.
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
// handled, repeats that signal: the same signal within the window, sent by a
// process, whichever (two `kill` commands within the window are one request).
// Anything else is a second signal: another Ctrl-C, which names no sender,
// another signal, the same one after the window.
bool repeats_first_signal(const SignalOrigin& first, const SignalOrigin& next, int64_t ns_since_first);

// Made by the mining mode before any device thread starts. It blocks both
// signals in the calling thread (SIGINT only when the program was not started
// with it ignored, as a script's background job is: then it stays ignored), so every thread started afterwards has them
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
  std::optional<PostedLineWriter> lines_;  // writes the watcher's lines; outlives it
  std::thread watcher_;
};

}  // namespace korvane
