#pragma once

// The loopback test pool (tests/peers/test_pool.py) run as a child process for one
// test: started on an ephemeral port (or a chosen one), scripted by a scenario in
// JSON, stopped by closing its standard input. What it received is read back from
// its record file.

#include <chrono>
#include <string>
#include <vector>

namespace korvane::testing {

struct PoolRecord {
  bool is_line = false;   // "recv": a line the pool received
  int connection = 0;     // accepted connection index, from 0
  std::string text;       // the line, or the event word and its detail
};

struct PoolPeerOptions {
  int port = 0;              // 0: ephemeral
  std::string tls;           // "", "ca", "selfsigned" or "wronghost"
};

class PoolPeer {
 public:
  explicit PoolPeer(const std::string& scenario_json, PoolPeerOptions options = {});
  ~PoolPeer();
  PoolPeer(const PoolPeer&) = delete;
  PoolPeer& operator=(const PoolPeer&) = delete;

  int port() const { return port_; }
  // The test CA's certificate (TLS modes only).
  std::string ca_file() const { return dir_ + "/certs/ca.pem"; }

  std::vector<PoolRecord> records() const;
  // Lines received on one connection, or on all with -1, in arrival order.
  std::vector<std::string> lines(int connection = -1) const;
  // Events with this word ("accept", "close", "challenge_ok", "error", ...).
  std::vector<PoolRecord> events(const std::string& word) const;
  // Polls the record until at least `count` lines arrived; false on timeout.
  bool wait_for_lines(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  std::string dir_;
  int pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
};

// A TCP port on 127.0.0.1 that nothing listens on right now.
int unused_local_port();

}  // namespace korvane::testing
