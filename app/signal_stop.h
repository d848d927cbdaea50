#pragma once

// SIGINT and SIGTERM while mining. The rule guesses nothing about how the
// program was started:
// - The first SIGINT or SIGTERM asks every device to stop after its current
//   attempt (request_stop), however it was sent and whatever its disposition
//   at start: a script's background job starts with SIGINT ignored, and the
//   terminal's Ctrl-C still reaches it and is its stop.
// - A signal that a process sent (kill, killpg, sigqueue, tgkill: si_code
//   <= 0), taken within a second of the first, is the same request, whether
//   it is SIGINT or SIGTERM and whatever its sender's pid reads (0 for a
//   sender outside the program's pid namespace). One user action often
//   reaches the program more than once through the tools around it: `timeout`
//   relays a Ctrl-C to its child and its group, a script's trap relays it
//   (perhaps as a TERM, through a new `kill` process), a supervisor turns it
//   into a TERM.
// - A signal the kernel made (SI_KERNEL: another key press at the terminal)
//   at any time, or any signal more than a second after the first, ends the
//   process at once, as the signal does by default.
// The watcher also ends the first stop's grace: at its deadline it runs
// reach_stop_deadline (stop_request.h).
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

// How long after the first stop signal has been taken a signal that a
// process sent still belongs to that request (inclusive).
inline constexpr int64_t kRepeatedSignalWindowMs = 1000;

// Whether a process sent the signal (kill(), killpg(), sigqueue(), tgkill():
// si_code <= 0) rather than the kernel (SI_KERNEL and the other positive
// codes: a terminal's Ctrl-C, a child's end).
bool sent_by_process(const siginfo_t& info);

enum class StopSignalAction {
  RequestStop,  // the first stop signal
  SameStop,     // repeats the first: nothing more happens
  ExitAtOnce,   // ends the process with the signal's own status
};

// What the watcher does with `next`, a SIGINT or SIGTERM taken at `next_ns`,
// when `first_signal` (0 before any) was taken at `first_ns` (steady-clock
// nanoseconds). The first signal's kind does not matter for what follows:
// SIGINT after SIGTERM within the window is the same request.
StopSignalAction stop_signal_action(int first_signal, int64_t first_ns, const siginfo_t& next, int64_t next_ns);

// Made by the mining mode before any device thread starts. It blocks both
// signals in the calling thread, whatever their disposition at start (a
// blocked signal is queued even where it would be ignored), so every thread
// started afterwards has them blocked too, and one watcher thread takes them
// with sigwaitinfo: no other thread is ever interrupted by them. Its end ends
// the watcher; the signals stay blocked until the process exits.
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
