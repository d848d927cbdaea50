#include "driver/gpu_workspace.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "backends/backend_tables.h"
#include "backends/host_signal.h"
#include "proof/device_support.h"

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

// Every member these operations use, with its size (bytes, or entries for the
// job buffers) for the shape; snapshots exactly with with_snapshots.
TEST(GpuWorkspace, MembersAndSizes) {
  KORVANE_REQUIRE_DEVICE();
  const Config config = shape(40, 70, 100, 4);
  for (bool with_snapshots : {false, true}) {
    SCOPED_TRACE(with_snapshots);
    const GpuWorkspace ws(config, &ampere_sm8x_backend, with_snapshots);
    EXPECT_EQ(ws.a.size(), 4000u);
    EXPECT_EQ(ws.b.size(), 7000u);
    EXPECT_EQ(ws.layout_a.level_sizes, (std::vector<uint64_t>{4, 2, 1}));
    EXPECT_EQ(ws.layout_b.level_sizes, (std::vector<uint64_t>{7, 4, 2, 1}));
    EXPECT_EQ(ws.nodes_a.size(), 7u * 32);
    EXPECT_EQ(ws.nodes_b.size(), 14u * 32);
    EXPECT_EQ(ws.job_key.size(), 32u);
    EXPECT_EQ(ws.signal_sync.size(), kSignalSyncBytes);
    EXPECT_EQ(ws.signal_header.size(), kSignalHeaderBytes);
    for (const DeviceBuffer* member : {&ws.a, &ws.b, &ws.nodes_a, &ws.nodes_b, &ws.proof, &ws.chunk_jobs,
                                       &ws.node_jobs, &ws.job_key, &ws.signal_sync}) {
      EXPECT_NE(member->data(), nullptr);
    }
    EXPECT_NE(ws.signal_header.data(), nullptr);
    EXPECT_EQ(ws.a_snapshot.size(), with_snapshots ? 4000u : 0u);
    EXPECT_EQ(ws.b_snapshot.size(), with_snapshots ? 7000u : 0u);
    EXPECT_EQ(ws.job_key_snapshot.size(), with_snapshots ? 32u : 0u);
    EXPECT_EQ(ws.a_snapshot.data() != nullptr, with_snapshots);
    EXPECT_EQ(ws.job_key_snapshot.data() != nullptr, with_snapshots);

    // The proof sees the workspace's buffers and capacities.
    const GpuProofBuffers view = ws.proof_buffers();
    EXPECT_EQ(view.a_length, 4000u);
    EXPECT_EQ(view.b_length, 7000u);
    EXPECT_EQ(view.proof_capacity, ws.proof.size());
    EXPECT_EQ(view.chunk_job_capacity, ws.chunk_jobs.size());
    EXPECT_EQ(view.node_job_capacity, ws.node_jobs.size());
    EXPECT_EQ(static_cast<const void*>(view.b_nodes), ws.nodes_b.data());

    // The proof buffers hold a proof that opens every row of A and of B, the
    // most a search report of this shape can ask for.
    OpeningIndices all;
    for (uint64_t r = 0; r < 40; ++r) all.rows.push_back(r);
    for (uint64_t c = 0; c < 70; ++c) all.cols.push_back(c);
    const GpuProofTemplate proof = build_gpu_proof_template(all, {40, 70, 100, 4}, ws.layout_a, ws.layout_b);
    EXPECT_LE(proof.bytes.size(), view.proof_capacity);
    EXPECT_LE(proof.chunk_jobs.size(), view.chunk_job_capacity);
    EXPECT_LE(proof.node_jobs.size(), view.node_job_capacity);
  }
}

// A backend without a sync word gets none: the member keeps a null pointer.
TEST(GpuWorkspace, NoSyncWordWhenTheBackendNeedsNone) {
  KORVANE_REQUIRE_DEVICE();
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
