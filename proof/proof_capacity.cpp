#include "proof/proof_capacity.h"

#include <algorithm>
#include <numeric>

#include "proof/merkle_tree.h"

namespace korvane {
namespace {

constexpr uint64_t kShapeBytes = 32;        // m, n, k, rank
constexpr uint64_t kOpeningFixedBytes = 72;  // the counts, leaf count and root of one opening
constexpr uint64_t kChunkEntryBytes = 8 + kMerkleChunkBytes + 8;  // length, data, index
constexpr uint64_t kSiblingBytes = 32;
constexpr uint64_t kRowBytes = 8;

// Row r starts at byte r*k, so its offset within a chunk is a multiple of
// gcd(k, 1024), at most 1024 - gcd; from there k bytes reach this many chunks.
uint64_t max_chunks_per_row(uint64_t k) {
  const uint64_t g = std::gcd(k, kMerkleChunkBytes);
  return (kMerkleChunkBytes - g + k - 1) / kMerkleChunkBytes + 1;
}

}  // namespace

OpeningCapacity max_opening_size(uint64_t rows, uint64_t k, uint64_t opened) {
  OpeningCapacity out;
  opened = std::min(opened, rows);
  if (k == 0 || opened == 0) {
    out.bytes = kOpeningFixedBytes;
    return out;
  }
  const uint64_t leaves = std::max<uint64_t>(1, (rows * k + kMerkleChunkBytes - 1) / kMerkleChunkBytes);
  out.chunks = std::min(leaves, opened * max_chunks_per_row(k));
  // Each sibling pairs with an opened node of its level, and pairs are
  // disjoint: a level of `size` nodes gives at most min(C, size / 2).
  for (uint64_t size = leaves; size >= 2; size = (size + 1) / 2) {
    out.siblings += std::min(out.chunks, size / 2);
  }
  out.bytes = kOpeningFixedBytes + kChunkEntryBytes * out.chunks + kSiblingBytes * out.siblings + kRowBytes * opened;
  return out;
}

ProofCapacity max_proof_size(const ProofShape& shape, uint64_t rows_a, uint64_t rows_b) {
  const OpeningCapacity a = max_opening_size(shape.m, shape.k, rows_a);
  const OpeningCapacity b = max_opening_size(shape.n, shape.k, rows_b);
  ProofCapacity out;
  out.bytes = kShapeBytes + a.bytes + b.bytes;
  out.chunk_jobs = a.chunks + b.chunks;
  out.node_jobs = 2 + a.siblings + b.siblings;
  return out;
}

}  // namespace korvane
