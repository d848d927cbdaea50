// Shape checks and sizes of a workspace, before any buffer exists.

#include "driver/workspace_plan.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace korvane {
namespace {

Config shape(int32_t m, int32_t n, int32_t k, int32_t rank, bool dump = false) {
  Config c;
  c.m = m;
  c.n = n;
  c.k = k;
  c.rank = rank;
  c.debug_dump = dump;
  return c;
}

// Returns the runtime_error text that plan_workspace throws for the shape, or an empty string when
// it accepts the shape; 256 hash threads unless given.
std::string refusal(const Config& c, uint32_t threads = 256) {
  try {
    plan_workspace(c, threads);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// A shape error comes before the debug-dump checks: rank 96 with the dump is still
// kUnsupportedShape, while rank 32 passes the shape check and is then refused by the dump check.
TEST(WorkspacePlan, Refusals) {
  EXPECT_EQ(refusal(shape(1024, 1024, 4096, 96)), kUnsupportedShape);
  EXPECT_EQ(refusal(shape(1024, 1024, 4096, 0)), kUnsupportedShape);
  EXPECT_EQ(refusal(shape(1024, 1024, 0, 128)), kUnsupportedShape);
  EXPECT_EQ(refusal(shape(1000, 1024, 1024, 128, true)), kDebugDumpShape);
  EXPECT_EQ(refusal(shape(1024, 1024, 1024, 96, true)), kUnsupportedShape);
  EXPECT_EQ(refusal(shape(1024, 1024, 1024, 32, true)), kDebugDumpShape);
  EXPECT_EQ(refusal(shape(2048, 2048, 1024, 128, true)), kDebugDumpTooLarge);
  // 1048576 x 4096 = 4 GiB exactly: the tensor hash's 32-bit length cannot hold it.
  EXPECT_EQ(refusal(shape(1048576, 1024, 4096, 128)),
            "mining shape m=1048576 n=1024 k=4096 gives A of 4294967296 bytes; matrices must stay below 4 GiB "
            "(4294967296 bytes)");
  // B here is 2097152 x 4096 = 8589934592 bytes, twice the limit.
  EXPECT_NE(refusal(shape(1024, 2097152, 4096, 128)).find("gives B of 8589934592 bytes"), std::string::npos);
  // 1048575 x 4096 = 4294963200 bytes, one 4096-byte row under 4 GiB, so the plan is accepted.
  EXPECT_EQ(refusal(shape(1048575, 1024, 4096, 128)), "");
}

TEST(WorkspacePlan, DebugDumpSizes) {
  const WorkspacePlan plan = plan_workspace(shape(1024, 1024, 1024, 128, true), 256);
  // The 1024 x 1024 entries times rank 128 give the 134217728 values.
  EXPECT_EQ(plan.dump_entry_count, 1048576u);
  EXPECT_EQ(plan.dump_value_count, 134217728u);
  EXPECT_EQ(debug_dump_line(plan),
            "jackpot_debug_dump entries=1048576 values=134217728 bytes=1103101952 target=all_ones dry_run=true");
  // Without debug_dump the m=1000 shape is planned, and both dump counts stay zero.
  const WorkspacePlan none = plan_workspace(shape(1000, 1024, 1024, 128), 256);
  EXPECT_EQ(none.dump_entry_count, 0u);
  EXPECT_EQ(none.dump_value_count, 0u);
}

TEST(WorkspacePlan, GroupCountsFollowTheHashThreads) {
  struct Row {
    int32_t m, n, k;
    uint32_t threads;
    uint32_t groups_a, groups_b;
  };
  // Groups are ceil(ceil(bytes / 1024) / threads): 131072 x 4096 bytes are 524288 chunks, so 2048
  // groups at 256 threads, 4096 at 128 and 1024 at 512; 257 x 1024 bytes are 257 chunks, so 2
  // groups.
  const Row rows[] = {
      {131072, 131072, 4096, 256, 2048, 2048},
      {131072, 131072, 4096, 128, 4096, 4096},
      {131072, 131072, 4096, 512, 1024, 1024},
      {1, 3, 1024, 256, 1, 1},
      {257, 256, 1024, 256, 2, 1},
      {300, 64, 1000, 256, 2, 1},  // 300000 bytes: 293 chunks
  };
  for (const Row& row : rows) {
    // Rank equals k in every row, which gives the single step checked below.
    const WorkspacePlan plan = plan_workspace(shape(row.m, row.n, row.k, row.k), row.threads);
    EXPECT_EQ(plan.groups_a, row.groups_a) << row.m << " T=" << row.threads;
    EXPECT_EQ(plan.groups_b, row.groups_b) << row.n << " T=" << row.threads;
    EXPECT_EQ(plan.steps, 1);
  }
  // Here k 4096 over rank 128 gives 32 steps.
  EXPECT_EQ(plan_workspace(shape(64, 64, 4096, 128), 256).steps, 32);
}

TEST(WorkspacePlan, ReadyLine) {
  EXPECT_EQ(workspace_ready_line("pool_profile_change", shape(256, 512, 1024, 128)),
            "workspace_ready reason=pool_profile_change profile_m=256 profile_n=512 profile_k=1024 rank=128 "
            "estimated_vram_bytes=2855403520");
}

}  // namespace
}  // namespace korvane
