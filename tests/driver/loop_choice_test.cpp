// The loop choice predicate: one row per situation the run can be in.

#include "driver/loop_choice.h"
#include "driver/modes_not_built.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(LoopChoice, Table) {
  // Columns: offline, stratum, split, bench, dump, transcript, profile, dry, X, E.
  struct Row {
    LoopChoiceInputs in;
    MiningLoop loop;
    bool gate;
    const char* what;
  };
  auto in = [](bool offline, bool stratum, bool split, bool bench, bool dump, bool transcript, bool profile,
               bool dry, bool x, bool e) {
    return LoopChoiceInputs{offline, stratum, split, bench, dump, transcript, profile, dry, x, e};
  };
  const Row rows[] = {
      {in(true, false, true, true, false, false, false, true, false, false), MiningLoop::HeadlessBenchmark, false,
       "benchmark offline"},
      {in(false, true, false, true, false, false, false, false, false, false), MiningLoop::HeadlessBenchmark, false,
       "benchmark wins over everything"},
      {in(true, false, true, false, false, false, false, true, false, false), MiningLoop::OfflinePipeline, false,
       "offline split"},
      {in(true, false, true, false, false, false, true, true, false, false), MiningLoop::OfflinePipeline, false,
       "offline --profile keeps the pipeline"},
      {in(true, false, true, false, false, true, false, true, false, false), MiningLoop::OfflinePipeline, false,
       "offline transcript keeps the pipeline"},
      {in(true, false, true, false, true, false, false, true, false, false), MiningLoop::Serial, true,
       "offline --debug-dump"},
      {in(true, false, false, false, false, false, false, true, false, false), MiningLoop::Serial, true,
       "offline without split operations"},
      {in(true, false, true, false, true, false, false, true, true, false), MiningLoop::Serial, true,
       "offline dump with xk stays serial (no pool)"},
      {in(false, true, true, false, false, false, false, false, false, false), MiningLoop::PoolPipeline, false,
       "pool split"},
      {in(false, true, true, false, false, false, false, true, false, false), MiningLoop::PoolPipeline, false,
       "pool dry run split"},
      {in(false, true, true, false, false, false, true, false, false, false), MiningLoop::Serial, true,
       "pool --profile"},
      {in(false, true, true, false, false, true, false, false, false, false), MiningLoop::Serial, true,
       "pool transcript"},
      {in(false, true, true, false, true, false, false, false, false, false), MiningLoop::Serial, true,
       "pool --debug-dump"},
      {in(false, true, false, false, false, false, false, false, false, false), MiningLoop::Serial, true,
       "pool, no split operations"},
      {in(false, false, true, false, false, false, false, false, false, false), MiningLoop::Serial, true,
       "legacy gateway"},
      {in(false, true, true, false, false, false, false, false, true, false), MiningLoop::XkNative, true,
       "xk native"},
      {in(false, true, false, false, false, false, false, false, true, true), MiningLoop::XkPipeline, true,
       "xk pipeline (E set, even empty)"},
      {in(false, true, true, false, false, false, false, true, true, false), MiningLoop::Serial, true,
       "xk dry run with a pool"},
      {in(false, false, true, false, false, false, false, false, true, false), MiningLoop::Serial, true,
       "xk through the gateway"},
  };
  for (const Row& row : rows) {
    const LoopChoice choice = choose_mining_loop(row.in);
    EXPECT_EQ(choice.loop, row.loop) << row.what;
    EXPECT_EQ(choice.gate_reached, row.gate) << row.what;
  }
}

// Which chosen loops the set-up refuses while they are not built: the serial
// loop, both xk loops and the xk self-test's use of the benchmark run.
TEST(LoopChoice, ModesNotBuilt) {
  struct Row {
    LoopChoiceInputs in;
    bool xk_selftest;
    const char* refused;  // null: the run goes on
  };
  LoopChoiceInputs pool_split;
  pool_split.use_stratum = true;
  pool_split.split_capable = true;
  LoopChoiceInputs offline_split;
  offline_split.offline = offline_split.split_capable = offline_split.dry_run = true;
  LoopChoiceInputs bench = offline_split;
  bench.benchmark_headless_only = true;
  LoopChoiceInputs xk_pool;
  xk_pool.use_stratum = xk_pool.xk_enabled = true;
  LoopChoiceInputs xk_pipeline = xk_pool;
  xk_pipeline.xk_pipeline_env = true;
  LoopChoiceInputs serial = pool_split;
  serial.profile = true;
  const Row rows[] = {
      {pool_split, false, "the double-buffered pool pipeline"},
      {offline_split, false, "the offline pipeline"},
      {bench, false, "the headless benchmark (--benchmark-headless-only)"},
      {bench, true, nullptr},
      {xk_pool, false, nullptr},
      {xk_pipeline, false, nullptr},
      {serial, false, nullptr},
      {LoopChoiceInputs{}, false, nullptr},
  };
  for (const Row& row : rows) {
    const char* got = mode_not_built(row.in, row.xk_selftest);
    EXPECT_STREQ(got, row.refused);
  }
}

TEST(LoopChoice, GateLine) {
  LoopChoiceInputs in;
  in.xk_enabled = true;
  in.use_stratum = true;
  in.dry_run = false;
  in.xk_pipeline_env = true;
  EXPECT_EQ(xk_pipeline_gate_line(in), "xk_pipeline_gate xk_on=1 use_stratum=1 dry_run=0 env=1");
  in = LoopChoiceInputs{};
  in.dry_run = true;
  EXPECT_EQ(xk_pipeline_gate_line(in), "xk_pipeline_gate xk_on=0 use_stratum=0 dry_run=1 env=0");
}

}  // namespace
}  // namespace korvane
