#include "proof/plain_proof.h"

#include <stdexcept>
#include <string>

namespace korvane {
namespace {

void check_span(const char* name, std::span<const uint8_t> matrix, uint64_t rows, uint64_t k) {
  if (matrix.size() != rows * k) {
    throw std::runtime_error(std::string("encode_plain_proof: ") + name + " holds " + std::to_string(matrix.size()) +
                             " bytes, the shape needs " + std::to_string(rows) + "x" + std::to_string(k) + " = " +
                             std::to_string(rows * k));
  }
}

}  // namespace

void write_u64(std::vector<uint8_t>& bytes, uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void write_u64_list(std::vector<uint8_t>& bytes, const std::vector<uint64_t>& values) {
  write_u64(bytes, values.size());
  for (uint64_t value : values) write_u64(bytes, value);
}

uint64_t matrix_opening_bytes(const MatrixOpening& opening) {
  return 72 + 1040 * opening.chunks.size() + 32 * opening.siblings.size() + 8 * opening.rows.size();
}

void append_matrix_opening(std::vector<uint8_t>& bytes, const MatrixOpening& opening) {
  bytes.reserve(bytes.size() + matrix_opening_bytes(opening));
  write_u64(bytes, opening.chunks.size());
  for (const MerkleChunk& chunk : opening.chunks) {
    write_u64(bytes, chunk.size());
    bytes.insert(bytes.end(), chunk.begin(), chunk.end());
  }
  write_u64_list(bytes, opening.chunk_indices);
  write_u64(bytes, opening.leaf_count);
  bytes.insert(bytes.end(), opening.root.begin(), opening.root.end());
  write_u64(bytes, opening.siblings.size());
  for (const Hash32& sibling : opening.siblings) bytes.insert(bytes.end(), sibling.begin(), sibling.end());
  write_u64_list(bytes, opening.rows);
}

std::vector<uint8_t> encode_plain_proof(std::span<const uint8_t> a, std::span<const uint8_t> b,
                                        const OpeningIndices& indices, const Hash32& key, const ProofShape& shape) {
  check_span("A", a, shape.m, shape.k);
  check_span("B", b, shape.n, shape.k);
  const MatrixOpening opening_a = merkle_commit(a, shape.k, indices.rows, key);
  const MatrixOpening opening_b = merkle_commit(b, shape.k, indices.cols, key);
  std::vector<uint8_t> bytes;
  bytes.reserve(32 + matrix_opening_bytes(opening_a) + matrix_opening_bytes(opening_b));
  write_u64(bytes, shape.m);
  write_u64(bytes, shape.n);
  write_u64(bytes, shape.k);
  write_u64(bytes, shape.rank);
  append_matrix_opening(bytes, opening_a);
  append_matrix_opening(bytes, opening_b);
  return bytes;
}

}  // namespace korvane
