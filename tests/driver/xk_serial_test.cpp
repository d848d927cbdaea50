// The serial loop's xk search on the CPU device: with xk on and a split
// backend the attempt's noised operands are searched by the xk runtime path,
// its first candidate opens a 16 x 16 tile, and the loopback pool verifies the
// proofs of those tiles; a dry run logs the candidates only.
#include "driver/serial_loop.h"
#include "driver/xk_loop_support.h"
#include "korvane_sim/control.h"
#include "pool/pool_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace korvane {
namespace {

using namespace korvane::testing;

class XkSerialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::set_devices({sim::device_spec(8, 6)});
    setenv("TOVIN_XK_M", "256", 1);
    setenv("TOVIN_XK_N", "256", 1);
  }
  void TearDown() override {
    unsetenv("TOVIN_XK_M");
    unsetenv("TOVIN_XK_N");
  }
  sim::ScopedState saved_;
};

// Runs the serial loop on a fresh thread: the thread's xk pipeline is set up
// for this test's sizes.
LoopOutcome run_serial(XkLoopRun& run) {
  return run_captured_on_fresh_thread([&] {
    run.prepare_serial();
    run_serial_loop(run.session);
    return 0;
  });
}

TEST_F(XkSerialTest, SharesOfTheXkSearchPassTheVerifyingPool) {
  XkLoopRun run(scenario({}, xk_script("1d7fffff", R"({"op":"serve","submit":"verify"})")), 3);
  // --profile with a pool: the serial loop (a real run would take the native loop otherwise).
  run.session.config.profile = true;
  run.session.config.sync_proof_submit = true;
  const LoopOutcome o = run_serial(run);
  ASSERT_EQ(o.result, 0) << o.err;
  const std::vector<std::string> found = log_messages(o.out, "INFO", "share");
  ASSERT_GE(found.size(), 2u) << o.out << o.err;
  EXPECT_EQ(found[0], "found_candidate rows=16 cols=16 tile_m=0 tile_n=0 job=job1 kernel_hash=" + std::string(64, '0'));
  EXPECT_EQ(run.bad_shares(), std::vector<std::string>{});
  EXPECT_EQ(run.pool.events("share_ok").size(), run.submits().size());
  EXPECT_EQ(std::count(found.begin(), found.end(), "submitted job=job1"), static_cast<long>(run.submits().size()));
  EXPECT_GE(run.submits().size(), 1u);
}

TEST_F(XkSerialTest, ADryRunLogsItsCandidatesOnly) {
  XkLoopRun run(scenario({}, xk_script("1d7fffff")), 2);
  run.session.config.dry_run = true;
  run.session.config.debug_logs = true;
  debug_logs_enabled = true;
  const LoopOutcome o = run_serial(run);
  debug_logs_enabled = false;
  ASSERT_EQ(o.result, 0) << o.err;
  const std::vector<std::string> found = log_messages(o.out, "INFO", "share");
  ASSERT_GE(found.size(), 1u);
  for (const std::string& line : found) EXPECT_EQ(line.rfind("found_candidate rows=16 cols=16 ", 0), 0u) << line;
  EXPECT_EQ(log_messages(o.out, "DEBUG", "share").size(), found.size());
  EXPECT_EQ(run.submits().size(), 0u);
}

}  // namespace
}  // namespace korvane
