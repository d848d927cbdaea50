#pragma once

#include "app/config.h"

namespace korvane {

// "--gpu-proof-bench": builds the test operands of the Config's shape, encodes
// their proof (rows 0 and 32 of A, rows 0 .. 63 of B, the benchmark key) on the
// CPU and assembles the same proof on the first device of Config::devices
// (device 0, appended, when the list is empty), and prints one line comparing
// the two. Returns 0 when the bytes match; otherwise throws
// "GPU proof bytes differ from CPU proof bytes".
int gpu_proof_bench(Config& config);

}  // namespace korvane
