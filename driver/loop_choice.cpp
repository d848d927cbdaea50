#include "driver/loop_choice.h"

#include "app/environment.h"
#include "driver/mining_session.h"

namespace korvane {

LoopChoiceInputs loop_choice_inputs(const MiningSession& s) {
  LoopChoiceInputs in;
  in.offline = s.link.offline;
  in.use_stratum = s.link.use_stratum;
  in.split_capable = s.gpu.split_capable;
  in.benchmark_headless_only = s.config.benchmark_headless_only;
  in.debug_dump = s.config.debug_dump;
  in.debug_transcript = s.config.debug_transcript;
  in.profile = s.config.profile;
  in.dry_run = s.config.dry_run;
  in.xk_enabled = s.gpu.xk;
  in.xk_pipeline_env = env_present("TOVIN_XK_PIPELINE");
  return in;
}

LoopChoice choose_mining_loop(const LoopChoiceInputs& in) {
  if (in.benchmark_headless_only) return {MiningLoop::HeadlessBenchmark, false};
  if (in.offline) {
    if (in.split_capable && !in.debug_dump) return {MiningLoop::OfflinePipeline, false};
  } else if (in.use_stratum && in.split_capable && !in.debug_dump && !in.debug_transcript && !in.profile &&
             !in.xk_enabled) {
    return {MiningLoop::PoolPipeline, false};
  }
  const bool pool_mining = in.xk_enabled && in.use_stratum && !in.dry_run;
  if (pool_mining && !in.xk_pipeline_env) return {MiningLoop::XkNative, true};
  if (pool_mining && in.xk_pipeline_env) return {MiningLoop::XkPipeline, true};
  return {MiningLoop::Serial, true};
}

std::string xk_pipeline_gate_line(const LoopChoiceInputs& in) {
  auto bit = [](bool v) { return v ? "1" : "0"; };
  return std::string("xk_pipeline_gate xk_on=") + bit(in.xk_enabled) + " use_stratum=" + bit(in.use_stratum) +
         " dry_run=" + bit(in.dry_run) + " env=" + bit(in.xk_pipeline_env);
}

const char* mining_loop_name(MiningLoop loop) {
  switch (loop) {
    case MiningLoop::HeadlessBenchmark: return "the headless benchmark (--benchmark-headless-only)";
    case MiningLoop::OfflinePipeline: return "the offline pipeline";
    case MiningLoop::PoolPipeline: return "the double-buffered pool pipeline";
    case MiningLoop::XkNative: return "the xk native loop";
    case MiningLoop::XkPipeline: return "the xk pipeline loop";
    case MiningLoop::Serial: return "the serial loop";
  }
  return "the serial loop";
}

}  // namespace korvane
