#pragma once

// The pipelined loops' tests on the CPU device: a run's state on a simulated
// RTX 3080 (ampere_sm8x, split) at a small shape, offline or connected to the
// loopback test pool, and the issue trace of the CPU device named by the
// run's and the pipeline's streams and events.

#include "driver/loop_outcome.h"
#include "driver/mining_session.h"
#include "driver/pipeline_slot.h"
#include "korvane_sim/control.h"
#include "korvane_sim/issue_trace.h"
#include "pool/pool_peer.h"
#include "support/scoped_env.h"

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace korvane::testing {

inline constexpr uint64_t kPipelineSeed = 0x5eed000000000042ull;

struct PipelineShape {
  int32_t m = 128;
  int32_t n = 128;
  int32_t k = 1024;
  int32_t rank = 128;
};

// A pool script: parameters of the shape, handshake, job1 with the compact
// target, then `rest` (comma-separated steps).
std::string pipeline_script(const PipelineShape& shape, const std::string& nbits, const std::string& rest);

// The easiest share target: almost every attempt hits.
inline constexpr const char kEasyNbits[] = "1e7fffff";

// The run's state of device 0 (8.6, ampere_sm8x) with its streams and events,
// xk off, a status line after every attempt, refresh after every attempt,
// DEBUG lines on.
class PipelineRun {
 public:
  PipelineRun(const PipelineShape& shape, int64_t max_attempts);
  ~PipelineRun();

  // An offline dry run: the offline job (with `target`), its key and the start-up workspace.
  void make_offline(const std::array<uint32_t, 8>& target);
  // A pool run: the client connected to `pool` (it has the first job); the
  // job source already holds that job when `first_job_taken`, as after an
  // earlier attempt, so the first poll sees what the pool sent after it. With
  // `async` the proof submitter runs.
  void connect(const PoolPeer& pool, bool async, bool first_job_taken);

  MiningSession session;

 private:
  sim::ScopedState saved_;
  bool debug_logs_before_ = false;
  test::ScopedEnv xk_off_{"TOVIN_XK_OFF", "1"};
};

// What a loop logged, and what it threw.
LoopOutcome run_captured(const std::function<void()>& loop);

// One line per traced operation of the calling thread: "prep launch <kernel>",
// "aux copy", "mine wait prep_done0", "proof record slot_reusable1",
// "host sync mine", "host sync prep_done1", "host copy", ... Streams and events
// are named by the pipeline's handles (prep, aux, mine; setup, hash_b, noise,
// sparse_b, prep_doneN, slot_reusableN) and the run's proof stream; any other
// is "stream?" or "event?".
std::vector<std::string> describe_trace(const std::vector<sim::Issued>& issued, const MiningSession& session,
                                        const PipelineHandles& handles);

// Index of the first entry at or after `from` that starts with `prefix`, or -1.
int find_entry(const std::vector<std::string>& trace, const std::string& prefix, int from = 0);
// Entries in [from, to) that start with `prefix`.
int count_entries(const std::vector<std::string>& trace, const std::string& prefix, int from, int to);
// The entries [from, to) that the trace holds: a check of entries past its
// end fails on the shorter list instead of reading beyond it.
std::vector<std::string> trace_slice(const std::vector<std::string>& trace, int from, int to);

// Of slot 1's preparation for attempt 1, steps [0, overlap) are issued
// between attempt 0's search (the first `search` entry) and its "host sync
// mine", the rest after it and before slot 1 is searched.
void expect_steps_around_synchronize(const std::vector<std::string>& trace, const std::string& search,
                                     int32_t overlap);

}  // namespace korvane::testing
