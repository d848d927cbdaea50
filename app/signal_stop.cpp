#include "app/signal_stop.h"

#include "app/log.h"
#include "app/stop_request.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>

namespace korvane {
namespace {

const char* signal_name(int sig) { return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : ""; }

// The next of the signals (-1 when waiting fails). While a stop's grace runs,
// the wait ends at its deadline too: the deadline is reached there, on this
// thread, and the wait for a signal goes on.
int next_signal(const sigset_t& signals) {
  for (;;) {
    if (!stop_requested() || stop_deadline_reached()) {
      int sig = 0;
      return sigwait(&signals, &sig) == 0 ? sig : -1;
    }
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const int64_t left_ns =
        stop_deadline_ns() - std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    if (left_ns <= 0) {
      reach_stop_deadline();
      continue;
    }
    const timespec wait{static_cast<time_t>(left_ns / 1000000000), static_cast<long>(left_ns % 1000000000)};
    const int sig = sigtimedwait(&signals, nullptr, &wait);
    if (sig > 0) return sig;
    if (errno != EAGAIN && errno != EINTR) return -1;
  }
}

}  // namespace

SignalStop::SignalStop() {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  watcher_ = std::thread([this] { watch(); });
}

SignalStop::~SignalStop() {
  closing_ = true;
  pthread_kill(watcher_.native_handle(), SIGTERM);  // taken by the watcher's sigwait, which then ends
  watcher_.join();
}

std::string SignalStop::stop_signal() const { return signal_name(first_signal_.load()); }

void SignalStop::watch() {
  thread_gpu_label() = "system";
  for (;;) {
    const int sig = next_signal(signals_);
    if (sig < 0 || closing_) return;
    if (first_signal_.load() == 0) {
      first_signal_ = sig;
      log_info("miner", std::string("stop_requested signal=") + signal_name(sig) +
                            " action=stop_after_current_attempt second_signal=exit_at_once");
      request_stop();
      continue;
    }
    // The second signal ends the process the way the signal does by default.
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
