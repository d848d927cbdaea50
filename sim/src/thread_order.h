#pragma once
// The order in which a block runner sweeps its threads (korvane_sim/control.h,
// ThreadOrder).

#include <cstdint>
#include <vector>

#include "korvane_sim/control.h"

namespace korvane::sim {

// Fills `order` with the threads 0 .. threads - 1 of one block in the order
// one sweep resumes them. A shuffled order depends only on the seed, the
// block's linear index in the grid and the sweep's number in the block, so a
// launch replays it whatever host thread runs the block.
void arrange_threads(ThreadOrder kind, std::uint64_t seed, std::uint64_t block, std::uint64_t sweep,
                     unsigned threads, std::vector<unsigned>& order);

}  // namespace korvane::sim
