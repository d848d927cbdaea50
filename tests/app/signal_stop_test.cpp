// What a stop signal after the first does, how a signal taken for real was
// sent, and the watcher signalled for real.
#include "app/signal_stop.h"

#include "app/spawn.h"
#include "app/stop_request.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace korvane {
namespace {

using testing_support::ChildResult;
using testing_support::run_child;

constexpr int64_t kMs = 1000000;

siginfo_t info(int sig, int code, pid_t pid = 4242) {
  siginfo_t i{};
  i.si_signo = sig;
  i.si_code = code;
  i.si_pid = pid;
  return i;
}

// The rule on synthetic values, so that no row depends on which code the
// kernel picks for a way of sending (tgkill gives SI_USER on some kernels).
TEST(SignalStop, WhatALaterSignalDoesDependsOnHowItWasSentAndWhen) {
  using A = StopSignalAction;
  constexpr int64_t kFirstNs = 5000 * kMs;
  constexpr int64_t kWindowEnd = kFirstNs + 1000 * kMs;
  struct Case {
    const char* what;
    int first;
    siginfo_t next;
    int64_t at_ns;
    A action;
  };
  const Case cases[] = {
      // Nothing before it: the stop, however it came.
      {"first: kill", 0, info(SIGTERM, SI_USER), kFirstNs, A::RequestStop},
      {"first: Ctrl-C", 0, info(SIGINT, SI_KERNEL, 0), kFirstNs, A::RequestStop},
      {"first: sigqueue", 0, info(SIGINT, SI_QUEUE), kFirstNs, A::RequestStop},
      // Sent by a process: the same stop up to the window's end, inclusive.
      {"kill, same signal, at 1 s", SIGINT, info(SIGINT, SI_USER), kWindowEnd, A::SameStop},
      {"kill, same signal, 1 s + 1 ns", SIGINT, info(SIGINT, SI_USER), kWindowEnd + 1, A::ExitAtOnce},
      {"kill, other signal, at 1 s", SIGINT, info(SIGTERM, SI_USER), kWindowEnd, A::SameStop},
      {"kill, other signal, 1 s + 1 ns", SIGINT, info(SIGTERM, SI_USER), kWindowEnd + 1, A::ExitAtOnce},
      {"sigqueue, same signal, at 1 s", SIGTERM, info(SIGTERM, SI_QUEUE), kWindowEnd, A::SameStop},
      {"sigqueue, same signal, 1 s + 1 ns", SIGTERM, info(SIGTERM, SI_QUEUE), kWindowEnd + 1, A::ExitAtOnce},
      {"sigqueue, other signal, at 1 s", SIGTERM, info(SIGINT, SI_QUEUE), kWindowEnd, A::SameStop},
      {"sigqueue, other signal, 1 s + 1 ns", SIGTERM, info(SIGINT, SI_QUEUE), kWindowEnd + 1, A::ExitAtOnce},
      {"tgkill, same signal, at 1 s", SIGINT, info(SIGINT, SI_TKILL), kWindowEnd, A::SameStop},
      {"tgkill, same signal, 1 s + 1 ns", SIGINT, info(SIGINT, SI_TKILL), kWindowEnd + 1, A::ExitAtOnce},
      {"tgkill, other signal, at 1 s", SIGINT, info(SIGTERM, SI_TKILL), kWindowEnd, A::SameStop},
      {"tgkill, other signal, 1 s + 1 ns", SIGINT, info(SIGTERM, SI_TKILL), kWindowEnd + 1, A::ExitAtOnce},
      // A sender outside the program's pid namespace reads as pid 0.
      {"kill from outside, other signal, 300 ms", SIGTERM, info(SIGINT, SI_USER, 0), kFirstNs + 300 * kMs,
       A::SameStop},
      // Made by the kernel (a key press): at once, however soon.
      {"key, same signal, at once", SIGINT, info(SIGINT, SI_KERNEL, 0), kFirstNs, A::ExitAtOnce},
      {"key, same signal, at 1 s", SIGINT, info(SIGINT, SI_KERNEL, 0), kWindowEnd, A::ExitAtOnce},
      {"key, same signal, 1 s + 1 ns", SIGINT, info(SIGINT, SI_KERNEL, 0), kWindowEnd + 1, A::ExitAtOnce},
      {"key, other signal, at 1 s", SIGTERM, info(SIGINT, SI_KERNEL, 0), kWindowEnd, A::ExitAtOnce},
      {"key, other signal, 1 s + 1 ns", SIGTERM, info(SIGINT, SI_KERNEL, 0), kWindowEnd + 1, A::ExitAtOnce},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stop_signal_action(c.first, kFirstNs, c.next, c.at_ns), c.action) << c.what;
  }
}

// In a forked child: a session of its own whose controlling terminal is a new
// pseudo-terminal, so a Ctrl-C typed there is a SIGINT the kernel makes for
// this process's group.
class Terminal {
 public:
  Terminal() {
    setsid();
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) std::abort();
    const int slave = open(ptsname(master_), O_RDWR);
    if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) std::abort();
  }

  // Returns once the terminal has sent the signal: it echoes the key after.
  void ctrl_c() const {
    if (write(master_, "\x03", 1) != 1) std::abort();
    std::string echoed;
    char buf[64];
    while (echoed.find("^C") == std::string::npos) {
      const ssize_t n = read(master_, buf, sizeof(buf));
      if (n <= 0) std::abort();
      echoed.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int master_ = -1;
};

// Signals taken for real: kill(), sigqueue() and tgkill() are sent by a process
// and name this one; a terminal's Ctrl-C and a child's end are the kernel's
// (SIGCHLD carries the child's pid all the same).
TEST(SignalStop, RealSignalsAreSentByAProcessOrMadeByTheKernel) {
  const ChildResult r = run_child(
      [] {
        const Terminal terminal;
        sigset_t set;
        sigemptyset(&set);
        for (const int sig : {SIGINT, SIGTERM, SIGCHLD}) sigaddset(&set, sig);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        // What was taken, as "<label>: <signal> <by process: self|other|kernel>".
        const auto taken = [&](const char* label) {
          siginfo_t got{};
          if (sigwaitinfo(&set, &got) < 0) return std::string(label) + ": not taken\n";
          const char* by = !sent_by_process(got) ? "kernel" : got.si_pid == getpid() ? "self" : "other";
          return std::string(label) + ": " + sigabbrev_np(got.si_signo) + " " + by + "\n";
        };
        kill(getpid(), SIGTERM);
        std::cout << taken("kill");
        sigqueue(getpid(), SIGTERM, sigval{});
        std::cout << taken("sigqueue");
        pthread_kill(pthread_self(), SIGTERM);
        std::cout << taken("tgkill");
        terminal.ctrl_c();
        std::cout << taken("Ctrl-C");
        const pid_t child = fork();
        if (child == 0) _exit(0);
        std::cout << taken("child ended");
        waitpid(child, nullptr, 0);
      },
      {});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "kill: TERM self\nsigqueue: TERM self\ntgkill: TERM self\nCtrl-C: INT kernel\n"
                   "child ended: CHLD kernel\n");
}

bool pending(int sig) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("ShdPnd:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  }
  return false;
}

std::string file_text(int fd) {
  std::string text;
  char buf[4096];
  for (off_t at = 0;;) {
    const ssize_t n = pread(fd, buf, sizeof(buf), at);
    if (n <= 0) return text;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

// The watcher in a process of its own, signalled as a terminal and a script
// signal it, one signal taken before the next is sent: the first is the stop
// whatever the dispositions the process started with (a script's background
// job starts with SIGINT ignored, a wrapper may ignore SIGTERM too); what this
// process sends after it repeats it, whichever signal; a second key press ends
// the process at once with its signal.
TEST(SignalStop, TheFirstSignalIsTheStopWhateverItsDispositionAtStart) {
  struct Case {
    const char* what;
    bool int_ignored, term_ignored;
    std::vector<const char*> sent;  // "Ctrl-C", "INT" or "TERM" (kill from this process)
    const char* stop;
    bool repeated;  // one stop_signal_repeated line
    bool at_once;   // ended by SIGINT
  };
  const Case cases[] = {
      {"a Ctrl-C", false, false, {"Ctrl-C"}, "SIGINT", false, false},
      {"INT ignored: a Ctrl-C", true, false, {"Ctrl-C"}, "SIGINT", false, false},
      {"INT and TERM ignored: a Ctrl-C", true, true, {"Ctrl-C"}, "SIGINT", false, false},
      {"INT and TERM ignored: kill -TERM", true, true, {"TERM"}, "SIGTERM", false, false},
      // A trap's relay as TERM, and timeout's as INT.
      {"INT ignored: a Ctrl-C, then TERM and INT", true, false, {"Ctrl-C", "TERM", "INT"}, "SIGINT", true, false},
      {"kill -INT, then kill -TERM", false, false, {"INT", "TERM"}, "SIGINT", true, false},
      {"INT ignored: kill -TERM, then a Ctrl-C", true, false, {"TERM", "Ctrl-C"}, "SIGTERM", false, true},
      {"INT ignored: two Ctrl-C", true, false, {"Ctrl-C", "Ctrl-C"}, "SIGINT", false, true},
  };
  for (const Case& c : cases) {
    const ChildResult r = run_child(
        [&c] {
          const Terminal terminal;
          std::signal(SIGINT, c.int_ignored ? SIG_IGN : SIG_DFL);
          std::signal(SIGTERM, c.term_ignored ? SIG_IGN : SIG_DFL);
          // The watcher's lines go to a file this process reads back.
          const int out = dup(1);
          FILE* lines = tmpfile();
          dup2(fileno(lines), 1);
          std::string stop;
          {
            const SignalStop signals;
            for (const std::string what : c.sent) {
              const int sig = what == "TERM" ? SIGTERM : SIGINT;
              if (what == "Ctrl-C") {
                terminal.ctrl_c();
              } else {
                kill(getpid(), sig);
              }
              while (pending(sig)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // The request, and the repeat's line, follow the signal's taking.
            for (int i = 0; i < 60000 && !stop_requested(); ++i) {
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            for (int i = 0; i < 60000 && c.repeated && file_text(1).find(" stop_signal_repeated ") == std::string::npos;
                 ++i) {
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            stop = signals.stop_signal();
          }
          const std::string text = file_text(1);
          dup2(out, 1);
          std::cout << text << "stop on " << stop << "\n";
        },
        {});
    const std::string shown = std::string(c.what) + "\n" + r.out + r.err;
    EXPECT_EQ(r.exit_code, c.at_once ? -1 : 0) << shown;
    if (c.at_once) continue;  // its lines went to the file
    EXPECT_NE(r.out.find(std::string("stop_requested signal=") + c.stop + " "), std::string::npos) << shown;
    EXPECT_NE(r.out.find(std::string("stop on ") + c.stop + "\n"), std::string::npos) << shown;
    size_t repeats = 0;
    for (size_t at = r.out.find(" stop_signal_repeated "); at != std::string::npos;
         at = r.out.find(" stop_signal_repeated ", at + 1)) {
      ++repeats;
    }
    EXPECT_EQ(repeats, c.repeated ? 1u : 0u) << shown;
  }
}

}  // namespace
}  // namespace korvane
