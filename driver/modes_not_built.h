#pragma once

// The modes of a mining run this build does not hold yet. They are refused at
// set-up, before the run connects to a pool or allocates device memory, so a
// run never mines (and finds shares) only to stop at the first one. Each mode
// has one line in refuse_modes_not_built; it goes when the mode is built.

namespace korvane {

struct MiningSession;

// Throws "<mode> is not available in this build yet" for the first mode the
// run would need that is not built: a one-shot debug mode, the jackpot
// debug-dump replay, the debug-transcript replay of a run that builds proofs,
// the headless benchmark's timed loop, or an attempt loop other than the
// serial loop and the benchmark.
void refuse_modes_not_built(const MiningSession& s);

}  // namespace korvane
