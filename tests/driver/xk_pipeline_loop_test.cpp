// The xk pipeline loop on the CPU device against the loopback pool: the
// operands are prepared for real in the two workspaces, so with a share target
// that every tile meets the pool verifies each share against the job it
// names, where a stand-in for the runtime search says which tile hit. With
// deferred streams the runtime search itself runs, and what it finds in each
// attempt is checked against a search of the attempt on the CPU.
#include "app/log.h"
#include "driver/candidate_path.h"
#include "driver/cpu_attempt.h"
#include "driver/session_jobs.h"
#include "driver/xk_loop_support.h"
#include "korvane_sim/control.h"
#include "pool/pool_test_support.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace korvane {
namespace {

using namespace korvane::testing;

// Times 16 x 16 x 4096 just below 2^256: every tile's hash meets it.
const std::string kEveryTile = "1e0fffff";

class XkPipelineLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::set_devices({sim::device_spec(8, 6)}); }
  sim::ScopedState saved_;
};

LoopOutcome run_loop(XkLoopRun& run, FakePipelineSearch& search) {
  return run_captured([&] { return run_xk_pipeline(run.session, search); });
}

size_t pool_events(const XkLoopRun& run, const std::string& word) { return run.pool.events(word).size(); }

TEST(XkPipelineReplies, Classification) {
  const struct {
    const char* reply;
    SubmitVerdict verdict;
  } cases[] = {
      {R"({"id":4,"result":true,"error":null})", SubmitVerdict::Submitted},
      {R"({"id":4,"result":true})", SubmitVerdict::Submitted},
      {R"({"id":4,"result":null,"error":null,"dropped":true})", SubmitVerdict::Dropped},
      {R"({"id":4,"result":null,"error":[23,"refused",null],"dropped":true})", SubmitVerdict::Error},
      {R"({"id":4,"result":null,"error": null})", SubmitVerdict::Error},
      {"", SubmitVerdict::Submitted},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_submit_reply(c.reply), c.verdict) << c.reply;
}

// Tiles all over the product, alternately from W[0] and W[1]; a new job after
// the second share. Every share is proved from its own attempt's workspace and
// key and names its own attempt's job; one found on an attempt prepared for
// job1 once the pool sent job2 is dropped, never sent.
TEST_F(XkPipelineLoopTest, EverySharePassesTheVerifyingPool) {
  XkLoopRun run(scenario({}, xk_script(kEveryTile, R"({"op":"serve","submit":"verify","submits":2},)"
                                                   R"({"op":"notify","job_id":"job2","nbits":"1e0fffff","header":"ffeeddccbbaa99887766554433221100"},)"
                                                   R"({"op":"serve","submit":"verify"})")),
                5);
  FakePipelineSearch search;
  search.hits = [](int32_t i) {
    return std::vector<XkCandidate>{xk_hit(16 * ((5 * i) % 16), 16 * ((3 * i + 7) % 16)), xk_hit(0, 0)};
  };
  debug_logs_enabled = true;
  const LoopOutcome o = run_loop(run, search);
  debug_logs_enabled = false;
  ASSERT_EQ(o.result, 0) << o.err;
  EXPECT_EQ(search.launches, 5);
  const std::vector<std::string> shares = log_messages(o.out, "INFO", "share");
  const std::vector<std::string> dropped = log_messages(o.out, "DEBUG", "share");
  // A reply slower than the client's timeout (a busy machine) loses its share with a line too.
  const size_t lost = log_messages(o.err, "WARN", "share").size();
  ASSERT_EQ(shares.size() + dropped.size() + lost, 5u) << o.err;
  EXPECT_GE(pool_events(run, "share_ok"), shares.size()) << o.err;
  EXPECT_LE(pool_events(run, "share_ok"), shares.size() + lost) << o.err;
  EXPECT_EQ(pool_events(run, "share_bad"), 0u);
  EXPECT_GE(dropped.size(), 1u);
  for (const std::string& line : dropped) {
    EXPECT_EQ(line, "dropped reason=obsolete_job stage=submit job=job1 generation=1 active_generation=2");
  }
  ASSERT_FALSE(shares.empty()) << "no share submitted\n" << o.out << o.err;
  EXPECT_EQ(shares.front(), "submitted job=job1");
  EXPECT_EQ(shares.back(), "submitted job=job2");
  EXPECT_GT(run.session.link.share_rate.total_work(), 0.0);
  const std::vector<std::string> miner = log_messages(o.out, "INFO", "miner");
  ASSERT_FALSE(miner.empty()) << "no miner line\n" << o.out << o.err;
  EXPECT_EQ(miner.front(), "workspace_ready reason=xk_pipeline profile_m=256 profile_n=256 profile_k=4096 rank=256 "
                           "estimated_vram_bytes=2855403520");
  EXPECT_EQ(miner.back().rfind("status attempts=5 hits=5 hashrate_th_s=", 0), 0u) << miner.back();
}

// The runtime search of the calling thread, keeping what each hit read found.
class RecordingSearch : public XkPipelineSearch {
 public:
  struct Found {
    int32_t count;                  // the device's hit count
    std::vector<XkCandidate> hits;  // the records decoded
  };
  std::vector<Found> found;  // one per attempt

  bool init() override { return device_.init(); }
  int32_t launch(const GpuWorkspace& w, int32_t m, int32_t n, int32_t k, cudaStream_t stream) override {
    return device_.launch(w, m, n, k, stream);
  }
  int32_t read_hits(XkCandidate* out, int32_t cap) override {
    const int32_t count = device_.read_hits(out, cap);
    found.push_back({count, std::vector<XkCandidate>(out, out + std::clamp(count, 0, cap))});
    return count;
  }

 private:
  XkPipelineSearch& device_ = xk_pipeline_device_search();
};

// With deferred streams (work runs only when something orders it), three
// attempts of one job: W[0] prepared before the loop, W[1] during attempt 0,
// W[0] again during attempt 1. An attempt's hits are exactly the tiles the
// CPU finds in that attempt's own operands (A from seed 2c, B from 2c + 1,
// under job1's key), so no search reads a workspace before its preparation
// has run. The first hit of every attempt is proved and passes the pool's
// check.
TEST_F(XkPipelineLoopTest, DeferredHitsAreTheCpuSearchOfEachAttempt) {
  constexpr int64_t kAttempts = 3;
  // About one tile in 32 meets it.
  XkLoopRun run(scenario({}, xk_script("1d7fffff", R"({"op":"serve","submit":"verify"})")), kAttempts);
  sim::set_deferred_streams(true);  // the fixture restores the CPU device's options
  const test::ScopedEnv rows("TOVIN_XK_M", "256");
  const test::ScopedEnv cols("TOVIN_XK_N", "256");
  RecordingSearch search;
  JobKey key{};
  const LoopOutcome o = run_captured_on_fresh_thread([&] {
    const int32_t result = run_xk_pipeline(run.session, search);
    key = session_job_key(run.session, run.session.link.jobs.current_job);  // as the loop's thread derives it
    return result;
  });
  ASSERT_EQ(o.result, 0) << o.err;
  const Config& c = run.session.config;
  ASSERT_EQ(run.session.link.jobs.current_job.job_id, "job1");
  ASSERT_EQ(search.found.size(), static_cast<size_t>(kAttempts)) << o.err;
  for (int64_t a = 0; a < kAttempts; ++a) {
    SCOPED_TRACE("attempt " + std::to_string(a));
    const CpuAttempt cpu = cpu_attempt(c, 2 * (kXkLoopSeed + static_cast<uint64_t>(a)), key);
    const std::set<std::pair<int32_t, int32_t>> tiles = cpu_xk_hits(cpu, c, run.session.link.jobs.current_job.target);
    ASSERT_FALSE(tiles.empty()) << "the CPU finds no hit: the attempt checks nothing";
    const RecordingSearch::Found& found = search.found[static_cast<size_t>(a)];
    EXPECT_EQ(found.count, static_cast<int32_t>(tiles.size())) << "hits found, against the CPU's";
    for (const XkCandidate& hit : found.hits) {
      EXPECT_TRUE(tiles.count({hit.row, hit.col}))
          << "tile_m=" << hit.row << " tile_n=" << hit.col << " is no hit of the attempt's operands";
    }
  }
  EXPECT_EQ(log_messages(o.out, "INFO", "share"), std::vector<std::string>(kAttempts, "submitted job=job1")) << o.err;
  EXPECT_EQ(pool_events(run, "share_ok"), static_cast<size_t>(kAttempts)) << o.err;
  EXPECT_EQ(run.bad_shares(), std::vector<std::string>{}) << o.err;
}

TEST_F(XkPipelineLoopTest, ATileOutsideTheMatrixIsNotProved) {
  XkLoopRun run(scenario({}, xk_script(kEveryTile)), 2);
  FakePipelineSearch search;
  search.hits = [](int32_t i) { return std::vector<XkCandidate>{i == 0 ? xk_hit(kXkLoopSize - 15, 0) : xk_hit(0, 240)}; };
  const LoopOutcome o = run_loop(run, search);
  ASSERT_EQ(o.result, 0) << o.err;
  EXPECT_EQ(log_messages(o.err, "ERROR", "share"),
            std::vector<std::string>{"xk pipeline: dropping candidate with out-of-range tile"});
  EXPECT_EQ(run.submits().size(), 1u);
  EXPECT_EQ(log_messages(o.out, "INFO", "share"), std::vector<std::string>{"submitted job=job1"});
}

// What the pool answers decides how a share is reported and whether it counts.
TEST_F(XkPipelineLoopTest, RepliesAreReportedByKind) {
  const struct {
    const char* name;
    const char* reply;  // the pool's answer step
    const char* info;   // INFO share line, or null
    const char* warn;   // WARN share line, or null
  } cases[] = {
      {"accepted", R"("ok")", "submitted job=job1", nullptr},
      {"no error member", R"({"line":"{\"id\":{id},\"result\":true}"})", "submitted job=job1", nullptr},
      {"dropped mark", R"({"line":"{\"id\":{id},\"result\":true,\"error\":null,\"dropped\":true}"})", nullptr,
       "dropped reason=stratum_reconnect"},
      {"refused", R"("error")", nullptr, "dropped reason=stratum_reconnect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XkLoopRun run(scenario({}, xk_script(kEveryTile, std::string(R"({"op":"expect","method":"mining.submit","reply":)") +
                                                         c.reply + R"(},{"op":"serve"})")),
                  1);
    FakePipelineSearch search;
    search.hits = [](int32_t) { return std::vector<XkCandidate>{xk_hit(0, 0)}; };
    const LoopOutcome o = run_loop(run, search);
    ASSERT_EQ(o.result, 0) << o.err;
    EXPECT_EQ(log_messages(o.out, "INFO", "share"),
              c.info ? std::vector<std::string>{c.info} : std::vector<std::string>{});
    EXPECT_EQ(log_messages(o.err, "WARN", "share"),
              c.warn ? std::vector<std::string>{c.warn} : std::vector<std::string>{});
    EXPECT_EQ(run.session.link.share_rate.total_work() > 0.0, c.info != nullptr);
  }
}

}  // namespace
}  // namespace korvane
