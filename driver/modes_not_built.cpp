#include "driver/modes_not_built.h"

#include "driver/loop_choice.h"
#include "driver/mining_session.h"
#include "driver/not_available.h"

namespace korvane {

const char* mode_not_built(const LoopChoiceInputs& in, bool xk_selftest) {
  const MiningLoop loop = choose_mining_loop(in).loop;
  // Of the benchmark only the xk self-test's use is built.
  if (loop == MiningLoop::HeadlessBenchmark) return xk_selftest ? nullptr : "the headless benchmark (--benchmark-headless-only)";
  if (loop == MiningLoop::OfflinePipeline || loop == MiningLoop::PoolPipeline) return mining_loop_name(loop);
  return nullptr;
}

void refuse_modes_not_built(const MiningSession& s) {
  if (const char* mode = mode_not_built(loop_choice_inputs(s), s.config.xk_selftest)) throw_not_available(mode);
}

}  // namespace korvane
