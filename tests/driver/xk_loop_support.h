#pragma once

// The xk loops' tests on the CPU device: a run's state of the xk profile at
// 256 x 256 connected to a loopback pool, and stand-ins for the native batch
// search and the runtime search whose hits a test scripts.

#include "driver/loop_outcome.h"
#include "driver/mining_session.h"
#include "driver/xk_native_engine.h"
#include "driver/xk_pipeline_loop.h"
#include "pool/pool_peer.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvane::testing {

inline constexpr int32_t kXkLoopSize = 256;
inline constexpr uint64_t kXkLoopSeed = 1000;

// The ampere backend's fill, noise and sparse-noise operations: what the xk
// loops use of a backend.
extern const MiningBackend kXkLoopBackend;

// A pool script: parameters, handshake, job1 with the given compact target,
// then `rest` (comma-separated steps), by default serving every request.
std::string xk_script(const std::string& nbits, const std::string& rest = R"({"op":"serve"})");

// The run's state of one device mining the xk profile from a loopback pool:
// `device` (made current on the calling thread), refresh every attempt, a
// status line after every attempt. The pool client is connected (it has the
// first job) and answers challenges on the CPU.
struct XkLoopRun {
  XkLoopRun(const std::string& scenario_json, int64_t max_attempts, int32_t device = 0);
  PoolPeer pool;
  MiningSession session;
  // The current device of the thread that solved each challenge, in order.
  std::vector<int> challenge_devices() const;
  // What the serial loop needs besides: its streams and events, a split backend
  // and the job source on the pool connection.
  void prepare_serial();
  // mining.submit lines the pool received.
  std::vector<std::string> submits() const;
  // The pool's verdict on each share it rejected: job and reason.
  std::vector<std::string> bad_shares() const;

 private:
  mutable std::mutex challenge_mutex_;
  std::vector<int> challenge_devices_;
};

// The native batch search's stand-in: records every call ("init 8",
// "setup job1", "target", "launch 0 1000", "done 0" for a query that finds the
// slot finished, "collect 1"), reports the scripted hits of each collect
// (numbered from 0) and fills the tails with byte 16 * lane + i.
class FakeNativeEngine : public XkNativeEngine {
 public:
  int32_t batch = 8;
  std::function<std::vector<XkCandidate>(int32_t collect_index)> hits = [](int32_t) {
    return std::vector<XkCandidate>{};
  };
  std::function<int32_t(int32_t launch_index)> launch_result = [](int32_t) { return 1; };
  int32_t collect_failure_at = -1;  // this collect returns -1
  // Each query's answer (1 done, 0 running, -1 failed); running is not recorded.
  std::function<int32_t(int32_t slot)> query_result = [](int32_t) { return 1; };
  int32_t set_target_result = 1;
  bool lane_seed_ok = true;  // the seed read back is all zero
  std::vector<std::string> calls;

  int32_t auto_batch() override { return batch; }
  bool init(int32_t batch) override;
  void setup_job(MiningSession& session, const JobKey& key, const MiningJob& job, cudaStream_t stream) override;
  int32_t set_target(const uint32_t* target_dev, cudaStream_t stream) override;
  int32_t launch(int32_t slot, uint64_t nonce_base) override;
  int32_t query(int32_t slot) override;
  int32_t collect(int32_t slot, XkCandidate* out, uint8_t* tails, int32_t cap) override;
  bool lane_seed(int32_t slot, int32_t lane, uint8_t* out32) override;

 private:
  int32_t launches_ = 0;
  int32_t collects_ = 0;
  int32_t init_batch_ = 0;
};

// The runtime search's stand-in: each launch's hits are scripted by launch number.
class FakePipelineSearch : public XkPipelineSearch {
 public:
  std::function<std::vector<XkCandidate>(int32_t launch_index)> hits = [](int32_t) {
    return std::vector<XkCandidate>{};
  };
  int32_t launches = 0;

  bool init() override { return true; }
  int32_t launch(const GpuWorkspace& w, int32_t m, int32_t n, int32_t k, cudaStream_t stream) override;
  int32_t read_hits(XkCandidate* out, int32_t cap) override;

 private:
  std::vector<XkCandidate> last_;
};

XkCandidate xk_hit(int32_t row, int32_t col, uint32_t lane = 0);

// A loop's result and what it logged.
LoopOutcome run_captured(const std::function<int32_t()>& loop);
// The same on a fresh thread, whose xk context is set up for the sizes in
// force then (TOVIN_XK_M, TOVIN_XK_N); an exception ends the loop with result
// 1 and its text after what the loop logged on stderr.
LoopOutcome run_captured_on_fresh_thread(const std::function<int32_t()>& loop);

}  // namespace korvane::testing
