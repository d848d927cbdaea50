// Which stop signal repeats the first, how a signal taken for real was sent,
// and which SIGINT a program started with it ignored drops.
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

SignalOrigin key(int sig) { return {sig, false, 0}; }
SignalOrigin sent(int sig, pid_t pid) { return {sig, true, pid}; }

TEST(SignalStop, TheSameSignalFromAnySenderSoonAfterRepeatsTheFirst) {
  constexpr pid_t kTimeout = 4000;  // timeout, sudo, a shell's trap: relays what it got
  constexpr pid_t kKill = 4242;     // a kill command; kKill + 1 another one
  constexpr pid_t kOutside = 0;     // any sender outside the program's pid namespace
  struct Case {
    const char* what;
    SignalOrigin first, next;
    int64_t since_ns;
    bool repeat;
  };
  const Case cases[] = {
      {"timeout: the program, then its group", sent(SIGTERM, kTimeout), sent(SIGTERM, kTimeout), 20 * kMs, true},
      // A Ctrl-C reaches the program and timeout, which relays it.
      {"Ctrl-C, then timeout's relay", key(SIGINT), sent(SIGINT, kTimeout), 20 * kMs, true},
      {"kill to the group, then timeout's relay", sent(SIGTERM, kKill), sent(SIGTERM, kTimeout), 20 * kMs, true},
      // A trap that relays with /bin/kill: a new process each time.
      {"a trap's external kill", sent(SIGTERM, kKill), sent(SIGTERM, kKill + 1), 20 * kMs, true},
      // The program the first process of a namespace of its own (a container,
      // unshare -pf): timeout and kill commands outside it read as pid 0.
      {"Ctrl-C, then timeout's relay from outside", key(SIGINT), sent(SIGINT, kOutside), 20 * kMs, true},
      {"two kill commands from outside", sent(SIGTERM, kOutside), sent(SIGTERM, kOutside), 300 * kMs, true},
      {"at one second", key(SIGINT), sent(SIGINT, kKill), 1000 * kMs, true},
      {"just past one second", sent(SIGTERM, kKill), sent(SIGTERM, kKill), 1000 * kMs + 1, false},
      {"a second kill 1.5 s after the first", sent(SIGTERM, kKill), sent(SIGTERM, kKill + 1), 1500 * kMs, false},
      {"two Ctrl-C", key(SIGINT), key(SIGINT), 20 * kMs, false},
      {"Ctrl-C after kill", sent(SIGINT, kKill), key(SIGINT), 20 * kMs, false},
      {"Ctrl-C after a kill from outside", sent(SIGINT, kOutside), key(SIGINT), 20 * kMs, false},
      {"SIGINT then SIGTERM from two processes", sent(SIGINT, kKill), sent(SIGTERM, kKill + 1), 20 * kMs, false},
      {"Ctrl-C, then a relayed SIGTERM", key(SIGINT), sent(SIGTERM, kTimeout), 20 * kMs, false},
      {"SIGTERM, then SIGINT from the same process", sent(SIGTERM, kKill), sent(SIGINT, kKill), 20 * kMs, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(repeats_first_signal(c.first, c.next, c.since_ns), c.repeat) << c.what;
  }
}

// Under an inherited SIGINT ignore the terminal's key is dropped unless the
// script that started the program traps INT, and what processes send soon
// after it relays it, whatever the signal.
TEST(SignalStop, TheKeyPressUnderAnInheritedIgnoreAndItsRelays) {
  struct Drop {
    const char* what;
    SignalOrigin signal;
    bool ignored_at_start, parent_traps, dropped;
  };
  const Drop drops[] = {
      {"the key, no trap", key(SIGINT), true, false, true},
      {"the key, a trap on INT", key(SIGINT), true, true, false},
      {"the key, not ignored at start", key(SIGINT), false, false, false},
      {"kill -INT", sent(SIGINT, 4242), true, false, false},
      {"kill -INT from outside the namespace", sent(SIGINT, 0), true, false, false},
      {"kill -TERM", sent(SIGTERM, 4242), true, false, false},
  };
  for (const Drop& c : drops) {
    EXPECT_EQ(drops_signal(c.signal, c.ignored_at_start, c.parent_traps), c.dropped) << c.what;
  }
  struct Relay {
    const char* what;
    SignalOrigin next;
    int64_t since_ns;
    bool relay;
  };
  const Relay relays[] = {
      {"timeout's SIGINT", sent(SIGINT, 4000), 5 * kMs, true},
      {"the trap's SIGTERM", sent(SIGTERM, 4242), 30 * kMs, true},
      {"a SIGTERM from outside the namespace", sent(SIGTERM, 0), 30 * kMs, true},
      {"at one second", sent(SIGTERM, 4242), 1000 * kMs, true},
      {"just past one second", sent(SIGTERM, 4242), 1000 * kMs + 1, false},
      {"another key press", key(SIGINT), 30 * kMs, false},
  };
  for (const Relay& c : relays) EXPECT_EQ(relays_key_press(c.next, c.since_ns), c.relay) << c.what;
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

// kill(), sigqueue() and tgkill() name this process; a signal the kernel makes
// (a terminal's Ctrl-C, a child's end) names no sender, even when it carries a
// pid (SIGCHLD carries the child's).
TEST(SignalStop, SenderIsNamedOnlyForSignalsAProcessSent) {
  const ChildResult r = run_child(
      [] {
        const Terminal terminal;
        sigset_t set;
        sigemptyset(&set);
        for (const int sig : {SIGINT, SIGTERM, SIGCHLD}) sigaddset(&set, sig);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        // What was taken, as "<label>: <signal> <by process: self|other|kernel>".
        const auto taken = [&](const char* label) {
          siginfo_t info{};
          if (sigwaitinfo(&set, &info) < 0) return std::string(label) + ": not taken\n";
          const SignalOrigin o = signal_origin(info);
          const char* by = !o.sent_by_process ? (o.sender == 0 ? "kernel" : "kernel with a pid")
                           : o.sender == getpid() ? "self"
                                                  : "other";
          return std::string(label) + ": " + sigabbrev_np(o.signal) + " " + by + "\n";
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

void no_op(int) {}

// A script's background job starts with SIGINT ignored: the terminal's Ctrl-C
// is the script's, whose trap may relay it (as SIGINT, or as SIGTERM through
// /bin/kill). Where the script has no trap on INT, the program drops that key
// press wherever it comes, before or after a relay: taken, it would be a first
// signal, or a second one that ends the program at once. Where it has one (the
// test process traps INT while it forks the child), the key is the stop, and
// a relay repeats it: a SIGINT relayed before the key is taken merges into it.
// A SIGINT that a process sends is a stop request all the same. Each signal is
// taken by the watcher before the next is sent; the watcher's end then shows
// the process still there.
TEST(SignalStop, ASigintIgnoredAtStartDropsOnlyTheTerminalsKey) {
  struct Case {
    const char* what;
    bool ignored;
    std::vector<const char*> sent;  // "Ctrl-C", "INT" or "TERM" (kill from this process)
    const char* stop;
    bool parent_traps = false;
  };
  const Case cases[] = {
      {"a Ctrl-C", false, {"Ctrl-C"}, "SIGINT"},
      {"ignored: a Ctrl-C, then a relayed TERM", true, {"Ctrl-C", "TERM"}, "SIGTERM"},
      {"ignored: a relayed TERM, then the Ctrl-C", true, {"TERM", "Ctrl-C"}, "SIGTERM"},
      {"ignored: kill -INT", true, {"INT"}, "SIGINT"},
      {"ignored: a relayed INT, then the Ctrl-C", true, {"INT", "Ctrl-C"}, "SIGINT"},
      // Under timeout: timeout relays the key to its group as SIGINT, the trap as SIGTERM.
      {"ignored: a Ctrl-C, then relayed as INT and as TERM", true, {"Ctrl-C", "INT", "TERM"}, "SIGINT"},
      {"ignored: a Ctrl-C, then relayed as TERM and as INT", true, {"Ctrl-C", "TERM", "INT"}, "SIGTERM"},
      {"ignored, the script traps INT: a Ctrl-C", true, {"Ctrl-C"}, "SIGINT", true},
      {"ignored, the script traps INT: a Ctrl-C, then relayed as TERM", true, {"Ctrl-C", "TERM"}, "SIGINT", true},
      {"ignored, the script traps INT: a Ctrl-C, then relayed as INT", true, {"Ctrl-C", "INT"}, "SIGINT", true},
  };
  for (const Case& c : cases) {
    const auto parent_int = std::signal(SIGINT, c.parent_traps ? no_op : SIG_DFL);
    const ChildResult r = run_child(
        [&c] {
          const Terminal terminal;
          std::signal(SIGINT, c.ignored ? SIG_IGN : SIG_DFL);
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
            // The request follows the signal's taking.
            for (int i = 0; i < 60000 && !stop_requested(); ++i) {
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            stop = signals.stop_signal();
          }
          std::cout << "stop on " << stop << "\n";
        },
        {});
    std::signal(SIGINT, parent_int);
    EXPECT_EQ(r.exit_code, 0) << c.what << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(std::string("stop_requested signal=") + c.stop + " "), std::string::npos) << c.what << "\n"
                                                                                                      << r.out;
    EXPECT_NE(r.out.find(std::string("stop on ") + c.stop + "\n"), std::string::npos) << c.what << "\n" << r.out;
  }
}

}  // namespace
}  // namespace korvane
