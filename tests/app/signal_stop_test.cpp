// Which stop signal repeats the first, and who sent a signal taken for real.
#include "app/signal_stop.h"

#include "app/spawn.h"
#include "app/stop_request.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

namespace korvane {
namespace {

using testing_support::ChildResult;
using testing_support::run_child;

constexpr int64_t kMs = 1000000;

TEST(SignalStop, TheSameSignalFromAnySenderSoonAfterRepeatsTheFirst) {
  constexpr pid_t kTimeout = 4000;  // timeout, sudo, a shell's trap: relays what it got
  constexpr pid_t kKill = 4242;     // a kill command; kKill + 1 another one
  constexpr int64_t kWindow = kRepeatedSignalWindowMs * kMs;
  struct Case {
    const char* what;
    SignalOrigin first, next;
    int64_t since_ns;
    bool repeat;
  };
  const Case cases[] = {
      {"timeout: the program, then its group", {SIGTERM, kTimeout}, {SIGTERM, kTimeout}, 20 * kMs, true},
      // A Ctrl-C reaches the program and timeout, which relays it.
      {"Ctrl-C, then timeout's relay", {SIGINT, 0}, {SIGINT, kTimeout}, 20 * kMs, true},
      {"kill to the group, then timeout's relay", {SIGTERM, kKill}, {SIGTERM, kTimeout}, 20 * kMs, true},
      // A trap that relays with /bin/kill: a new process each time.
      {"a trap's external kill", {SIGTERM, kKill}, {SIGTERM, kKill + 1}, 20 * kMs, true},
      {"at the window's end", {SIGINT, 0}, {SIGINT, kKill}, kWindow, true},
      {"after the window", {SIGTERM, kKill}, {SIGTERM, kKill}, kWindow + 1, false},
      {"a second kill 1.5 s after the first", {SIGTERM, kKill}, {SIGTERM, kKill + 1}, 1500 * kMs, false},
      {"two Ctrl-C", {SIGINT, 0}, {SIGINT, 0}, 20 * kMs, false},
      {"Ctrl-C after kill", {SIGINT, kKill}, {SIGINT, 0}, 20 * kMs, false},
      {"SIGINT then SIGTERM from two processes", {SIGINT, kKill}, {SIGTERM, kKill + 1}, 20 * kMs, false},
      {"Ctrl-C, then a relayed SIGTERM", {SIGINT, 0}, {SIGTERM, kTimeout}, 20 * kMs, false},
      {"SIGTERM, then SIGINT from the same process", {SIGTERM, kKill}, {SIGINT, kKill}, 20 * kMs, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(repeats_first_signal(c.first, c.next, c.since_ns), c.repeat) << c.what;
  }
}

// kill() and sigqueue() name this process; a signal the kernel makes names no
// sender even when it carries a pid (SIGCHLD carries the child's).
TEST(SignalStop, SenderIsNamedOnlyForSignalsAProcessSent) {
  const ChildResult r = run_child(
      [] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGCHLD);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        // What was taken, as "<label>: <signal> sender=<self|none|other>".
        const auto taken = [&](const char* label) {
          siginfo_t info{};
          if (sigwaitinfo(&set, &info) < 0) return std::string(label) + ": not taken\n";
          const SignalOrigin o = signal_origin(info);
          const char* sender = o.sender == getpid() ? "self" : o.sender == 0 ? "none" : "other";
          return std::string(label) + ": " + sigabbrev_np(o.signal) + " sender=" + sender + "\n";
        };
        kill(getpid(), SIGTERM);
        std::cout << taken("kill");
        sigqueue(getpid(), SIGTERM, sigval{});
        std::cout << taken("sigqueue");
        const pid_t child = fork();
        if (child == 0) _exit(0);
        std::cout << taken("child ended");
        waitpid(child, nullptr, 0);
      },
      {});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "kill: TERM sender=self\nsigqueue: TERM sender=self\nchild ended: CHLD sender=none\n");
}

// A script's background job starts with SIGINT ignored, and its Ctrl-C is the
// script's to relay: the program keeps ignoring it, and the relay is the stop.
// Taken, the SIGINT would be the first signal and the relayed SIGTERM a second
// one, which ends the child at once.
TEST(SignalStop, ASigintIgnoredAtStartStaysIgnored) {
  for (const bool ignored : {true, false}) {
    const ChildResult r = run_child(
        [ignored] {
          std::signal(SIGINT, ignored ? SIG_IGN : SIG_DFL);
          const SignalStop stop;
          kill(getpid(), SIGINT);
          if (ignored) kill(getpid(), SIGTERM);
          while (!stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          std::cout << "stop on " << stop.stop_signal() << "\n";
        },
        {});
    EXPECT_EQ(r.exit_code, 0) << "ignored=" << ignored << "\n" << r.err;
    const std::string taken = ignored ? "SIGTERM" : "SIGINT";
    EXPECT_NE(r.out.find("stop_requested signal=" + taken + " "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("stop on " + taken + "\n"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace korvane
