#pragma once

// The modes of a mining run this build does not hold yet. They are refused at
// set-up, before the run connects to a pool or allocates device memory, so a
// run never mines (and finds shares) only to stop at the first one. Each mode
// has one line in mode_not_built; it goes when the mode is built.

#include "driver/loop_choice.h"

namespace korvane {

struct MiningSession;

// The mode a run of these inputs would need that is not built ("the offline
// pipeline", ...), or null: the headless benchmark's timed loop (only the xk
// self-test's use of the benchmark is built), the offline pipeline and the
// double-buffered pool pipeline.
const char* mode_not_built(const LoopChoiceInputs& in, bool xk_selftest);

// Throws "<mode> is not available in this build yet" for the run's mode_not_built.
void refuse_modes_not_built(const MiningSession& s);

}  // namespace korvane
