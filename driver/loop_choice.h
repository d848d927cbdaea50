#pragma once

// Which one attempt loop a mining run takes. Chosen once per run, after the
// set-up; nothing switches loops during a run.

#include <string>

namespace korvane {

struct MiningSession;

enum class MiningLoop {
  HeadlessBenchmark,  // --benchmark-headless-only (and --xk-selftest)
  OfflinePipeline,    // offline dry run on a split backend
  PoolPipeline,       // double-buffered pool pipeline
  XkNative,           // xk native batch loop
  XkPipeline,         // xk search inside the double-buffered preparation
  Serial,             // the reference loop: one attempt at a time
};

struct LoopChoiceInputs {
  bool offline = false;          // dry run without any pool setting
  bool use_stratum = false;      // a pool host is set
  bool split_capable = false;    // backend has apply_sparse_noise and headless_mine_raw
  bool benchmark_headless_only = false;
  bool debug_dump = false;
  bool debug_transcript = false;
  bool profile = false;
  bool dry_run = false;
  bool xk_enabled = false;       // X: xk_enabled() on the run's device (SessionGpu::xk)
  bool xk_pipeline_env = false;  // E: TOVIN_XK_PIPELINE is set (any value)
};

struct LoopChoice {
  MiningLoop loop = MiningLoop::Serial;
  bool gate_reached = false;  // the xk gate was consulted: its DEBUG line is logged
};

// The inputs of a run after its set-up: its flags, its backend, the xk gate
// of its device and TOVIN_XK_PIPELINE.
LoopChoiceInputs loop_choice_inputs(const MiningSession& s);

// The predicate, in its fixed order: benchmark; offline pipeline; pool pipeline;
// then the xk gate (native loop, xk pipeline, else serial).
LoopChoice choose_mining_loop(const LoopChoiceInputs& in);

// "xk_pipeline_gate xk_on=X use_stratum=S dry_run=D env=E", each 0 or 1.
std::string xk_pipeline_gate_line(const LoopChoiceInputs& in);

const char* mining_loop_name(MiningLoop loop);

}  // namespace korvane
