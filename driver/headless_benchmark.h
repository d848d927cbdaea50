#pragma once

// --benchmark-headless-only: one set of noised operands prepared once, then
// (with --xk-selftest) the xk self-test on them.

#include <cstdint>

namespace korvane {

struct MiningSession;

// Enqueues the benchmark's whole preparation on the run's mining and aux
// streams: A and B filled from Config::matrix_seed and + 1, their roots, the
// commitment, the noise factors, and both operands' sparse noise into the
// noised buffers. Labels "benchmark ...".
void prepare_benchmark_operands(MiningSession& s);

// The loop of a --benchmark-headless-only run on the run's offline workspace:
// key and (zero) target uploaded, the preparation timed, then the xk
// self-test with --xk-selftest. Returns the run's result.
int32_t run_headless_benchmark(MiningSession& s);

}  // namespace korvane
