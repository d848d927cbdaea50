#include "driver/modes_not_built.h"

#include "driver/loop_choice.h"
#include "driver/mining_session.h"
#include "driver/not_available.h"

namespace korvane {

void refuse_modes_not_built(const MiningSession& s) {
  const Config& c = s.config;
  if (c.dump_coords) throw_not_available("--dump-coords");
  if (c.debug_gemm_tile) throw_not_available("--debug-gemm-tile");
  if (c.debug_native_exact_rank_tile) throw_not_available("--debug-native-exact-rank-tile");
  if (c.debug_dump) throw_not_available("the jackpot debug-dump replay (--debug-dump)");
  // The replay runs before every proof, so only a run that builds proofs needs it.
  if (c.debug_transcript && !c.dry_run) {
    throw_not_available("the debug-transcript replay (HEADLESS_MINER_DEBUG_TRANSCRIPT)");
  }
  const MiningLoop loop = choose_mining_loop(loop_choice_inputs(s)).loop;
  // Of the benchmark only the xk self-test's use is built.
  if (loop == MiningLoop::HeadlessBenchmark && !c.xk_selftest) {
    throw_not_available("the headless benchmark (--benchmark-headless-only)");
  }
  if (loop != MiningLoop::Serial && loop != MiningLoop::HeadlessBenchmark) throw_not_available(mining_loop_name(loop));
}

}  // namespace korvane
