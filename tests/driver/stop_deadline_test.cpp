// A hit found once the stop's deadline has passed, in each loop that proves
// pool shares: the loop gives it its one "dropped" line and neither proves
// nor sends it. The stop is asked for and its grace runs out while the
// attempt's search runs, so the hit that search reports is found past the
// deadline, and the run ends after that attempt. The stop is never
// withdrawn, so each run lives in a child process.
#include "app/spawn.h"
#include "app/stop_request.h"
#include "backends/backend_tables.h"
#include "driver/pipeline_support.h"
#include "driver/pool_pipeline.h"
#include "driver/serial_loop.h"
#include "driver/xk_loop_support.h"
#include "pool/pool_test_support.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

namespace korvane::testing {
namespace {

using testing_support::ChildResult;
using testing_support::run_child;

void reach_the_deadline() {
  request_stop();
  reach_stop_deadline();
}

// The ampere search, whose report the host reads only after the deadline.
int search_then_reach_deadline(const int8_t* a, const int8_t* b, int m, int n, int k, HostSignalHeader* header,
                               HostSignalSync* sync, const uint32_t* target, const uint32_t* key, int rank,
                               uint32_t* scratch, cudaStream_t stream) {
  const int rc = ampere_sm8x_backend.headless_mine_raw(a, b, m, n, k, header, sync, target, key, rank, scratch, stream);
  reach_the_deadline();
  return rc;
}

const MiningBackend kDeadlineBackend = [] {
  MiningBackend b = ampere_sm8x_backend;
  b.headless_mine_raw = search_then_reach_deadline;
  return b;
}();

// What a run did: its outcome and the submits its pool received. No waker
// shuts the pool connection at the deadline here, as run_miner's does, so a
// share that got past the loop's check would reach the pool.
struct LoopRun {
  LoopOutcome outcome;
  size_t submits = 0;
};

size_t submits_of(const PoolPeer& pool) {
  size_t n = 0;
  for (const std::string& line : pool.lines()) n += line.find("\"mining.submit\"") != std::string::npos;
  return n;
}

// The serial loop and the pool pipeline: the smallest pool shape, a target
// that the first attempt's search meets. A pool run on a split backend takes
// the serial loop with --profile, and its workspace then keeps the snapshots
// the serial proof reads.
template <typename Loop>
LoopRun run_split_loop(Loop loop, bool profile) {
  PoolPeer pool("{\"default\":" + pipeline_script(PipelineShape{}, kEasyNbits, R"({"op":"serve"})") + "}");
  PipelineRun run(PipelineShape{}, 3);
  run.session.gpu.backend = &kDeadlineBackend;
  run.session.config.profile = profile;
  run.connect(pool, false, false);
  LoopRun r;
  r.outcome = run_captured([&] { loop(run.session); });
  r.submits = submits_of(pool);
  return r;
}

LoopRun run_xk_pipeline_loop() {
  sim::set_devices({sim::device_spec(8, 6)});
  // Times 16 x 16 x 4096 just below 2^256: every tile's hash meets it.
  XkLoopRun run(scenario({}, xk_script("1e0fffff")), 3);
  FakePipelineSearch search;
  search.hits = [](int32_t) {
    reach_the_deadline();
    return std::vector<XkCandidate>{xk_hit(16, 32)};
  };
  int32_t result = -1;
  LoopRun r;
  r.outcome = run_captured([&] { result = run_xk_pipeline(run.session, search); });
  if (result != 0 && r.outcome.error.empty()) r.outcome.error = "result " + std::to_string(result);
  r.submits = run.submits().size();
  return r;
}

struct LoopCase {
  const char* name;
  LoopRun (*run)();
};

void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

const LoopCase kLoops[] = {
    {"serial_loop", [] { return run_split_loop(run_serial_loop, true); }},
    {"pool_pipeline", [] { return run_split_loop(run_pool_pipeline, false); }},
    {"xk_pipeline_loop", run_xk_pipeline_loop},
};

class AHitPastTheDeadline : public ::testing::TestWithParam<LoopCase> {};

TEST_P(AHitPastTheDeadline, IsDroppedUnproved) {
  const LoopCase& loop = GetParam();
  const ChildResult r = run_child(
      [&loop] {
        sim::IssueTrace trace;
        const LoopRun run = loop.run();
        int proof_launches = 0;
        for (const sim::Issued& issued : trace.issued()) {
          proof_launches += issued.kind == sim::IssuedKind::Launch &&
                            issued.kernel.find("gpu_plain_proof_kernels::") != std::string::npos;
        }
        const LoopOutcome& o = run.outcome;
        std::cout << "error=" << o.error << "\nproof_launches=" << proof_launches << "\nsubmits=" << run.submits << "\n";
        // The run's last status line: the attempt that hit was its only one.
        const std::vector<std::string> miner = log_messages(o.out, "INFO", "miner");
        if (!miner.empty()) std::cout << miner.back().substr(0, miner.back().find(" hashrate_th_s=")) << "\n";
        for (const std::string& m : log_messages(o.err, "WARN", "share")) std::cout << m << "\n";
      },
      {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // What the child reports follows the lines of its pool connection.
  ASSERT_NE(r.out.find("error="), std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(r.out.find("error=")),
            "error=\nproof_launches=0\nsubmits=0\n"
            "status attempts=1 hits=1\n"
            "dropped reason=pool_unavailable_at_stop job=job1 generation=1\n")
      << r.err;
}

INSTANTIATE_TEST_SUITE_P(StopDeadline, AHitPastTheDeadline, ::testing::ValuesIn(kLoops),
                         [](const ::testing::TestParamInfo<LoopCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::testing
