#pragma once

// The most one PlainProof of a shape can take, from the proof's size formula
// (plain_proof.h): 32 bytes, then per opening 72 + 1040*C + 32*S + 8*R bytes
// for C chunks, S siblings and R rows. C and S are taken at their largest for
// R opened rows, so every proof of the shape fits buffers of these sizes.

#include <cstdint>

#include "proof/plain_proof.h"

namespace korvane {

struct ProofCapacity {
  uint64_t bytes = 0;       // the proof
  uint64_t chunk_jobs = 0;  // chunk-copy jobs: the chunks of both openings
  uint64_t node_jobs = 0;   // node-copy jobs: both roots and the siblings of both openings
};

// A matrix of `rows` rows of k bytes with at most `opened` of them opened:
// its opening's largest byte count, chunk count and sibling count.
struct OpeningCapacity {
  uint64_t bytes = 0;
  uint64_t chunks = 0;
  uint64_t siblings = 0;
};
OpeningCapacity max_opening_size(uint64_t rows, uint64_t k, uint64_t opened);

// A proof of the shape that opens at most rows_a rows of A and rows_b rows of B.
ProofCapacity max_proof_size(const ProofShape& shape, uint64_t rows_a, uint64_t rows_b);

}  // namespace korvane
