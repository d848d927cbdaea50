#pragma once

// A Python test peer of tests/peers/ run as a child process for one test: it
// gets a fresh temporary directory holding its scenario ("scenario.json") and
// its record file ("record.txt"), prints one line once it is ready, and runs
// until its standard input closes. The record file has one line per event:
// "recv <conn> <line>" for a received line, "event <conn> <word> [detail]".

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace korvane::testing {

struct PoolRecord {
  bool is_line = false;   // "recv": a line the peer received
  int connection = 0;     // accepted connection index, from 0
  std::string text;       // the line, or the event word and its detail
};

class PeerProcess {
 public:
  // Runs `script` with --scenario-file and --record, then extra_args(dir).
  PeerProcess(const std::string& script, const std::string& scenario_json,
              const std::function<std::vector<std::string>(const std::string& dir)>& extra_args);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  const std::string& dir() const { return dir_; }
  // The peer's first line on stdout, without its newline.
  const std::string& ready_line() const { return ready_line_; }

  std::vector<PoolRecord> records() const;
  // Lines received on one connection, or on all with -1, in arrival order.
  std::vector<std::string> lines(int connection = -1) const;
  // Events with this word ("accept", "close", "challenge_ok", "error", ...). A
  // verdict word (share_ok, share_bad, share_stale) first waits until every
  // share the pool received has its verdict: the pool answers a share before
  // it checks it.
  std::vector<PoolRecord> events(const std::string& word) const;
  // Polls the record until each "share_received" has its verdict; false on timeout.
  bool wait_for_verdicts(std::chrono::milliseconds timeout = std::chrono::minutes(5)) const;
  // Polls the record until at least `count` lines arrived; false on timeout.
  bool wait_for_lines(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

 private:
  std::string dir_;
  std::string ready_line_;
  int pid_ = -1;
  int stdin_fd_ = -1;
};

}  // namespace korvane::testing
