#pragma once

// The pool challenge solver of one device's run.

#include "pool/stratum_options.h"

#include <cstdint>

namespace korvane {

// Solves a challenge on `device`, whichever thread reads it (the mining
// thread, a submit thread, a reconnect made there): the device is made current
// on the calling thread first, so a thread that serves the run never starts
// work on a GPU the run was not given. The search ends early when a stop is
// requested. Throws "challenge cudaSetDevice: <CUDA error string>" when the
// device cannot be selected, else what solve_blake3_challenge throws.
decltype(StratumHooks::solve_challenge) run_challenge_solver(int32_t device);

}  // namespace korvane
