#pragma once

// The PlainProof byte format of one share: u64 LE m, n, k, rank, then the
// opening of A and the opening of B. All integers are u64 little-endian, with
// no header and no gaps. An opening is
//   chunk count C, C x (length 1024, 1024 data bytes), index list (C, indices),
//   leaf count, 32-byte root, sibling count S, S x 32-byte sibling,
//   row list (R, rows)
// which is 72 + 1040*C + 32*S + 8*R bytes.

#include <cstdint>
#include <span>
#include <vector>

#include "proof/hash32.h"
#include "proof/merkle_commit.h"
#include "proof/opening_indices.h"

namespace korvane {

// The job's shape as the proof carries it (A is m x k bytes, B is n x k).
struct ProofShape {
  uint64_t m = 0;
  uint64_t n = 0;
  uint64_t k = 0;
  uint64_t rank = 0;
};

void write_u64(std::vector<uint8_t>& bytes, uint64_t value);
// The count, then each value.
void write_u64_list(std::vector<uint8_t>& bytes, const std::vector<uint64_t>& values);

uint64_t matrix_opening_bytes(const MatrixOpening& opening);
void append_matrix_opening(std::vector<uint8_t>& bytes, const MatrixOpening& opening);

// Commits A with indices.rows and B with indices.cols (row length shape.k, both
// keyed with key) and encodes the proof. Throws std::runtime_error when a span
// does not hold its matrix of the shape, or a row is outside its matrix.
std::vector<uint8_t> encode_plain_proof(std::span<const uint8_t> a, std::span<const uint8_t> b,
                                        const OpeningIndices& indices, const Hash32& key, const ProofShape& shape);

}  // namespace korvane
