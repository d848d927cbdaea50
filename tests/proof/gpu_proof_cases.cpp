#include "gpu_proof_cases.h"

#include <cstring>

namespace korvane::test {
namespace {

OpeningIndices opened(std::vector<uint64_t> rows, std::vector<uint64_t> cols) {
  OpeningIndices indices;
  indices.rows = std::move(rows);
  indices.cols = std::move(cols);
  return indices;
}

std::vector<uint64_t> range(uint64_t count) {
  std::vector<uint64_t> values(count);
  for (uint64_t i = 0; i < count; ++i) values[i] = i;
  return values;
}

}  // namespace

std::vector<GpuProofCase> gpu_proof_cases() {
  return {
      // 200 and 300 bytes: one partial leaf each, the leaf is the root.
      {"one_leaf", {2, 3, 100, 4}, opened({1}, {2})},
      {"two_leaves", {2, 2, 1024, 32}, opened({0}, {1})},
      {"three_leaves", {3, 3, 1024, 32}, opened({2}, {0})},
      {"seven_and_five_leaves", {7, 5, 1024, 32}, opened({6, 3}, {4, 0})},
      // A: 5000 bytes, B: 4100 bytes (its last chunk holds 4 bytes). Row 10 is
      // bytes 1000..1099 (chunks 0 and 1); B's row 40 spans chunks 3 and 4.
      {"k100_rows_span_chunks", {50, 41, 100, 5}, opened({10, 20, 49}, {40, 10})},
      {"repeated_rows", {16, 16, 512, 8}, opened({3, 3, 1}, {5, 4, 5, 5})},
      // The pool's default patterns (rows r and r + 32, 64 columns) at k = 4096.
      {"default_patterns_k4096", {64, 96, 4096, 128}, opened({0, 32}, range(64))},
      // 2100 and 3500 bytes: the opened last chunks hold 52 and 428 bytes.
      {"partial_last_chunk", {3, 5, 700, 7}, opened({2, 0}, {4})},
  };
}

std::vector<uint8_t> case_matrix(uint64_t length, uint32_t seed) {
  std::vector<uint8_t> bytes(length);
  for (uint64_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>((i % 251) * seed + (i >> 10) + seed);
  return bytes;
}

std::vector<uint8_t> fill_template_on_host(const GpuProofTemplate& proof, const std::vector<uint8_t>& a,
                                           const std::vector<uint8_t>& b, const MerkleTree& tree_a,
                                           const MerkleTree& tree_b) {
  std::vector<uint8_t> bytes = proof.bytes;
  for (const GpuProofChunkCopy& job : proof.chunk_jobs) {
    const std::vector<uint8_t>& matrix = job.matrix == kGpuProofMatrixA ? a : b;
    for (uint64_t i = 0; i < kMerkleChunkBytes; ++i) {
      const uint64_t at = job.chunk_index * kMerkleChunkBytes + i;
      bytes.at(job.out_offset + i) = at < matrix.size() ? matrix[at] : 0;
    }
  }
  for (const GpuProofNodeCopy& job : proof.node_jobs) {
    const MerkleTree& tree = job.matrix == kGpuProofMatrixA ? tree_a : tree_b;
    const Hash32& node = tree.nodes.at(job.node_index);
    (void)bytes.at(job.out_offset + node.size() - 1);  // the whole field lies inside the proof
    std::memcpy(&bytes[job.out_offset], node.data(), node.size());
  }
  return bytes;
}

}  // namespace korvane::test
