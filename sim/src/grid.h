#pragma once
// Runs every block of a validated launch, spread over a small pool of host
// threads (the launching thread takes part), in forward or reverse order.

#include <string>

#include "korvane_sim/kernel_launch.h"

namespace korvane::sim {

// Returns cudaSuccess or the first error a block ended with (and its message).
// After an error no further block starts.
cudaError_t run_grid(const KernelLaunch& launch, bool reverse, int host_threads, std::string& message);

}  // namespace korvane::sim
