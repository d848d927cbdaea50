#include "app/signal_stop.h"

#include "app/log.h"
#include "app/stop_request.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>

namespace korvane {
namespace {

const char* signal_name(int sig) { return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : ""; }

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
    int sig = 0;
    if (sigwait(&signals_, &sig) != 0 || closing_) return;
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
