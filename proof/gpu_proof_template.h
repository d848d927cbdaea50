#pragma once

// The host half of GPU proof assembly: the exact PlainProof bytes with zeros
// wherever chunk data, a root or a sibling belongs, plus one copy job per
// zeroed field. It is built from the opened rows and the two trees' shapes
// alone; fill_proof_kernel later copies the chunk bytes and node hashes into
// place on the device, where the matrices and their node arrays lie.

#include <cstdint>
#include <vector>

#include "proof/gpu_proof_jobs.h"
#include "proof/merkle_layout.h"
#include "proof/opening_indices.h"
#include "proof/plain_proof.h"

namespace korvane {

struct GpuProofTemplate {
  std::vector<uint8_t> bytes;                  // the PlainProof with every chunk, root and sibling zeroed
  std::vector<GpuProofChunkCopy> chunk_jobs;   // one per chunk-data field, in field order
  std::vector<GpuProofNodeCopy> node_jobs;     // one per root or sibling field, in field order
};

// m, n, k, rank, then the opening templates of A (indices.rows) and of B
// (indices.cols), both with row length shape.k.
GpuProofTemplate build_gpu_proof_template(const OpeningIndices& indices, const ProofShape& shape,
                                          const MerkleLayout& layout_a, const MerkleLayout& layout_b);

// One matrix opening with placeholders: the encoding of encode_plain_proof
// with the chunk data, root and siblings zero and a copy job for each. Throws
// std::runtime_error when k is 0 or a row reaches a chunk past the layout's
// leaves: its node jobs would read outside the device node array.
void append_opening_template(GpuProofTemplate& proof, uint32_t matrix, uint64_t k, const std::vector<uint64_t>& rows,
                             const MerkleLayout& layout);

}  // namespace korvane
