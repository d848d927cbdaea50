#pragma once

// SIGINT and SIGTERM while mining: the first asks every device to stop after
// its current attempt (request_stop), the second ends the process at once, as
// the signal does by default. A repeat of the first signal soon after, sent by
// any process, is the same request: one user action often reaches the program
// more than once through the tools around it. `timeout` signals a program and
// then its process group, and relays to both the signal it got itself (a
// Ctrl-C reaches it too); a start script's `trap`, sudo and supervisors relay,
// some through a `kill` process of their own each time; the relay may come
// from a grandparent, a helper, or from outside the program's pid namespace
// (a container engine, `unshare -p`), where the sender's pid reads 0. Whether
// a process sent a signal is read from how it was sent, never from that pid.
// A signal the kernel made names no sender: a key typed at the terminal, and a
// second one means "now". The watcher also ends the first stop's grace: at
// its deadline it runs reach_stop_deadline (stop_request.h).
//
// A program started with SIGINT ignored (a script's background job: the shell
// leaves the terminal's Ctrl-C to the script, whose trap may relay it) drops a
// SIGINT the kernel made unless the script traps INT; a SIGINT a process sent
// is still a stop request, and so is a SIGTERM whatever its disposition at
// start. What processes send within the window after that key press relays
// it: one request.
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

// A taken signal and how it was sent. A process sent it with kill(),
// killpg(), sigqueue() or tgkill() (SI_USER, SI_QUEUE, SI_TKILL); the
// sender's pid is as this process's pid namespace sees it, 0 for a sender
// outside it. Any other signal was made by the kernel (SI_KERNEL: a
// terminal's Ctrl-C) and names no sender; its pid is 0.
struct SignalOrigin {
  int signal = 0;
  bool sent_by_process = false;
  pid_t sender = 0;
};

SignalOrigin signal_origin(const siginfo_t& info);

// Whether `next`, taken `ns_since_first` after the first stop signal was
// handled, repeats that signal: the same signal within the window, sent by a
// process, whichever, whatever its pid reads (two `kill` commands within the
// window are one request). Anything else is a second signal: another Ctrl-C,
// which names no sender, another signal, the same one after the window.
bool repeats_first_signal(const SignalOrigin& first, const SignalOrigin& next, int64_t ns_since_first);

// Whether a signal is dropped unseen: a SIGINT the kernel made (the terminal's
// key), when the program started with SIGINT ignored and its parent, the
// script that started it, has no trap on INT: the key is the script's alone,
// and the script relays nothing. Where the script traps INT, the key is taken
// as the first of what it relays: a relay sent while the key still waits to be
// taken is merged into it by the kernel (one SIGINT is pending at most), so
// dropping the key could drop the relay with it. A dropped signal makes no
// request and ends nothing.
bool drops_signal(const SignalOrigin& origin, bool sigint_ignored_at_start, bool parent_traps_sigint);

// Whether `next`, taken `ns_since_key` after a key press that reached a program
// started with SIGINT ignored, relays that key: sent by a process within the
// window, whatever the signal. The tools around the program may each relay one
// Ctrl-C, in their own ways: `timeout` sends its group the SIGINT it got, while
// the script's trap may turn it into a SIGTERM. Once a request is made, the
// key's relays repeat it.
bool relays_key_press(const SignalOrigin& next, int64_t ns_since_key);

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
  bool sigint_ignored_at_start_ = false;
  pid_t parent_at_start_ = 0;
  std::atomic<bool> closing_{false};
  std::atomic<int> first_signal_{0};
  std::optional<PostedLineWriter> lines_;  // writes the watcher's lines; outlives it
  std::thread watcher_;
};

}  // namespace korvane
