// The offline pipeline on the CPU device: where the next attempt's preparation
// is issued around the current search (read from the issue trace: the CPU
// device runs work at issue, so the overlap shows as order), the end of a
// one-attempt run, candidates checked against a CPU computation of the same
// attempt, and the prep profile line.

#include "driver/offline_pipeline.h"

#include "driver/cpu_attempt.h"
#include "driver/pipeline_support.h"
#include "pool/pool_test_support.h"

#include <gtest/gtest.h>

#include <regex>

namespace korvane::testing {
namespace {

constexpr std::array<uint32_t, 8> kEveryTile = {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u};

struct OfflineTrace {
  std::vector<std::string> entries;
  LoopOutcome outcome;
};

OfflineTrace run_offline(PipelineRun& run) {
  OfflineTrace t;
  sim::IssueTrace trace;
  OfflinePipeline pipeline(run.session);
  t.outcome = run_captured([&] { pipeline.run(); });
  t.entries = describe_trace(trace.issued(), run.session, pipeline.handles());
  return t;
}

// Attempt 0 searches slot 0; of slot 1's preparation for attempt 1, the first
// c steps are issued before "pipeline attempt synchronize", the rest after it.
TEST(OfflinePipeline, NextPreparationAroundTheSynchronize) {
  for (const int32_t c : {0, 2, 5}) {
    SCOPED_TRACE("overlap " + std::to_string(c));
    PipelineRun run(PipelineShape{}, 2);
    run.session.gpu.overlap.prep_overlap = c;
    run.make_offline({});
    const OfflineTrace t = run_offline(run);
    ASSERT_EQ(t.outcome.error, "");
    expect_steps_around_synchronize(t.entries, "mine launch tovin_ampere::headless_mine_kernel", c);
  }
}

// With one attempt only slot 0 is prepared and searched; the run ends by
// draining both prep streams.
TEST(OfflinePipeline, OneAttemptPreparesNothingForSlotOne) {
  PipelineRun run(PipelineShape{}, 1);
  run.make_offline({});
  const OfflineTrace t = run_offline(run);
  ASSERT_EQ(t.outcome.error, "");
  const std::vector<std::string>& e = t.entries;
  const int size = static_cast<int>(e.size());
  EXPECT_EQ(count_entries(e, "prep record setup", 0, size), 1);
  EXPECT_EQ(count_entries(e, "prep record prep_done", 0, size), 1);
  EXPECT_EQ(count_entries(e, "prep_done1", 0, size), 0);
  EXPECT_EQ(count_entries(e, "mine launch tovin_ampere::headless_mine_kernel", 0, size), 1);
  ASSERT_GE(size, 3);
  EXPECT_EQ(std::vector<std::string>(e.end() - 3, e.end()),
            (std::vector<std::string>{"host sync mine", "host sync prep", "host sync aux"}));
  EXPECT_NE(t.outcome.out.find("status attempts=1 hits=0 hashrate_th_s="), std::string::npos) << t.outcome.out;
}

// With a target every tile meets, every attempt reports a candidate. Slot 0
// still holds attempt 2 (prepared while attempt 1 searched) when the run ends:
// its report is the hash of the rows it names in the CPU's own attempt 2.
TEST(OfflinePipeline, CandidatesAreTheCpuAttemptsHashes) {
  PipelineRun run(PipelineShape{}, 3);
  run.make_offline(kEveryTile);
  const OfflineTrace t = run_offline(run);
  ASSERT_EQ(t.outcome.error, "");
  const std::vector<std::string> found = log_messages(t.outcome.out, "INFO", "share");
  ASSERT_EQ(found.size(), 3u) << t.outcome.out;
  EXPECT_EQ(log_messages(t.outcome.out, "DEBUG", "share"),
            std::vector<std::string>(3, "dry_run_skip_plainproof_construction_submission=true"));
  EXPECT_NE(t.outcome.out.find("status attempts=3 hits=3 "), std::string::npos);

  const MiningSession& s = run.session;
  const HostSignalHeader& header = *s.buffers.workspace->signal_header.as<const HostSignalHeader>();
  ASSERT_EQ(header.state, kSignalStateFound);
  const CpuAttempt cpu = cpu_attempt(s.config, kPipelineSeed + 2 * 2, s.link.job_key);
  const Hash32 hash = cpu_report_hash(cpu, header, s.config);
  EXPECT_EQ(found[2], "found_candidate rows=2 cols=64 tile_m=" + std::to_string(header.tile_row) +
                          " tile_n=" + std::to_string(header.tile_col) + " job= kernel_hash=" + hex32(hash.data()));
}

// With --profile the prep profile line follows every tenth status line.
TEST(OfflinePipeline, PrepProfileEveryTenthStatusLine) {
  PipelineRun run(PipelineShape{}, 21);
  run.session.config.profile = true;
  run.make_offline({});
  const OfflineTrace t = run_offline(run);
  ASSERT_EQ(t.outcome.error, "");
  std::vector<std::string> kinds;
  for (const std::string& m : log_messages(t.outcome.out, "INFO", "miner")) {
    if (m.rfind("status attempts=", 0) == 0) kinds.push_back(m.substr(0, m.find(' ', 16)));
    if (m.rfind("prep_profile ", 0) == 0) {
      kinds.push_back("prep_profile");
      EXPECT_TRUE(std::regex_match(m, std::regex(R"(prep_profile fill_a_ms=\d+\.\d\d hashA\+commit_ms=\d+\.\d\d )"
                                                 R"(noise_gen_ms=\d+\.\d\d sparse_a_ms=\d+\.\d\d prep_total_ms=\d+\.\d\d)")))
          << m;
    }
  }
  ASSERT_EQ(kinds.size(), 23u);
  EXPECT_EQ(kinds[9], "status attempts=10");
  EXPECT_EQ(kinds[10], "prep_profile");
  EXPECT_EQ(kinds[20], "status attempts=20");
  EXPECT_EQ(kinds[21], "prep_profile");
  EXPECT_EQ(kinds[22], "status attempts=21");
}

}  // namespace
}  // namespace korvane::testing
