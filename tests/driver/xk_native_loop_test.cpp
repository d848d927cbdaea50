// The xk native loop with a stand-in for the native batch search, on the CPU
// device against the loopback pool: the batch setting, which candidates become
// shares, the queue's limit, the submit thread's device, job and difficulty
// changes, the order of launches and collects, and the ends of the loop.
// Shares are built from the workspace as in a run; the pool answers without
// verifying them (the stand-in's tails are no lane's); xk_native_verify_test.cpp
// and the end-to-end test verify real ones.
#include "app/log.h"
#include "driver/xk_loop_support.h"
#include "driver/xk_native_loop.h"
#include "korvane_sim/control.h"
#include "pool/pool_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <thread>

namespace korvane {
namespace {

using namespace korvane::testing;

constexpr int32_t kBatch = 8;
const std::string kEasy = "1d7fffff";

class XkNativeLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::set_devices({sim::device_spec(8, 6)}); }
  void TearDown() override {
    for (const char* name : {"TOVIN_XK_BATCH", "TOVIN_XK_SUBMIT_QUEUE", "TOVIN_XK_VERIFY"}) unsetenv(name);
  }
  sim::ScopedState saved_;
};

LoopOutcome run_loop(XkLoopRun& run, FakeNativeEngine& engine) {
  return run_captured([&] { return run_xk_native_loop(run.session, engine); });
}

// Every batch hits tile (0, 0), and takes a while: the pool's messages arrive between batches.
std::vector<XkCandidate> slow_hit(int32_t) {
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  return {xk_hit(0, 0)};
}

std::vector<std::string> status_lines(const LoopOutcome& o) { return log_messages(o.out, "INFO", "miner"); }

// The run's last miner line (its final status), or "" after a failure that
// shows what the run logged.
std::string last_status(const LoopOutcome& o) {
  const std::vector<std::string> lines = status_lines(o);
  if (lines.empty()) {
    ADD_FAILURE() << "no miner line\n" << o.out << o.err;
    return "";
  }
  return lines.back();
}

TEST_F(XkNativeLoopTest, BatchSetting) {
  const struct {
    const char* value;  // null: unset
    int32_t batch;
    bool warns;
  } cases[] = {{nullptr, 32, false}, {"8", 8, false},  {"128", 128, false}, {"7", 32, true},
               {"129", 32, true},    {"x", 32, true},  {"16x", 32, true},   {"4294967304", 8, false}};
  for (const auto& c : cases) {
    if (c.value) {
      setenv("TOVIN_XK_BATCH", c.value, 1);
    } else {
      unsetenv("TOVIN_XK_BATCH");
    }
    CapturedLogs logs;
    const int32_t batch = xk_native_batch(32);
    logs.finish();
    EXPECT_EQ(batch, c.batch) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(log_messages(logs.err(), "WARN", "xk"),
              c.warns ? std::vector<std::string>{"TOVIN_XK_BATCH out of [8,128], using auto"} : std::vector<std::string>{});
  }
}

// One batch with one candidate: which ones become a share.
TEST_F(XkNativeLoopTest, CandidateRange) {
  const uint32_t wrapped = 0xfffffff8u;  // row + 16 wraps to 8 in 32 bits
  const struct {
    const char* name;
    XkCandidate hit;
    bool shared;
  } cases[] = {
      {"last row and column", xk_hit(kXkLoopSize - 16, kXkLoopSize - 16, kBatch - 1), true},
      {"row m - 15", xk_hit(kXkLoopSize - 15, 0), false},
      {"column n - 15", xk_hit(0, kXkLoopSize - 15), false},
      {"lane = batch", xk_hit(0, 0, kBatch), false},
      {"negative lane", xk_hit(0, 0, 0xffffffffu), false},
      {"row wrapping past 2^32", xk_hit(static_cast<int32_t>(wrapped), 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XkLoopRun run(scenario({}, xk_script(kEasy)), 1);
    FakeNativeEngine engine;
    engine.batch = kBatch;
    engine.hits = [&](int32_t) { return std::vector<XkCandidate>{c.hit}; };
    // The verification's lines show what was dropped (a kept candidate would
    // be verified against the stand-in's tails, which are no lane's).
    if (!c.shared) setenv("TOVIN_XK_VERIFY", "1", 1);
    const LoopOutcome o = run_loop(run, engine);
    unsetenv("TOVIN_XK_VERIFY");
    EXPECT_EQ(o.result, 0) << o.err;
    EXPECT_EQ(run.submits().size(), c.shared ? 1u : 0u);
    const std::vector<std::string> errors = log_messages(o.err, "ERROR", "share");
    EXPECT_EQ(errors, c.shared ? std::vector<std::string>{}
                               : std::vector<std::string>{"native: dropping candidate with out-of-range lane/tile"});
    if (!c.shared) {
      const std::string lane = std::to_string(static_cast<int32_t>(c.hit.lane));
      const std::string where = " a_row_base=" + std::to_string(static_cast<uint32_t>(c.hit.row)) +
                                " b_col_base=" + std::to_string(static_cast<uint32_t>(c.hit.col));
      EXPECT_NE(o.err.find("[xk-cand] cnt=1 lane=" + lane + where + " raw_code=0(0x0)\n"), std::string::npos) << o.err;
      EXPECT_NE(o.err.find("[xk-cand] DROP oob lane=" + lane + where + " m=256 n=256\n"), std::string::npos) << o.err;
    }
    const std::string last = last_status(o);
    EXPECT_EQ(last.rfind(c.shared ? "status attempts=1 hits=1 " : "status attempts=1 hits=0 ", 0), 0u) << last;
  }
}

// TOVIN_XK_VERIFY recomputes the lane on the workspace: the stand-in's tails
// and seeds are no lane's, so the candidate fails and is not submitted.
TEST_F(XkNativeLoopTest, AFailedVerificationSkipsTheShare) {
  XkLoopRun run(scenario({}, xk_script(kEasy)), 1);
  FakeNativeEngine engine;
  engine.hits = [](int32_t) { return std::vector<XkCandidate>{xk_hit(32, 48, 5)}; };
  setenv("TOVIN_XK_VERIFY", "", 1);
  const LoopOutcome o = run_loop(run, engine);
  ASSERT_EQ(o.result, 0) << o.err;
  EXPECT_NE(o.err.find("[xk-cand] cnt=1 lane=5 a_row_base=32 b_col_base=48 raw_code=0(0x0)\n"
                       "[xk-verify] lane=5 arb=32 bcb=48 valid=0\n"),
            std::string::npos)
      << o.err;
  EXPECT_EQ(run.submits().size(), 0u);
  EXPECT_EQ(last_status(o).rfind("status attempts=1 hits=1 ", 0), 0u);
}

TEST_F(XkNativeLoopTest, ThreeHitsGiveOneShare) {
  XkLoopRun run(scenario({}, xk_script(kEasy)), 2);
  FakeNativeEngine engine;
  engine.hits = [](int32_t) { return std::vector<XkCandidate>{xk_hit(16, 32, 1), xk_hit(48, 0, 2), xk_hit(0, 0, 3)}; };
  const LoopOutcome o = run_loop(run, engine);
  ASSERT_EQ(o.result, 0) << o.err;
  // One share per batch, from the first record: rows 16.., columns 32.. of lane 1.
  const std::vector<std::string> submits = run.submits();
  ASSERT_EQ(submits.size(), 2u);
  EXPECT_NE(submits[0].find("\"job1\""), std::string::npos);
  EXPECT_EQ(log_messages(o.out, "INFO", "share"), (std::vector<std::string>{"accepted job=job1", "accepted job=job1"}));
  const std::string last = last_status(o);
  EXPECT_TRUE(std::regex_match(last,
                               std::regex(R"(status attempts=2 hits=2 accepted=\d rejected=0 dropped=0 )"
                                          R"(hashrate_th_s=\d+\.\d\d tmac_s=\d+\.\d\d( share_equiv_th_s=\d+\.\d\d )"
                                          R"(share_equiv_tmac_s=\d+\.\d\d)?)")))
      << last;
}

// The run mines on device 1 of two; the pool sends a challenge while the reply
// to the share is awaited, so the submit thread reads and solves it, with the
// run's device current, and the share is then answered.
TEST_F(XkNativeLoopTest, SubmitThreadWorksOnTheRunsDevice) {
  sim::set_devices({sim::device_spec(7, 5), sim::device_spec(8, 6)});
  XkLoopRun run(scenario({}, xk_script(kEasy, R"({"op":"expect","method":"mining.submit","reply":"defer"},)"
                                               R"({"op":"challenge"},{"op":"flush"},{"op":"serve"})")),
                1, 1);
  FakeNativeEngine engine;
  engine.hits = [](int32_t) { return std::vector<XkCandidate>{xk_hit(0, 0)}; };
  const LoopOutcome o = run_loop(run, engine);
  ASSERT_EQ(o.result, 0) << o.err;
  EXPECT_EQ(run.challenge_devices(), std::vector<int>{1});
  EXPECT_EQ(run.pool.events("challenge_ok").size(), 1u);
  EXPECT_EQ(log_messages(o.out, "INFO", "share"), std::vector<std::string>{"accepted job=job1"});
}

TEST_F(XkNativeLoopTest, AFullQueueDiscardsShares) {
  // The pool holds its answer to the first share for a while.
  XkLoopRun run(scenario({}, xk_script(kEasy, R"({"op":"expect","method":"mining.submit","reply":"defer"},)"
                                               R"({"op":"sleep","ms":1500},{"op":"flush"},{"op":"serve"})")),
                5);
  setenv("TOVIN_XK_SUBMIT_QUEUE", "1", 1);
  FakeNativeEngine engine;
  engine.hits = [](int32_t) { return std::vector<XkCandidate>{xk_hit(0, 0)}; };
  const LoopOutcome o = run_loop(run, engine);
  ASSERT_EQ(o.result, 0) << o.err;
  std::smatch m;
  const std::string last = last_status(o);
  ASSERT_TRUE(std::regex_search(last, m, std::regex(R"(hits=5 accepted=\d+ rejected=0 dropped=(\d+) )"))) << last;
  const size_t dropped = std::stoul(m[1]);
  EXPECT_GE(dropped, 2u) << last;
  // What was not discarded reached the pool before the loop returned; a discard logs nothing.
  EXPECT_EQ(run.submits().size() + dropped, 5u);
  EXPECT_EQ(log_messages(o.err, "WARN", "share"), std::vector<std::string>{});
}

// Every batch hits; the pool replaces job1 by job2 after the first share. The
// batch in flight is waited for but not collected, the slot is set up for job2
// and relaunched with the next nonce base, and that batch is collected. Shares
// of job1 that meet job2 at the submit thread are dropped, never sent.
TEST_F(XkNativeLoopTest, JobChangeWaitsOutTheBatchAndReprimesTheSlot) {
  XkLoopRun run(scenario({}, xk_script(kEasy, R"({"op":"serve","submits":1},)"
                                               R"({"op":"notify","job_id":"job2","nbits":"1d7fffff"},{"op":"serve"})")),
                6);
  FakeNativeEngine engine;
  engine.hits = slow_hit;
  debug_logs_enabled = true;
  const LoopOutcome o = run_loop(run, engine);
  debug_logs_enabled = false;
  ASSERT_EQ(o.result, 0) << o.err;
  const std::vector<std::string>& calls = engine.calls;
  const auto setup2 = std::find(calls.begin(), calls.end(), "setup job2");
  ASSERT_NE(setup2, calls.end()) << ::testing::PrintToString(calls);
  // The checks below read the call before it and the four after it.
  ASSERT_TRUE(setup2 != calls.begin() && calls.end() - setup2 > 4) << ::testing::PrintToString(calls);
  ASSERT_EQ(std::count(calls.begin(), calls.end(), "setup job1"), 1);
  ASSERT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("setup", 0) == 0; }),
            2);
  // Just before the set-up the slot in flight finished, uncollected; just
  // after it the same slot relaunched, then the other slot, then the
  // relaunched batch was collected.
  const std::string drained = *(setup2 - 1);
  ASSERT_EQ(drained.rfind("done ", 0), 0u) << drained;
  const std::string slot = drained.substr(5);
  const std::string other = std::to_string(1 - std::stoi(slot));
  EXPECT_EQ((setup2 + 1)->rfind("launch " + slot + " ", 0), 0u) << *(setup2 + 1);
  EXPECT_EQ((setup2 + 2)->rfind("launch " + other + " ", 0), 0u) << *(setup2 + 2);
  EXPECT_EQ(*(setup2 + 3), "done " + slot);
  EXPECT_EQ(*(setup2 + 4), "collect " + slot);
  // Launches cover the nonce bases N0, N0 + B, ... without a gap or repeat.
  uint64_t expected = kXkLoopSeed;
  for (const std::string& c : calls) {
    if (c.rfind("launch ", 0) != 0) continue;
    EXPECT_EQ(std::stoull(c.substr(9)), expected) << c;
    expected += static_cast<uint64_t>(engine.batch);
  }
  // Six batches collected, each with a share: sent, or dropped as job2 had
  // replaced its job.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "collect 0") + std::count(calls.begin(), calls.end(), "collect 1"),
            6);
  const std::vector<std::string> submits = run.submits();
  const std::vector<std::string> dropped = log_messages(o.out, "DEBUG", "share");
  EXPECT_EQ(submits.size() + dropped.size(), 6u);
  for (const std::string& line : dropped) {
    EXPECT_EQ(line, "dropped reason=obsolete_job stage=submit job=job1 generation=1 active_generation=2");
  }
  ASSERT_FALSE(submits.empty()) << "no share submitted\n" << o.out << o.err;
  EXPECT_NE(submits.front().find("\"job1\""), std::string::npos);
  EXPECT_NE(submits.back().find("\"job2\""), std::string::npos);
}

// A new job every 5 ms: each iteration switches at most once, and every switch
// is followed by a launch that is collected, so batches keep being collected.
TEST_F(XkNativeLoopTest, EverySwitchIsFollowedByACollectedBatch) {
  XkLoopRun run(scenario({}, xk_script(kEasy, R"({"op":"serve","jobs_every_ms":5})")), 5);
  FakeNativeEngine engine;
  bool replaced = false;
  engine.hits = [&](int32_t) {
    // The first batch lasts until the pool has sent a newer job, so a switch
    // follows however slowly the machine runs the pool.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    MiningJob newest;
    while (!replaced && std::chrono::steady_clock::now() < deadline) {
      replaced = run.session.link.client->poll(newest) && newest.job_id != "job1";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::vector<XkCandidate>{};
  };
  const LoopOutcome o = run_loop(run, engine);
  ASSERT_EQ(o.result, 0) << o.err;
  ASSERT_TRUE(replaced) << "the pool sent no second job within a minute";
  const std::string last = last_status(o);
  EXPECT_EQ(last.rfind("status attempts=5 ", 0), 0u) << last;
  const std::vector<std::string>& calls = engine.calls;
  size_t switches = 0;
  for (size_t i = 3; i < calls.size(); ++i) {
    if (calls[i].rfind("setup ", 0) != 0) continue;
    switches += 1;
    ASSERT_LT(i + 4, calls.size()) << ::testing::PrintToString(calls);
    ASSERT_EQ(calls[i - 1].rfind("done ", 0), 0u) << ::testing::PrintToString(calls);
    const std::string slot = calls[i - 1].substr(5);
    EXPECT_EQ(calls[i + 1].rfind("launch " + slot + " ", 0), 0u) << calls[i + 1];
    EXPECT_EQ(calls[i + 2].rfind("launch " + std::to_string(1 - std::stoi(slot)) + " ", 0), 0u) << calls[i + 2];
    EXPECT_EQ(calls[i + 3], "done " + slot);
    EXPECT_EQ(calls[i + 4], "collect " + slot);
  }
  EXPECT_GE(switches, 1u);
  EXPECT_LE(switches, 5u);
}

// While the mining thread waits for a batch, the pool replaces the job: the
// wait ends without the batch's result (it mined the old job), and the next
// iteration switches to the new job and collects its batch.
TEST_F(XkNativeLoopTest, ANewerJobEndsTheWaitForAStaleBatch) {
  XkLoopRun run(scenario({}, xk_script(kEasy, R"({"op":"expect","method":"mining.submit"},)"
                                               R"({"op":"notify","job_id":"job2","nbits":"1d7fffff"},{"op":"serve"})")),
                1);
  FakeNativeEngine engine;
  int32_t running = 0;
  // The first batch runs until the loop gives up on it: meanwhile a share
  // makes the pool send job2. (A loop that kept waiting gets it done after
  // many looks, and fails below.)
  engine.query_result = [&](int32_t slot) {
    if (slot != 0 || std::count(engine.calls.begin(), engine.calls.end(), "setup job2") > 0) return 1;
    if (running++ == 0) (void)run.session.link.client->submit(run.session.link.jobs.current_job, "AAAA");
    return running < 100000 ? 0 : 1;
  };
  const LoopOutcome o = run_loop(run, engine);
  ASSERT_EQ(o.result, 0) << o.err;
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"init 8", "setup job1", "launch 0 1000", "launch 1 1008",
                                                    "done 1", "setup job2", "launch 1 1016", "launch 0 1024",
                                                    "done 1", "collect 1"}));
}

// The new target is set once the batch in flight finished (it read the old
// one); a target that cannot be set ends the run with its line.
TEST_F(XkNativeLoopTest, DifficultyChangeRetargetsTheSearch) {
  for (const int32_t set_result : {1, -1}) {
    SCOPED_TRACE(set_result);
    XkLoopRun run(scenario({}, xk_script(kEasy, R"({"op":"serve","submits":1},{"op":"difficulty","value":2},)"
                                                 R"({"op":"serve"})")),
                  5);
    FakeNativeEngine engine;
    engine.hits = slow_hit;
    engine.set_target_result = set_result;
    const LoopOutcome o = run_loop(run, engine);
    const std::vector<std::string>& calls = engine.calls;
    const auto target = std::find(calls.begin(), calls.end(), "target");
    ASSERT_NE(target, calls.end()) << ::testing::PrintToString(calls);
    ASSERT_NE(target, calls.begin()) << ::testing::PrintToString(calls);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "target"), 1);
    EXPECT_EQ((target - 1)->rfind("done ", 0), 0u) << *(target - 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "setup job1"), 1);
    EXPECT_NEAR(run.session.link.jobs.current_job.difficulty, 2.0, 1e-3);
    if (set_result == 1) {
      EXPECT_EQ(o.result, 0) << o.err;
      ASSERT_NE(target + 1, calls.end()) << ::testing::PrintToString(calls);
      EXPECT_EQ((target + 1)->rfind("launch ", 0), 0u) << *(target + 1);
    } else {
      EXPECT_EQ(o.result, 1);
      EXPECT_EQ(log_messages(o.err, "ERROR", "miner"),
                std::vector<std::string>{"native CUDA error: xk native target update failed (-1) \xe2\x80\x94 exiting"});
      EXPECT_EQ(target + 1, calls.end());
    }
  }
}

// With TOVIN_XK_VERIFY, a lane seed that cannot be read ends the run instead
// of failing the candidate without a reason.
TEST_F(XkNativeLoopTest, AnUnreadableLaneSeedEndsTheRun) {
  XkLoopRun run(scenario({}, xk_script(kEasy)), 1);
  FakeNativeEngine engine;
  engine.hits = [](int32_t) { return std::vector<XkCandidate>{xk_hit(32, 48, 5)}; };
  engine.lane_seed_ok = false;
  setenv("TOVIN_XK_VERIFY", "1", 1);
  std::string error;
  try {
    (void)run_loop(run, engine);
  } catch (const std::exception& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "xk native: lane seed read failed");
  EXPECT_EQ(run.submits().size(), 0u);
}

TEST_F(XkNativeLoopTest, OneAttemptCollectsThePrimedBatchOnly) {
  XkLoopRun run(scenario({}, xk_script(kEasy)), 1);
  FakeNativeEngine engine;
  const LoopOutcome o = run_loop(run, engine);
  ASSERT_EQ(o.result, 0) << o.err;
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"init 8", "setup job1", "launch 0 1000", "launch 1 1008",
                                                    "done 0", "collect 0"}));
  EXPECT_EQ(last_status(o).rfind("status attempts=1 hits=0 accepted=0 rejected=0 dropped=0 ", 0), 0u);
}

// A launch or collect that fails ends the run with its line; the batches it
// left unsearched are not counted.
TEST_F(XkNativeLoopTest, FailuresEndTheRun) {
  const struct {
    const char* name;
    int32_t failing_launch;   // -1: none
    int32_t failing_collect;  // -1: none
    const char* line;
    const char* last_status;  // null: none
  } cases[] = {
      {"priming launch", 0, -1, "native prime-launch CUDA error: xk native launch failed (-1)", nullptr},
      {"third launch", 2, -1, "native CUDA error: xk native launch failed (-1) \xe2\x80\x94 exiting",
       "status attempts=1 "},
      {"second collect", -1, 1, "native CUDA error: xk native collect failed (-1) \xe2\x80\x94 exiting",
       "status attempts=1 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XkLoopRun run(scenario({}, xk_script(kEasy)), 5);
    FakeNativeEngine engine;
    engine.launch_result = [&](int32_t i) { return i == c.failing_launch ? -1 : 1; };
    engine.collect_failure_at = c.failing_collect;
    const LoopOutcome o = run_loop(run, engine);
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(log_messages(o.err, "ERROR", "miner"), std::vector<std::string>{c.line});
    const std::vector<std::string> status = status_lines(o);
    if (c.last_status == nullptr) {
      EXPECT_TRUE(std::none_of(status.begin(), status.end(),
                               [](const std::string& l) { return l.rfind("status ", 0) == 0; }));
    } else {
      const std::string last = last_status(o);
      EXPECT_EQ(last.rfind(c.last_status, 0), 0u) << last;
    }
  }
}

}  // namespace
}  // namespace korvane
