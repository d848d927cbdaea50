// The double-buffered pool pipeline on the CPU device against the loopback
// test pool, which verifies every share on its own: where the next attempt's
// preparation is issued around the current search, B and its proof tree kept
// within a job, the flush of a new job generation, a new shape, a slot whose
// proof is still in flight, and the incremental root of A with its
// verification. Orders are read from the CPU device's issue trace; with
// deferred streams, every attempt's report across a job change is checked
// against the CPU's own attempt.

#include "driver/pool_pipeline.h"

#include "app/log.h"
#include "backends/backend_tables.h"
#include "driver/cpu_attempt.h"
#include "driver/pipeline_support.h"
#include "driver/session_jobs.h"
#include "driver/workspace_preparation.h"
#include "pool/pool_test_support.h"
#include "pool/steady_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace korvane::testing {
namespace {

const char kSearch[] = "mine launch tovin_ampere::headless_mine_kernel";
const char kFillB[] = "aux launch tovin_headless_common::fill_int8_kernel";
const char kTree[] = "proof launch korvane::gpu_plain_proof_kernels::hash_leaves_kernel";
const char kServe[] = R"({"op":"serve","submit":"verify"})";
const char kNotifyJob2[] =
    R"({"op":"notify","job_id":"job2","header":"ffeeddccbbaa99887766554433221100","nbits":"1e7fffff","clean":true},)";


std::string scenario_of(const std::string& script) { return "{\"default\":" + script + "}"; }

struct PoolTrace {
  std::vector<std::string> entries;
  LoopOutcome outcome;
  int size() const { return static_cast<int>(entries.size()); }
  int count(const std::string& prefix) const { return count_entries(entries, prefix, 0, size()); }
};

PoolTrace run_pool_pipeline_traced(PipelineRun& run) {
  PoolTrace t;
  sim::IssueTrace trace;
  PoolPipeline pipeline(run.session);
  t.outcome = run_captured([&] { pipeline.run(); });
  t.entries = describe_trace(trace.issued(), run.session, pipeline.handles());
  return t;
}

int events(const PoolPeer& pool, const std::string& word) { return static_cast<int>(pool.events(word).size()); }

// The ampere backend, its search followed on the same stream by a copy of the
// search's report: what every attempt found, in attempt order, taken once
// the search has run, whatever order the streams run in.
std::vector<HostSignalHeader> g_reports;

void keep_report(void* header) { g_reports.push_back(*static_cast<const HostSignalHeader*>(header)); }

int search_keeping_report(const int8_t* a, const int8_t* b, int m, int n, int k, HostSignalHeader* header,
                          HostSignalSync* sync, const uint32_t* target, const uint32_t* key, int rank,
                          uint32_t* scratch, cudaStream_t stream) {
  const int rc = ampere_sm8x_backend.headless_mine_raw(a, b, m, n, k, header, sync, target, key, rank, scratch, stream);
  return rc != 0 ? rc : cudaLaunchHostFunc(stream, keep_report, header);
}

const MiningBackend kReportingBackend = [] {
  MiningBackend b = ampere_sm8x_backend;
  b.headless_mine_raw = search_keeping_report;
  return b;
}();

// Waits until the client has read `job_id` (the run's job source still holds the earlier one).
void wait_until_client_has(StratumClient& client, const std::string& job_id) {
  const int64_t deadline = steady_now_ns() + int64_t{600} * 1000000000;  // guards only against a hang
  MiningJob newest;
  while (!(client.poll(newest) && newest.job_id == job_id)) {
    ASSERT_LT(steady_now_ns(), deadline) << "the test pool never sent " << job_id;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Overlap c: of slot 1's preparation for attempt 1, steps [0, c) are issued
// while attempt 0 searches, the rest after "pool pipeline attempt synchronize".
TEST(PoolPipeline, NextPreparationAroundTheSynchronize) {
  for (const int32_t c : {0, 3, 5}) {
    SCOPED_TRACE("overlap " + std::to_string(c));
    PoolPeer pool(scenario_of(pipeline_script(PipelineShape{}, kEasyNbits, kServe)));
    PipelineRun run(PipelineShape{}, 2);
    run.session.config.dry_run = true;
    run.session.gpu.overlap.prep_overlap = c;
    run.connect(pool, false, false);
    const PoolTrace t = run_pool_pipeline_traced(run);
    ASSERT_EQ(t.outcome.error, "");
    expect_steps_around_synchronize(t.entries, kSearch, c);
  }
}

// Within one job each slot fills and hashes B, and builds its proof tree, once;
// with --disable-b-reuse every preparation fills B and every proof builds its
// tree. Every share passes the pool's check either way.
TEST(PoolPipeline, BAndItsTreeStayWithinAJob) {
  constexpr int kAttempts = 6;
  for (const bool disable : {false, true}) {
    SCOPED_TRACE(disable ? "--disable-b-reuse" : "B reuse");
    PoolPeer pool(scenario_of(pipeline_script(PipelineShape{}, kEasyNbits, kServe)));
    PipelineRun run(PipelineShape{}, kAttempts);
    run.session.config.disable_b_reuse = disable;
    run.connect(pool, true, false);
    const PoolTrace t = run_pool_pipeline_traced(run);
    ASSERT_EQ(t.outcome.error, "");
    ASSERT_NE(t.outcome.out.find("status attempts=6 hits=6 "), std::string::npos) << t.outcome.out;
    EXPECT_EQ(t.count(kFillB), disable ? kAttempts : 2);
    EXPECT_EQ(t.count(kTree), disable ? 2 * kAttempts : kAttempts + 2) << "A's tree for every proof";
    EXPECT_EQ(events(pool, "share_ok"), kAttempts) << t.outcome.out << t.outcome.err;
    EXPECT_EQ(events(pool, "share_bad"), 0);
  }
}

// A new generation seen after attempt 0: the line, attempt 0's hit dropped,
// slot 1 (prepared for job1 during the search) drained and prepared again
// for job2, then attempt 1 mines job2 and its share passes.
TEST(PoolPipeline, NewGenerationFlushesTheNextSlot) {
  const std::string rest = std::string(kNotifyJob2) + kServe;
  PoolPeer pool(scenario_of(pipeline_script(PipelineShape{}, kEasyNbits, rest)));
  PipelineRun run(PipelineShape{}, 2);
  run.connect(pool, false, true);
  const PoolTrace t = run_pool_pipeline_traced(run);
  ASSERT_EQ(t.outcome.error, "");
  EXPECT_EQ(log_messages(t.outcome.out, "INFO", "pool"),
            std::vector<std::string>{"job_update previous=job1 previous_generation=1 next=job2 next_generation=2 "
                                     "clean=true action=flush_pipeline"});
  const std::vector<std::string> dropped = log_messages(t.outcome.out, "DEBUG", "share");
  ASSERT_FALSE(dropped.empty()) << "no share dropped\n" << t.outcome.out << t.outcome.err;
  EXPECT_EQ(dropped[0], "dropped reason=obsolete_job stage=found_candidate job=job1 generation=1 active_generation=2");
  const std::vector<std::string>& e = t.entries;
  const int sync = find_entry(e, "host sync mine");
  ASSERT_GT(sync, 0) << ::testing::PrintToString(e);
  EXPECT_EQ(count_entries(e, "prep record prep_done1", 0, sync), 1) << "slot 1 was prepared during the search";
  EXPECT_EQ(trace_slice(e, sync + 1, sync + 4),
            (std::vector<std::string>{"host sync prep", "host sync aux", "prep copy"}));
  const int replacement_done = find_entry(e, "prep record prep_done1", sync);
  ASSERT_GT(replacement_done, sync) << ::testing::PrintToString(e);
  EXPECT_EQ(count_entries(e, kFillB, sync, replacement_done), 1) << "B of the new key";
  EXPECT_EQ(trace_slice(e, replacement_done + 1, replacement_done + 3),
            (std::vector<std::string>{"host sync prep_done1", "mine wait prep_done1"}));
  const std::vector<std::string> shares = log_messages(t.outcome.out, "INFO", "share");
  ASSERT_FALSE(shares.empty()) << "no share line\n" << t.outcome.out << t.outcome.err;
  EXPECT_EQ(shares.back(), "submitted job=job2");
  ASSERT_EQ(events(pool, "share_ok"), 1);
  EXPECT_EQ(pool.events("share_ok")[0].text.rfind("share_ok job2 ", 0), 0u);
}

// With deferred streams (work runs only when something orders it), job2
// replaces job1 after attempt 0: slot 1, prepared for job1 during the search,
// is flushed and prepared again for job2, and slot 0 takes job2's key at
// attempt 2. Every attempt's report, the dropped one of attempt 0 included,
// is the hash of the rows it names in the CPU's own attempt: A from the
// attempt's seed, B from the seed of the slot's first preparation under the
// job's key (attempts 1 and 3 share slot 1's B).
TEST(PoolPipeline, DeferredReportsAcrossAJobChangeAreTheCpuAttempts) {
  const std::string rest = std::string(kNotifyJob2) + kServe;
  PoolPeer pool(scenario_of(pipeline_script(PipelineShape{}, kEasyNbits, rest)));
  PipelineRun run(PipelineShape{}, 4);
  sim::set_deferred_streams(true);  // the run restores the CPU device's options
  MiningSession& s = run.session;
  s.config.dry_run = true;
  s.gpu.backend = &kReportingBackend;
  run.connect(pool, false, true);
  wait_until_client_has(*s.link.client, "job2");  // so the poll after attempt 0 takes it
  const JobKey key1 = session_job_key(s, s.link.jobs.current_job);
  g_reports.clear();
  const PoolTrace t = run_pool_pipeline_traced(run);
  ASSERT_EQ(t.outcome.error, "") << t.outcome.out << t.outcome.err;
  ASSERT_EQ(s.link.jobs.current_job.job_id, "job2");
  const JobKey key2 = session_job_key(s, s.link.jobs.current_job);
  const std::vector<std::string> dropped = log_messages(t.outcome.out, "DEBUG", "share");
  ASSERT_FALSE(dropped.empty()) << "no share dropped\n" << t.outcome.out << t.outcome.err;
  EXPECT_EQ(dropped[0], "dropped reason=obsolete_job stage=found_candidate job=job1 generation=1 active_generation=2");
  const std::vector<std::string> found = log_messages(t.outcome.out, "INFO", "share");
  ASSERT_EQ(found.size(), 3u) << t.outcome.out;

  struct Attempt {
    JobKey key;
    uint64_t b_attempt;  // the attempt whose seed filled B
  };
  const Attempt attempts[] = {{key1, 0}, {key2, 1}, {key2, 2}, {key2, 1}};
  ASSERT_EQ(g_reports.size(), 4u);
  for (uint64_t a = 0; a < 4; ++a) {
    SCOPED_TRACE("attempt " + std::to_string(a));
    const HostSignalHeader& report = g_reports[a];
    ASSERT_EQ(report.state, kSignalStateFound);
    const CpuAttempt cpu =
        cpu_attempt(s.config, kPipelineSeed + 2 * a, kPipelineSeed + 2 * attempts[a].b_attempt + 1, attempts[a].key);
    const std::string hash = hex32(cpu_report_hash(cpu, report, s.config).data());
    EXPECT_EQ(hex32(reinterpret_cast<const uint8_t*>(report.kernel_hash)), hash);
    if (a == 0) continue;
    EXPECT_EQ(found[a - 1], "found_candidate rows=2 cols=64 tile_m=" + std::to_string(report.tile_row) +
                                " tile_n=" + std::to_string(report.tile_col) + " job=job2 kernel_hash=" + hash);
  }
}

// The same after the last attempt: the line and the drop, but no flush.
TEST(PoolPipeline, NewGenerationAfterTheLastAttemptIsNotFlushed) {
  const std::string rest = R"({"op":"notify","job_id":"job2","nbits":"1e7fffff","clean":false},)" + std::string(kServe);
  PoolPeer pool(scenario_of(pipeline_script(PipelineShape{}, kEasyNbits, rest)));
  PipelineRun run(PipelineShape{}, 1);
  run.connect(pool, false, true);
  const PoolTrace t = run_pool_pipeline_traced(run);
  ASSERT_EQ(t.outcome.error, "");
  EXPECT_EQ(log_messages(t.outcome.out, "INFO", "pool"),
            std::vector<std::string>{"job_update previous=job1 previous_generation=1 next=job2 next_generation=2 "
                                     "clean=false action=flush_pipeline"});
  EXPECT_EQ(t.count("prep record setup"), 1) << "nothing is prepared for slot 1";
  EXPECT_EQ(trace_slice(t.entries, t.size() - 5, t.size()),
            (std::vector<std::string>{"host sync mine", "host sync prep", "host sync aux", "host sync mine",
                                      "host sync proof"}));
  EXPECT_EQ(events(pool, "share_ok") + events(pool, "share_bad"), 0);
}

// A new share difficulty of the current job seen after attempt 0: slot 1,
// already prepared with the old target, gets the new one (no job_update, no
// flush), and so does every later preparation: at an unreachable target only
// attempt 0 hits, and its share, found before the change, still counts.
TEST(PoolPipeline, NewDifficultyRetargetsTheNextSlot) {
  const std::string rest = R"({"op":"difficulty","value":1e30},)" + std::string(kServe);
  PoolPeer pool(scenario_of(pipeline_script(PipelineShape{}, kEasyNbits, rest)));
  PipelineRun run(PipelineShape{}, 3);
  run.session.config.dry_run = true;
  run.connect(pool, false, true);
  const PoolTrace t = run_pool_pipeline_traced(run);
  ASSERT_EQ(t.outcome.error, "");
  EXPECT_EQ(log_messages(t.outcome.out, "INFO", "pool"),
            std::vector<std::string>{"difficulty_set difficulty=1000000000000000019884624838656.00 share_nbits=10144837"});
  EXPECT_NE(t.outcome.out.find("status attempts=3 hits=1 "), std::string::npos) << t.outcome.out;
  const std::vector<std::string>& e = t.entries;
  const int sync = find_entry(e, "host sync mine");
  ASSERT_GT(sync, 0) << ::testing::PrintToString(e);
  EXPECT_EQ(trace_slice(e, sync + 1, sync + 4),
            (std::vector<std::string>{"prep copy", "prep record prep_done1", "mine wait prep_done1"}));
}

// A job of another shape ends the run when the flush copies it into a slot.
TEST(PoolPipeline, NewShapeEndsTheRun) {
  const std::string rest = R"({"op":"params","m":128,"n":128,"k":2048,"rank":128},)"
                           R"({"op":"notify","job_id":"job2","nbits":"1e00ffff"},)" +
                           std::string(kServe);
  PoolPeer pool(scenario_of(pipeline_script(PipelineShape{}, kEasyNbits, rest)));
  PipelineRun run(PipelineShape{}, 4);
  run.session.config.dry_run = true;
  run.connect(pool, false, true);
  const PoolTrace t = run_pool_pipeline_traced(run);
  EXPECT_EQ(t.outcome.error, "pool pipeline profile changed; restart miner to rebuild pipeline") << t.outcome.out << t.outcome.err;
  EXPECT_EQ(t.count(kSearch), 1);
}

// A hit's proof reads its slot on the proof stream; the slot's next
// preparation first waits on the host for the proof's slot-reusable event, and
// the end waits for those still pending.
TEST(PoolPipeline, SlotWithAProofInFlightIsWaitedFor) {
  PoolPeer pool(scenario_of(pipeline_script(PipelineShape{}, kEasyNbits, kServe)));
  PipelineRun run(PipelineShape{}, 4);
  run.connect(pool, true, false);
  const PoolTrace t = run_pool_pipeline_traced(run);
  ASSERT_EQ(t.outcome.error, "");
  const std::vector<std::string>& e = t.entries;
  for (const int slot : {0, 1}) {
    const std::string reusable = "slot_reusable" + std::to_string(slot);
    const int recorded = find_entry(e, "proof record " + reusable);
    ASSERT_GT(recorded, 0) << reusable << " never recorded on the proof stream\n" << ::testing::PrintToString(e);
    const int waited = find_entry(e, "host sync " + reusable, recorded);
    ASSERT_GT(waited, recorded) << reusable << " never waited for on the host\n" << ::testing::PrintToString(e);
    EXPECT_EQ(trace_slice(e, waited + 1, waited + 2), std::vector<std::string>{"prep copy"})
        << "the setup's key copy follows the wait";
    EXPECT_EQ(find_entry(e, "prep record prep_done" + std::to_string(slot), waited),
              find_entry(e, "prep record prep_done", waited))
        << "the preparation after the wait is the slot's own";
  }
  // Attempts 2 and 3 hit as well: their slots are waited for at the end.
  const int search = find_entry(e, kSearch);
  ASSERT_GE(search, 0) << ::testing::PrintToString(e);
  const int aux = find_entry(e, "host sync aux", search);
  ASSERT_GT(aux, search) << ::testing::PrintToString(e);
  const int final_mine = find_entry(e, "host sync mine", aux);
  ASSERT_GT(final_mine, aux) << ::testing::PrintToString(e);
  EXPECT_GT(find_entry(e, "host sync slot_reusable0", final_mine), 0) << ::testing::PrintToString(e);
  EXPECT_GT(find_entry(e, "host sync slot_reusable1", final_mine), 0) << ::testing::PrintToString(e);
  EXPECT_EQ(events(pool, "share_ok"), 4);
}

// Incremental hashing (the Hopper path, taken here on the ampere backend: its
// steps are the tensor-hash library's) at an A of two groups, job2 seen after
// attempt 0. A slot's first preparation, and its first under a new key, hash
// all of A and store the group subroots: attempt 0 (slot 0, job1), attempt 1
// (slot 1, job1, then flushed and prepared again for job2) and attempt 2
// (slot 0, job2). Attempts 3 to 5 refill and rehash group 0 only and combine
// the root, each checked against the full root. Every share, whose commitment
// holds the combined root, passes the pool's check.
TEST(PoolPipeline, IncrementalRootOfA) {
  const PipelineShape shape{512, 128, 1024, 128};
  const std::string rest =
      R"({"op":"notify","job_id":"job2","header":"ffeeddccbbaa99887766554433221100","nbits":"1e7fffff"},)" +
      std::string(kServe);
  PoolPeer pool(scenario_of(pipeline_script(shape, kEasyNbits, rest)));
  PipelineRun run(shape, 6);
  run.session.gpu.incremental = {true, true, true};
  run.connect(pool, false, true);
  const PoolTrace t = run_pool_pipeline_traced(run);
  ASSERT_EQ(t.outcome.error, "") << t.outcome.out << t.outcome.err;
  EXPECT_EQ(log_messages(t.outcome.err, "ERROR", "incremental_verify"), std::vector<std::string>{});
  EXPECT_NE(t.outcome.out.find("job_update previous=job1 previous_generation=1 next=job2"), std::string::npos);
  const std::vector<std::string> miner = log_messages(t.outcome.out, "INFO", "miner");
  ASSERT_FALSE(miner.empty()) << "no miner line\n" << t.outcome.out << t.outcome.err;
  EXPECT_EQ(miner.back().rfind("status attempts=6 hits=6 ", 0), 0u) << miner.back();
  EXPECT_NE(miner.back().find(" incr_verify_checks=3 incr_verify_mismatches=0"), std::string::npos) << miner.back();
  EXPECT_EQ(events(pool, "share_bad"), 0) << t.outcome.out;
  ASSERT_EQ(events(pool, "share_ok"), 5) << t.outcome.out;
  for (const auto& ok : pool.events("share_ok")) EXPECT_EQ(ok.text.rfind("share_ok job2 ", 0), 0u) << ok.text;
}

// A slot whose stored subroots are not its A's (planted: marked valid for
// job1's key over bytes of another A) gives an incremental root that the
// verification finds wrong at attempt 0: that attempt goes on with the full
// root, so its share passes the pool's check, and the slot hashes all of A
// again at attempt 2, whose root needs no check.
TEST(PoolPipeline, IncrementalMismatchTakesTheFullRoot) {
  const PipelineShape shape{512, 128, 1024, 128};
  PoolPeer pool(scenario_of(pipeline_script(shape, kEasyNbits, kServe)));
  PipelineRun run(shape, 4);
  run.session.gpu.incremental = {true, true, true};
  run.connect(pool, false, true);
  MiningSession& s = run.session;
  prepare_workspace(s, s.config, "planted");  // the pipeline keeps it as slot 0's
  GpuWorkspace& w = *s.buffers.workspace;
  ASSERT_EQ(cudaMemset(w.stored_subroots_a.data(), 0x5a, w.stored_subroots_a.size()), cudaSuccess);
  w.stored_valid = true;
  w.stored_key = session_job_key(s, s.link.jobs.current_job);
  const PoolTrace t = run_pool_pipeline_traced(run);
  ASSERT_EQ(t.outcome.error, "") << t.outcome.out << t.outcome.err;
  const std::vector<std::string> mismatches = log_messages(t.outcome.err, "ERROR", "incremental_verify");
  ASSERT_EQ(mismatches.size(), 1u) << t.outcome.out;
  EXPECT_EQ(mismatches[0].rfind("hash_a MISMATCH attempt=0 ", 0), 0u) << mismatches[0];
  const std::vector<std::string> miner = log_messages(t.outcome.out, "INFO", "miner");
  ASSERT_FALSE(miner.empty()) << "no miner line\n" << t.outcome.out << t.outcome.err;
  EXPECT_NE(miner.back().find(" incr_verify_checks=2 incr_verify_mismatches=1"), std::string::npos) << miner.back();
  EXPECT_EQ(events(pool, "share_bad"), 0) << t.outcome.out;
  EXPECT_EQ(events(pool, "share_ok"), 4) << t.outcome.out;
}

// With incremental hashing on, switching the key check off is refused before
// anything runs; an A of one group takes the full root (no checks counted).
TEST(PoolPipeline, IncrementalSwitchesAndSmallA) {
  {
    PoolPeer pool(scenario_of(pipeline_script(PipelineShape{}, kEasyNbits, kServe)));
    PipelineRun run(PipelineShape{}, 2);
    run.session.gpu.incremental = {true, false, false};
    run.connect(pool, false, false);
    const PoolTrace t = run_pool_pipeline_traced(run);
    EXPECT_EQ(t.outcome.error.rfind("TOVIN_INCREMENTAL_KEYCHECK=0 is refused", 0), 0u) << t.outcome.error;
    EXPECT_EQ(t.count(kSearch), 0);
  }
  PoolPeer pool(scenario_of(pipeline_script(PipelineShape{}, kEasyNbits, kServe)));
  PipelineRun run(PipelineShape{}, 4);  // A: 128 x 1024 bytes
  run.session.gpu.incremental = {true, true, true};
  run.connect(pool, false, false);
  const PoolTrace t = run_pool_pipeline_traced(run);
  ASSERT_EQ(t.outcome.error, "");
  EXPECT_NE(t.outcome.out.find("status attempts=4 hits=4 "), std::string::npos);
  EXPECT_NE(t.outcome.out.find(" incr_verify_checks=0 incr_verify_mismatches=0"), std::string::npos);
  EXPECT_EQ(events(pool, "share_ok"), 4);
}

}  // namespace
}  // namespace korvane::testing
