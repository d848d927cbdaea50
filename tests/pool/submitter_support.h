#pragma once

// Pieces of the submitter and job-source tests: jobs and host-side proof tasks,
// a gate that parks a worker at an observer point, and a pool connection.

#include "pool/pool_peer.h"
#include "pool/pool_test_support.h"
#include "pool/proof_submitter.h"
#include "pool/stratum_client.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvane::testing {

MiningJob make_job(const std::string& id, uint64_t generation);

// A task whose proof bytes are already in host memory (no event): 100 bytes of
// i % 251, or no buffer at all with `no_buffer`.
ProofTask host_task(const MiningJob& job, bool no_buffer = false);

// Parks the threads that call wait() until release(); reached() tells whether one came.
class Gate {
 public:
  void wait();
  void release();
  // Blocks until a thread waits here; false after 10 s.
  bool wait_reached();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  bool reached_ = false;
};

// Releases gates when it ends, so that a failed assertion never leaves a
// worker parked while its submitter joins it.
struct GateOpener {
  std::vector<Gate*> gates;
  ~GateOpener() {
    for (Gate* g : gates) g->release();
  }
};

// Runs `call` on its own thread; the destructor joins it.
class Background {
 public:
  explicit Background(std::function<void()> call);
  ~Background();
  bool done() const;
  // Waits for the call to end; false after the timeout.
  bool finish(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  const std::string& error() const { return error_; }  // what() of an exception it threw

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::string error_;
  std::thread thread_;
};

// A connected client of a loopback pool.
struct PoolSession {
  explicit PoolSession(const std::string& scenario_json, StratumHooks hooks = {},
                       StratumTimeouts timeouts = test_timeouts());
  PoolPeer pool;
  StratumClient client;
  // mining.submit lines the pool received.
  std::vector<std::string> submits() const;
};

}  // namespace korvane::testing
