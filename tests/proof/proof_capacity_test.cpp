// The largest proof of a shape against the templates of real row sets: never
// smaller, exact where the bound is reached, and large enough for the pool's
// k of 16384 and 32768 with the default kernel family.
#include "proof/proof_capacity.h"

#include <gtest/gtest.h>

#include <vector>

#include "proof/gpu_proof_template.h"
#include "proof/merkle_layout.h"

namespace korvane {
namespace {

std::vector<uint64_t> spread(uint64_t count, uint64_t first, uint64_t stride) {
  std::vector<uint64_t> rows;
  for (uint64_t i = 0; i < count; ++i) rows.push_back(first + i * stride);
  return rows;
}

GpuProofTemplate proof_of(const ProofShape& shape, const OpeningIndices& indices) {
  return build_gpu_proof_template(indices, shape, MerkleLayout(shape.m * shape.k), MerkleLayout(shape.n * shape.k));
}

TEST(ProofCapacity, NeverBelowARealProof) {
  struct Case {
    ProofShape shape;
    std::vector<uint64_t> rows, cols;
  };
  const Case cases[] = {
      // The default family: rows r and r + 32, 64 consecutive rows of B.
      {{128, 128, 1024, 128}, {5, 37}, spread(64, 64, 1)},
      {{128, 128, 16384, 128}, {0, 32}, spread(64, 0, 1)},
      {{256, 512, 32768, 128}, {95, 127}, spread(64, 192, 1)},
      // Rows that straddle chunk boundaries (k not a multiple of 1024).
      {{300, 200, 100, 4}, spread(20, 3, 13), spread(30, 1, 6)},
      {{64, 96, 1000, 8}, spread(64, 0, 1), spread(96, 0, 1)},
      {{1000, 1000, 3000, 8}, spread(256, 1, 3), spread(256, 7, 3)},
      // Chunks far apart: a sibling on every level.
      {{4096, 4096, 1024, 128}, spread(16, 0, 256), spread(256, 5, 16)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.shape.m << "x" << c.shape.n << " k=" << c.shape.k);
    OpeningIndices indices;
    indices.rows = c.rows;
    indices.cols = c.cols;
    const GpuProofTemplate proof = proof_of(c.shape, indices);
    const ProofCapacity cap = max_proof_size(c.shape, c.rows.size(), c.cols.size());
    EXPECT_LE(proof.bytes.size(), cap.bytes);
    EXPECT_LE(proof.chunk_jobs.size(), cap.chunk_jobs);
    EXPECT_LE(proof.node_jobs.size(), cap.node_jobs);
  }
}

// One row of a whole chunk in a tree of 2^10 leaves: one chunk and one sibling
// per level below the root, which is exactly the bound.
TEST(ProofCapacity, ExactForOneChunkPerOpening) {
  const ProofShape shape{1024, 1024, 1024, 128};
  OpeningIndices indices;
  indices.rows = {0};
  indices.cols = {777};
  const GpuProofTemplate proof = proof_of(shape, indices);
  const ProofCapacity cap = max_proof_size(shape, 1, 1);
  EXPECT_EQ(proof.bytes.size(), cap.bytes);
  EXPECT_EQ(cap.bytes, 32u + 2 * (72 + 1040 + 32 * 10 + 8));
  EXPECT_EQ(cap.chunk_jobs, 2u);
  EXPECT_EQ(cap.node_jobs, 2u + 2 * 10);
  EXPECT_EQ(proof.node_jobs.size(), cap.node_jobs);
}

TEST(ProofCapacity, DefaultFamilyAtLargeK) {
  // 64 rows of B, 16 (32) chunks each: more than a fixed 1 MiB buffer or 1024
  // chunk jobs would hold.
  const ProofCapacity k16 = max_proof_size({131072, 131072, 16384, 128}, 2, 64);
  EXPECT_EQ(k16.chunk_jobs, 2u * 16 + 64 * 16);
  EXPECT_GT(k16.bytes, 1048576u);
  const ProofCapacity k32 = max_proof_size({131072, 131072, 32768, 128}, 2, 64);
  EXPECT_EQ(k32.chunk_jobs, 2u * 32 + 64 * 32);
  // Opened rows beyond the matrix's rows count once each.
  EXPECT_EQ(max_proof_size({4, 4, 1024, 128}, 256, 256).chunk_jobs, 8u);
}

}  // namespace
}  // namespace korvane
