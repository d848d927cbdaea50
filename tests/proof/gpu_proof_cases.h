#pragma once

// Shapes and opened rows on which the GPU proof path must give the CPU
// encoder's bytes; shared by the host template test and the device tests.

#include <cstdint>
#include <string>
#include <vector>

#include "proof/gpu_proof_template.h"
#include "proof/merkle_tree.h"
#include "proof/opening_indices.h"
#include "proof/plain_proof.h"

namespace korvane::test {

struct GpuProofCase {
  std::string name;
  ProofShape shape;
  OpeningIndices indices;
};

// 1, 2, 3 and an odd number of leaves, k = 100 with rows spanning chunks,
// repeated and unordered rows, the default pool patterns at the default k, and
// partial last chunks (lengths that are not multiples of 1024) that are opened.
std::vector<GpuProofCase> gpu_proof_cases();

// A matrix of the given length with a non-repeating pattern (byte i is a
// function of i mod 251 and i / 1024), different per seed.
std::vector<uint8_t> case_matrix(uint64_t length, uint32_t seed);

// What fill_proof_kernel must make of a template, done on the host from the
// CPU trees: each chunk job copies its chunk (zeros past the matrix's end),
// each node job its node of the tree's layout-ordered node array.
std::vector<uint8_t> fill_template_on_host(const GpuProofTemplate& proof, const std::vector<uint8_t>& a,
                                           const std::vector<uint8_t>& b, const MerkleTree& tree_a,
                                           const MerkleTree& tree_b);

}  // namespace korvane::test
