// The xk native loop with the thread's own native batch search and
// TOVIN_XK_VERIFY, on the CPU device with deferred streams against the
// loopback pool that verifies every share. The verification rebuilds a
// candidate's lane on the workspace on the native stream, while the other
// slot's batch is in flight; with deferred streams that work runs only when
// something orders it, so reading the rows before the native stream has run
// them fails valid candidates.
#include "driver/xk_loop_support.h"
#include "driver/xk_native_loop.h"
#include "korvane_sim/control.h"
#include "pool/pool_test_support.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <regex>

namespace korvane {
namespace {

using namespace korvane::testing;

class XkNativeVerifyTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::set_devices({sim::device_spec(8, 6)}); }
  sim::ScopedState saved_;
};

// Two batches (the device's four nonces each) at a target that about one
// sub-tile in 32 meets: each batch's first candidate is verified valid, and its
// share passes the pool's own check. The second batch ran around the first
// candidate's verification, which rewrites the workspace's noise.
TEST_F(XkNativeVerifyTest, VerifiedCandidatesAreValidSharesOfTheirLane) {
  constexpr int64_t kAttempts = 2;
  XkLoopRun run(scenario({}, xk_script("1d7fffff", R"({"op":"serve","submit":"verify"})")), kAttempts);
  sim::set_deferred_streams(true);  // the fixture restores the CPU device's options
  const test::ScopedEnv rows("TOVIN_XK_M", "256");
  const test::ScopedEnv cols("TOVIN_XK_N", "256");
  const test::ScopedEnv verify("TOVIN_XK_VERIFY", "1");
  const LoopOutcome o =
      run_captured_on_fresh_thread([&] { return run_xk_native_loop(run.session, xk_native_device_engine()); });
  ASSERT_EQ(o.result, 0) << o.err;

  const std::regex line(R"(\[xk-verify\] lane=(\d+) arb=(\d+) bcb=(\d+) valid=(\d)\n)");
  size_t verified = 0;
  std::vector<std::string> invalid;
  for (auto it = std::sregex_iterator(o.err.begin(), o.err.end(), line); it != std::sregex_iterator(); ++it) {
    verified += 1;
    const std::smatch& m = *it;
    if (m[4] != "1") invalid.push_back("lane=" + m[1].str() + " arb=" + m[2].str() + " bcb=" + m[3].str());
  }
  // Every batch of this seed holds a candidate inside the matrix.
  ASSERT_EQ(verified, static_cast<size_t>(kAttempts)) << o.err;
  EXPECT_EQ(invalid, std::vector<std::string>{}) << "the search's candidates failed the verification\n" << o.err;
  EXPECT_EQ(run.submits().size(), verified) << o.err;
  EXPECT_EQ(run.pool.events("share_ok").size(), verified) << o.err;
  EXPECT_EQ(run.bad_shares(), std::vector<std::string>{}) << o.err;
  EXPECT_EQ(log_messages(o.out, "INFO", "share"), std::vector<std::string>(verified, "accepted job=job1")) << o.err;
}

}  // namespace
}  // namespace korvane
