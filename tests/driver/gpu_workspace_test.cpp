#include "driver/gpu_workspace.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "backends/backend_tables.h"
#include "backends/host_signal.h"
#include "driver/candidate_indices.h"
#include "proof/gpu_proof_template.h"
#include "proof/merkle_layout.h"
#include "support/device.h"

namespace korvane {
namespace {

Config shape(int32_t m, int32_t n, int32_t k, int32_t rank) {
  Config config;
  config.m = m;
  config.n = n;
  config.k = k;
  config.rank = rank;
  return config;
}

// What the proof path sees of a workspace: the operands of its shape, their
// proof trees laid out for them, room for the proof of a share of either
// candidate family (2 x 64 cells, 16 x 16 cells) of the shape; snapshots
// exactly with with_snapshots.
TEST(GpuWorkspace, HoldsTheOperandsTreesAndAShareProofOfItsShape) {
  if (!test::device_usable()) GTEST_SKIP() << "no CUDA device in this build";
  const Config config = shape(256, 128, 4096, 128);
  const uint64_t a_bytes = 256u * 4096, b_bytes = 128u * 4096;
  OpeningIndices default_share;
  default_share.rows = {224, 255};
  for (uint64_t c = 64; c < 128; ++c) default_share.cols.push_back(c);
  const OpeningIndices xk_share = xk_candidate_indices(240, 112);
  OpeningIndices every_row;  // beyond any share: the buffers are sized for every row a report can list
  for (uint64_t r = 0; r < 256; ++r) every_row.rows.push_back(r);
  for (uint64_t c = 0; c < 128; ++c) every_row.cols.push_back(c);
  for (bool with_snapshots : {false, true}) {
    SCOPED_TRACE(with_snapshots);
    const GpuWorkspace ws(config, &ampere_sm8x_backend, with_snapshots);
    const GpuProofBuffers view = ws.proof_buffers();
    EXPECT_EQ(view.a_length, a_bytes);
    EXPECT_EQ(view.b_length, b_bytes);
    EXPECT_EQ(ws.layout_a.level_sizes, MerkleLayout(a_bytes).level_sizes);
    EXPECT_EQ(ws.layout_b.level_sizes, MerkleLayout(b_bytes).level_sizes);
    EXPECT_GE(ws.nodes_a.size(), ws.layout_a.total_nodes * 32);
    EXPECT_GE(ws.nodes_b.size(), ws.layout_b.total_nodes * 32);
    for (const OpeningIndices& share : {default_share, xk_share, every_row}) {
      const GpuProofTemplate proof =
          build_gpu_proof_template(share, ProofShape{256, 128, 4096, 128}, ws.layout_a, ws.layout_b);
      EXPECT_LE(proof.bytes.size(), view.proof_capacity);
      EXPECT_LE(proof.chunk_jobs.size(), view.chunk_job_capacity);
      EXPECT_LE(proof.node_jobs.size(), view.node_job_capacity);
    }
    EXPECT_NE(view.a, nullptr);
    EXPECT_NE(view.b, nullptr);
    EXPECT_NE(view.a_nodes, nullptr);
    EXPECT_NE(view.b_nodes, nullptr);
    EXPECT_NE(view.proof, nullptr);
    EXPECT_NE(view.chunk_jobs, nullptr);
    EXPECT_NE(view.node_jobs, nullptr);
    EXPECT_NE(ws.job_key.data(), nullptr);
    EXPECT_EQ(ws.signal_sync.size(), kSignalSyncBytes);
    EXPECT_EQ(ws.signal_header.size(), kSignalHeaderBytes);
    EXPECT_NE(ws.signal_header.data(), nullptr);
    EXPECT_EQ(ws.a_snapshot.size(), with_snapshots ? a_bytes : 0u);
    EXPECT_EQ(ws.b_snapshot.size(), with_snapshots ? b_bytes : 0u);
    EXPECT_EQ(ws.a_snapshot.data() != nullptr, with_snapshots);
    EXPECT_EQ(ws.job_key_snapshot.data() != nullptr, with_snapshots);
  }
}

// A backend without a sync word gets none: the member keeps a null pointer.
TEST(GpuWorkspace, NoSyncWordWhenTheBackendNeedsNone) {
  if (!test::device_usable()) GTEST_SKIP() << "no CUDA device in this build";
  MiningBackend backend = ampere_sm8x_backend;
  backend.signal_sync_bytes = [] { return std::size_t{0}; };
  const GpuWorkspace ws(shape(2, 2, 1024, 32), &backend, false);
  EXPECT_EQ(ws.signal_sync.data(), nullptr);
  EXPECT_EQ(ws.signal_sync.size(), 0u);
}

// Where no device is usable the first allocation fails with the "cudaMalloc" label.
TEST(GpuWorkspace, FailedAllocationCarriesTheLabel) {
  if (test::device_usable()) GTEST_SKIP() << "a device is usable here";
  try {
    GpuWorkspace ws(shape(2, 2, 1024, 32), &ampere_sm8x_backend, false);
    ADD_FAILURE() << "built without a device";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("cudaMalloc: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace korvane
