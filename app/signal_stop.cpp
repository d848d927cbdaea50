#include "app/signal_stop.h"

#include "app/log.h"
#include "app/stop_request.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <optional>

namespace korvane {
namespace {

const char* signal_name(int sig) { return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : ""; }

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The next of the signals, its sender in `info` (-1 when waiting fails).
// While a stop's grace runs, the wait ends at its deadline too: the deadline
// is reached there, on this thread, and the wait for a signal goes on.
int next_signal(const sigset_t& signals, siginfo_t& info) {
  for (;;) {
    if (!stop_requested() || stop_deadline_reached()) {
      const int sig = sigwaitinfo(&signals, &info);
      if (sig > 0) return sig;
      if (errno != EINTR) return -1;
      continue;
    }
    const int64_t left_ns = stop_deadline_ns() - steady_ns();
    if (left_ns <= 0) {
      reach_stop_deadline();
      continue;
    }
    const timespec wait{static_cast<time_t>(left_ns / 1000000000), static_cast<long>(left_ns % 1000000000)};
    const int sig = sigtimedwait(&signals, &info, &wait);
    if (sig > 0) return sig;
    if (errno != EAGAIN && errno != EINTR) return -1;
  }
}

// Whether process `pid` catches SIGINT: a shell script with a trap on INT.
bool catches_sigint(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    try {
      return (std::stoull(line.substr(7), nullptr, 16) >> (SIGINT - 1)) & 1;
    } catch (const std::exception&) {
      return false;
    }
  }
  return false;
}

// A shell starts a script's background job with SIGINT ignored, so that the
// terminal's Ctrl-C is the script's alone (whose trap may relay it).
bool started_ignoring(int sig) {
  struct sigaction current {};
  return sigaction(sig, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
         current.sa_handler == SIG_IGN;
}

}  // namespace

SignalOrigin signal_origin(const siginfo_t& info) {
  SignalOrigin origin;
  origin.signal = info.si_signo;
  origin.sent_by_process = info.si_code == SI_USER || info.si_code == SI_QUEUE || info.si_code == SI_TKILL;
  if (origin.sent_by_process) origin.sender = info.si_pid;
  return origin;
}

bool repeats_first_signal(const SignalOrigin& first, const SignalOrigin& next, int64_t ns_since_first) {
  return next.signal == first.signal && next.sent_by_process && ns_since_first <= kRepeatedSignalWindowMs * 1000000;
}

bool drops_signal(const SignalOrigin& origin, bool sigint_ignored_at_start, bool parent_traps_sigint) {
  return origin.signal == SIGINT && sigint_ignored_at_start && !origin.sent_by_process && !parent_traps_sigint;
}

bool relays_key_press(const SignalOrigin& next, int64_t ns_since_key) {
  return next.sent_by_process && ns_since_key <= kRepeatedSignalWindowMs * 1000000;
}

SignalStop::SignalStop() {
  sigint_ignored_at_start_ = started_ignoring(SIGINT);
  parent_at_start_ = getppid();
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  lines_.emplace();  // its thread, too, must be started with the signals blocked
  watcher_ = std::thread([this] { watch(); });
}

SignalStop::~SignalStop() {
  closing_ = true;
  pthread_kill(watcher_.native_handle(), SIGTERM);  // taken by the watcher's wait, which then ends
  watcher_.join();
}

std::string SignalStop::stop_signal() const { return signal_name(first_signal_.load()); }

void SignalStop::watch() {
  thread_gpu_label() = "system";
  SignalOrigin first;
  int64_t first_handled_ns = 0;  // the repeat window runs from here, once the request is made
  std::optional<int64_t> key_ns;  // when the terminal's last key press came, under an inherited ignore
  bool repeat_logged = false;
  for (;;) {
    siginfo_t info{};
    const int sig = next_signal(signals_, info);
    if (sig < 0 || closing_) return;
    const SignalOrigin origin = signal_origin(info);
    if (sigint_ignored_at_start_ && sig == SIGINT && !origin.sent_by_process) {
      key_ns = steady_ns();
      // The script that started the program, still its parent, with a trap on INT.
      const bool parent_traps = getppid() == parent_at_start_ && catches_sigint(parent_at_start_);
      if (drops_signal(origin, true, parent_traps)) continue;
    }
    if (first_signal_.load() == 0) {
      first_signal_ = sig;
      // Posted before the request: every line the request causes comes after it.
      post_log_event(LogLevel::Info, "miner",
                     std::string("stop_requested signal=") + signal_name(sig) +
                         " action=stop_after_current_attempt second_signal=exit_at_once");
      request_stop();
      first = origin;
      first_handled_ns = steady_ns();
      continue;
    }
    const int64_t now_ns = steady_ns();
    if (repeats_first_signal(first, origin, now_ns - first_handled_ns) ||
        (key_ns && relays_key_press(origin, now_ns - *key_ns))) {
      if (!repeat_logged) {
        repeat_logged = true;
        post_log_event(LogLevel::Info, "miner",
                       std::string("stop_signal_repeated signal=") + signal_name(sig) +
                           " sender_pid=" + std::to_string(origin.sender) + " action=same_stop");
      }
      continue;
    }
    // A second signal ends the process the way the signal does by default,
    // once the lines already made are written out, or the bound for that has
    // passed.
    end_log_output();
    std::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    _exit(128 + sig);
  }
}

}  // namespace korvane
