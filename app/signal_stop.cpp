#include "app/signal_stop.h"

#include "app/log.h"
#include "app/stop_request.h"
#include "app/thread_start.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>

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

}  // namespace

bool sent_by_process(const siginfo_t& info) { return info.si_code <= 0; }

StopSignalAction stop_signal_action(int first_signal, int64_t first_ns, const siginfo_t& next, int64_t next_ns) {
  if (first_signal == 0) return StopSignalAction::RequestStop;
  if (sent_by_process(next) && next_ns - first_ns <= kRepeatedSignalWindowMs * 1000000) {
    return StopSignalAction::SameStop;
  }
  return StopSignalAction::ExitAtOnce;
}

SignalStop::SignalStop() {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  lines_.emplace();  // its thread, too, must be started with the signals blocked
  watcher_ = start_thread("the signal watcher thread", [this] { watch(); });
}

SignalStop::~SignalStop() {
  closing_ = true;
  pthread_kill(watcher_.native_handle(), SIGTERM);  // taken by the watcher's wait, which then ends
  watcher_.join();
}

std::string SignalStop::stop_signal() const { return signal_name(first_signal_.load()); }

void SignalStop::watch() {
  thread_gpu_label() = "system";
  int64_t first_ns = 0;  // the window runs from here, once the request is made
  bool repeat_logged = false;
  for (;;) {
    siginfo_t info{};
    const int sig = next_signal(signals_, info);
    if (sig < 0 || closing_) return;
    const StopSignalAction action = stop_signal_action(first_signal_.load(), first_ns, info, steady_ns());
    if (action == StopSignalAction::RequestStop) {
      first_signal_ = sig;
      // Posted before the request: every line the request causes comes after it.
      post_log_event(LogLevel::Info, "miner",
                     std::string("stop_requested signal=") + signal_name(sig) +
                         " action=stop_after_current_attempt second_signal=exit_at_once");
      request_stop();
      first_ns = steady_ns();
      continue;
    }
    if (action == StopSignalAction::SameStop) {
      if (!repeat_logged) {
        repeat_logged = true;
        post_log_event(LogLevel::Info, "miner",
                       std::string("stop_signal_repeated signal=") + signal_name(sig) +
                           " sender_pid=" + std::to_string(info.si_pid) + " action=same_stop");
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
