/*
 * Lays out the proof bytes on the host and puts zero placeholders where chunk data and node hashes
 * belong. For each placeholder it records a copy job holding that field's byte offset.
 * build_gpu_proof_template writes the shape, then A's opening, then B's opening. Each opening
 * writes its chunk count, one length plus placeholder per chunk, the chunk list, the leaf count,
 * the root placeholder, the sibling count with its placeholders, and finally the row list.
 */
#include "proof/gpu_proof_template.h"

#include <stdexcept>
#include <string>

#include "proof/merkle_commit.h"
#include "proof/merkle_tree.h"

namespace korvane {
namespace {

constexpr uint64_t kNodeBytes = 32;

// Notes the current end of the proof as a field's offset and zero-fills the field.
uint64_t append_placeholder(std::vector<uint8_t>& bytes, uint64_t length) {
  // The offset is the size before growing, so it points at the field's first zero byte. For
  // example, a 40-byte proof given a 1024-byte chunk field records offset 40, and the next field
  // starts at 1064.
  const uint64_t offset = bytes.size();
  bytes.resize(bytes.size() + length, 0);
  return offset;
}

void check_chunks_in_tree(uint32_t matrix, const std::vector<uint64_t>& chunks, uint64_t leaf_count) {
  // Only the last chunk is compared against the leaf count; an empty chunk list passes.
  if (chunks.empty() || chunks.back() < leaf_count) return;
  throw std::runtime_error(std::string("GPU proof template: an opened row of ") + (matrix == kGpuProofMatrixA ? "A" : "B") +
                           " reaches chunk " + std::to_string(chunks.back()) + " of a tree with " +
                           std::to_string(leaf_count) + " leaves");
}

}  // namespace

void append_opening_template(GpuProofTemplate& proof, uint32_t matrix, uint64_t k, const std::vector<uint64_t>& rows,
                             const MerkleLayout& layout) {
  // A k of 0 is refused before row_chunk_set uses it as a row length.
  if (k == 0) throw std::runtime_error("GPU proof template: row length k must be positive");
  const std::vector<uint64_t> chunks = row_chunk_set(rows, k);
  const uint64_t leaf_count = layout.level_sizes.front();
  check_chunks_in_tree(matrix, chunks, leaf_count);
  std::vector<uint8_t>& bytes = proof.bytes;

  write_u64(bytes, chunks.size());
  for (uint64_t chunk : chunks) {
    write_u64(bytes, kMerkleChunkBytes);
    // Each chunk field is a length prefix of kMerkleChunkBytes followed by that many zeros, and
    // the job's reserved word is 0.
    proof.chunk_jobs.push_back({matrix, 0, chunk, append_placeholder(bytes, kMerkleChunkBytes)});
  }
  write_u64_list(bytes, chunks);
  write_u64(bytes, leaf_count);

  const uint32_t top_level = static_cast<uint32_t>(layout.level_sizes.size() - 1);
  // The root is the single node of the last level, so its job carries the top level number and the
  // last level's offset.
  proof.node_jobs.push_back({matrix, top_level, layout.level_offsets.back(), append_placeholder(bytes, kNodeBytes)});

  const std::vector<MerkleNodeRef> siblings = merkle_sibling_walk(chunks, leaf_count);
  write_u64(bytes, siblings.size());
  for (const MerkleNodeRef& sibling : siblings) {
    // A sibling is named by level and number within that level; adding the level offset turns it
    // into an entry of the flat node array, so level offset 8 with index 3 gives entry 11.
    const uint64_t node_index = layout.level_offsets[sibling.level] + sibling.index;
    proof.node_jobs.push_back({matrix, 0, node_index, append_placeholder(bytes, kNodeBytes)});
  }
  write_u64_list(bytes, rows);
}

GpuProofTemplate build_gpu_proof_template(const OpeningIndices& indices, const ProofShape& shape,
                                          const MerkleLayout& layout_a, const MerkleLayout& layout_b) {
  GpuProofTemplate proof;
  write_u64(proof.bytes, shape.m);
  write_u64(proof.bytes, shape.n);
  write_u64(proof.bytes, shape.k);
  write_u64(proof.bytes, shape.rank);
  // A's opening is appended before B's, so both job lists hold A's jobs first, in field order.
  append_opening_template(proof, kGpuProofMatrixA, shape.k, indices.rows, layout_a);
  append_opening_template(proof, kGpuProofMatrixB, shape.k, indices.cols, layout_b);
  return proof;
}

}  // namespace korvane
