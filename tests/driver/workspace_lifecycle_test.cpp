// The workspace of a mining run on the CPU device: every member of a shape, the
// subroot scratch sized by the hash threads, and a failed rebuild keeping the
// previous workspace (the per-allocation faults are gpu_workspace_faults_test's).

#include "app/log.h"
#include "backends/backend_tables.h"
#include "driver/mining_session.h"
#include "driver/run_miner.h"
#include "driver/workspace_plan.h"
#include "driver/workspace_preparation.h"

#include <gtest/gtest.h>
#include <korvane_sim/control.h>

#include <stdexcept>
#include <string>

namespace korvane {
namespace {

Config shape(int32_t m, int32_t n, int32_t k, int32_t rank) {
  Config c;
  c.m = m;
  c.n = n;
  c.k = k;
  c.rank = rank;
  c.dry_run = true;
  return c;
}

size_t free_device_bytes() {
  size_t free_bytes = 0;
  size_t total = 0;
  EXPECT_EQ(cudaMemGetInfo(&free_bytes, &total), cudaSuccess);
  return free_bytes;
}

TEST(WorkspaceLifecycle, MiningMembers) {
  sim::ScopedState state;
  sim::use_environment_devices();
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  // 300 x 1024 bytes = 300 chunks: 2 groups of 256, 3 of 128.
  const Config c = shape(300, 200, 1024, 128);
  for (const uint32_t threads : {256u, 128u, 512u}) {
    SCOPED_TRACE(threads);
    const GpuWorkspace ws(c, &cmp170hx_scalar_int_backend, false, threads);
    EXPECT_EQ(ws.a_left.size(), 128u * 300);
    EXPECT_EQ(ws.b_left.size(), 128u * 200);
    EXPECT_EQ(ws.a_right.size(), 128u * 1024);
    EXPECT_EQ(ws.b_right.size(), 1024u * 128);
    EXPECT_EQ(ws.a_noised.size(), 300u * 1024);
    EXPECT_EQ(ws.b_noised.size(), 200u * 1024);
    for (const DeviceBuffer* index : {&ws.a_sparse_index0, &ws.a_sparse_index1, &ws.b_sparse_index0,
                                      &ws.b_sparse_index1}) {
      EXPECT_EQ(index->size(), 1024u);  // entries
    }
    for (const DeviceBuffer* b32 : {&ws.job_key, &ws.root_a, &ws.root_b, &ws.a_noise_seed, &ws.b_noise_seed,
                                    &ws.group0_root, &ws.full_root_a}) {
      EXPECT_EQ(b32->size(), 32u);
    }
    EXPECT_EQ(ws.group0_scratch.size(), 64u);
    // The hash writes ceil(leaves / T) subroots; the stored subroots use groups of 256.
    const uint64_t used = hash_group_count(300u * 1024, threads);
    EXPECT_EQ(ws.subroots_a.size(), std::max<uint64_t>(used, 2) * 32);
    EXPECT_EQ(ws.subroots_b.size(), ws.subroots_a.size());
    EXPECT_EQ(ws.stored_subroots_a.size(), 2u * 32);
    EXPECT_EQ(ws.target.size(), 8u);
    EXPECT_EQ(ws.scratch.size(), 1u);
    EXPECT_FALSE(ws.stored_valid);
    EXPECT_EQ(ws.signal_header.size(), 1280u);
    EXPECT_EQ(ws.a_snapshot.data(), nullptr);
  }
}

TEST(WorkspaceLifecycle, FailedRebuildKeepsThePreviousWorkspace) {
  sim::ScopedState state;
  sim::use_environment_devices();
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  MiningSession s;
  s.config = shape(256, 128, 1024, 128);
  s.gpu.backend = &cmp170hx_scalar_int_backend;
  prepare_workspace(s, s.config, "startup");
  const GpuWorkspace* first = s.buffers.workspace.get();
  ASSERT_NE(first, nullptr);
  const size_t with_first = free_device_bytes();

  sim::fail_nth_allocation(5);
  EXPECT_THROW(prepare_workspace(s, shape(512, 128, 1024, 128), "pool_profile_change"), std::runtime_error);
  sim::clear_faults();
  EXPECT_EQ(s.buffers.workspace.get(), first);
  EXPECT_EQ(free_device_bytes(), with_first);

  EXPECT_THROW(prepare_workspace(s, shape(512, 128, 4096, 96), "pool_profile_change"), std::runtime_error);
  EXPECT_EQ(s.buffers.workspace.get(), first);

  prepare_workspace(s, shape(512, 128, 1024, 128), "pool_profile_change");
  EXPECT_NE(s.buffers.workspace.get(), nullptr);
  EXPECT_EQ(s.buffers.workspace->a.size(), 512u * 1024);
  EXPECT_EQ(s.config.m, 512);
  s.buffers.workspace.reset();
  EXPECT_GT(free_device_bytes(), with_first);
}

// A whole offline run with its n-th allocation failing: one result 1, and the
// session gives back every byte of device memory however far the set-up got.
TEST(WorkspaceLifecycle, RunWithAFailedAllocationReleasesEverything) {
  sim::ScopedState state;
  sim::set_devices({sim::device_spec(8, 0, "NVIDIA CMP 170HX", 70)});  // no xk on 8.0
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  Config c = shape(128, 128, 1024, 128);
  c.max_attempts = 1;
  c.force_backend = "cmp170hx-scalar";
  const size_t baseline = free_device_bytes();
  const std::string label = thread_gpu_label();
  bool mined = false;
  for (int n = 1; n <= 60 && !mined; ++n) {
    SCOPED_TRACE(n);
    sim::fail_nth_allocation(n);
    mined = run_miner(c, 0, 0, 1) == 0;  // past the last allocation the run mines
    sim::clear_faults();
    EXPECT_EQ(free_device_bytes(), baseline);
  }
  EXPECT_TRUE(mined) << "past its last allocation the run mines";
  EXPECT_EQ(thread_gpu_label(), label) << "the runs' device label stays with the runs";
}

}  // namespace
}  // namespace korvane
