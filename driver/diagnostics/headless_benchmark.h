#pragma once

// --benchmark-headless-only: one set of noised operands prepared once, then the
// search kernel alone timed on them against a zero target (or, with
// --xk-selftest, the xk self-test on them). No proofs, no pool.

#include <cstdint>

namespace korvane {

struct MiningSession;

// Searches a benchmark runs when Config::max_attempts is 0 or less.
inline constexpr int64_t kDefaultBenchmarkLaunches = 300;

// Enqueues the benchmark's whole preparation on the run's mining and aux
// streams: A and B filled from Config::matrix_seed and + 1, their roots, the
// commitment, the noise factors, and both operands' sparse noise into the
// noised buffers. Labels "benchmark ...".
void prepare_benchmark_operands(MiningSession& s);

// The loop of a --benchmark-headless-only run on the run's offline workspace:
// key and (zero) target uploaded, the preparation timed ("headless_only_prepared"),
// then N searches each synchronised ("headless_only_status" every
// Config::status_interval searches, "headless_only_final"), component
// "benchmark". With --xk-selftest the xk self-test replaces the searches.
// Returns the run's result.
int32_t run_headless_benchmark(MiningSession& s);

}  // namespace korvane
