#pragma once

// The two offline proof tools on the CPU. Both write to standard output and
// return the process's exit code; failures are thrown for main to report.

#include <cstdint>
#include <span>
#include <string>

#include "proof/hash32.h"
#include "proof/opening_indices.h"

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

// What both proof benchmarks share: the opened rows (rows 0 and 32 of A, rows
// 0 .. 63 of B, the default pool pattern), the refusal of a shape without
// them (std::runtime_error naming the tool), and the printed proof hash
// (unkeyed BLAKE3, 32 bytes).
OpeningIndices proof_bench_indices();
void check_proof_bench_shape(const char* tool, uint64_t m, uint64_t n, uint64_t k);
Hash32 proof_hash(std::span<const uint8_t> bytes);

}  // namespace korvane
