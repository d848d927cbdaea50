#pragma once

// The two offline proof tools on the CPU. Both write to standard output and
// return the process's exit code; failures are thrown for main to report.

#include <cstdint>
#include <string>

namespace korvane {

// "--proof-self-test": the base64 PlainProof of the fixed 2 x 1024 operands
// (row 0 of A, row 1 of B) under the self-test key, one line. The shape on
// the command line is not used.
int run_proof_self_test();
std::string proof_self_test_text();

// "--proof-bench": builds the test operands of the shape, commits them,
// encodes the proof of rows 0 and 32 of A and rows 0 .. 63 of B under the
// benchmark key, and prints its size, hash, roots, build time and peak memory.
// Throws std::runtime_error for a shape without those rows.
int run_proof_bench(uint64_t m, uint64_t n, uint64_t k, uint32_t rank);

}  // namespace korvane
