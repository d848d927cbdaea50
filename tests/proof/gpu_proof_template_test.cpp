#include "proof/gpu_proof_template.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "gpu_proof_cases.h"
#include "proof/merkle_layout.h"
#include "proof/plain_proof.h"
#include "test_bytes.h"

namespace korvane {
namespace {

struct Built {
  std::vector<uint8_t> a;
  std::vector<uint8_t> b;
  GpuProofTemplate proof;
  std::vector<uint8_t> cpu;
};

Built build_case(const test::GpuProofCase& c, const Hash32& key) {
  Built built;
  built.a = test::case_matrix(c.shape.m * c.shape.k, 3);
  built.b = test::case_matrix(c.shape.n * c.shape.k, 7);
  built.proof = build_gpu_proof_template(c.indices, c.shape, MerkleLayout(built.a.size()), MerkleLayout(built.b.size()));
  built.cpu = encode_plain_proof(built.a, built.b, c.indices, key, c.shape);
  return built;
}

// Filling the template from the CPU trees gives the CPU encoder's bytes, and
// the template is those bytes with exactly the job fields zeroed: nothing but
// chunk data, roots and siblings is left to the device.
TEST(GpuProofTemplate, FilledFromCpuTreesEqualsCpuEncoder) {
  const Hash32 key = test::counting_key(0x51);
  for (const test::GpuProofCase& c : test::gpu_proof_cases()) {
    SCOPED_TRACE(c.name);
    const Built built = build_case(c, key);
    const MerkleTree tree_a = build_merkle_tree(built.a, key);
    const MerkleTree tree_b = build_merkle_tree(built.b, key);
    EXPECT_EQ(test::fill_template_on_host(built.proof, built.a, built.b, tree_a, tree_b), built.cpu);

    std::vector<uint8_t> zeroed = built.cpu;
    ASSERT_EQ(zeroed.size(), built.proof.bytes.size());
    uint64_t last_offset = 0;
    for (const GpuProofChunkCopy& job : built.proof.chunk_jobs) {
      EXPECT_EQ(job.reserved, 0u);
      EXPECT_GE(job.out_offset, last_offset);
      last_offset = job.out_offset;
      std::fill_n(zeroed.begin() + job.out_offset, 1024, 0);
    }
    last_offset = 0;
    for (const GpuProofNodeCopy& job : built.proof.node_jobs) {
      EXPECT_GE(job.out_offset, last_offset);
      last_offset = job.out_offset;
      std::fill_n(zeroed.begin() + job.out_offset, 32, 0);
    }
    EXPECT_EQ(built.proof.bytes, zeroed);
  }
}

// Per matrix: one root job (level = level count - 1, the root's node index),
// then one level-0 job per sibling; a one-leaf matrix's root is node 0.
TEST(GpuProofTemplate, RootAndSiblingJobs) {
  const Hash32 key = test::counting_key(0x51);
  for (const test::GpuProofCase& c : test::gpu_proof_cases()) {
    SCOPED_TRACE(c.name);
    const Built built = build_case(c, key);
    const MerkleLayout layouts[2] = {MerkleLayout(built.a.size()), MerkleLayout(built.b.size())};
    const MatrixOpening openings[2] = {merkle_commit(built.a, c.shape.k, c.indices.rows, key),
                                       merkle_commit(built.b, c.shape.k, c.indices.cols, key)};
    size_t next = 0;
    for (uint32_t matrix = 0; matrix < 2; ++matrix) {
      const MerkleLayout& layout = layouts[matrix];
      ASSERT_LT(next, built.proof.node_jobs.size());
      const GpuProofNodeCopy root = built.proof.node_jobs[next++];
      EXPECT_EQ(root.matrix, matrix);
      EXPECT_EQ(root.level, layout.level_sizes.size() - 1);
      EXPECT_EQ(root.node_index, layout.total_nodes - 1);
      if (layout.level_sizes.size() == 1) {
        EXPECT_EQ(root.level, 0u);
        EXPECT_EQ(root.node_index, 0u);
      }
      for (size_t s = 0; s < openings[matrix].siblings.size(); ++s) {
        ASSERT_LT(next, built.proof.node_jobs.size());
        const GpuProofNodeCopy sibling = built.proof.node_jobs[next++];
        EXPECT_EQ(sibling.matrix, matrix);
        EXPECT_EQ(sibling.level, 0u);
      }
    }
    EXPECT_EQ(next, built.proof.node_jobs.size());
    EXPECT_EQ(built.proof.chunk_jobs.size(), openings[0].chunks.size() + openings[1].chunks.size());
  }
}

// A row whose chunks lie past the tree would send node jobs outside the
// device node array: refused, as is a row length of 0.
TEST(GpuProofTemplate, RefusesRowsOutsideTheTree) {
  const MerkleLayout layout(3 * 1024);
  GpuProofTemplate proof;
  EXPECT_NO_THROW(append_opening_template(proof, kGpuProofMatrixA, 1024, {2}, layout));
  try {
    append_opening_template(proof, kGpuProofMatrixB, 1024, {0, 3}, layout);
    ADD_FAILURE() << "row 3 of a 3-leaf tree was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "GPU proof template: an opened row of B reaches chunk 3 of a tree with 3 leaves");
  }
  EXPECT_THROW(append_opening_template(proof, kGpuProofMatrixA, 0, {0}, layout), std::runtime_error);
}

}  // namespace
}  // namespace korvane
