// Launch plans of the noise generation launchers: block counts per output and
// the parameter block, for the shapes the miner uses and the edge requests.

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "csrc/gemm/noise_generation_host.h"

namespace korvane {
namespace {

// Distinct fake device addresses: the plan only compares them with null.
int8_t* fake(uintptr_t address) { return reinterpret_cast<int8_t*>(address); }
const uint8_t* fake_seed(uintptr_t address) { return reinterpret_cast<const uint8_t*>(address); }

NoiseGenerationArgs full_request(int m, int n, int k, int rank) {
  NoiseGenerationArgs args{};
  args.a_left = fake(0x1000);
  args.a_right = fake(0x2000);
  args.b_right = fake(0x3000);
  args.b_left = fake(0x4000);
  args.m = m;
  args.n = n;
  args.k = k;
  args.rank = rank;
  args.a_noise_seed = fake_seed(0x5000);
  args.b_noise_seed = fake_seed(0x6000);
  return args;
}

struct Counts {
  int32_t a_left, a_right, reserved_a_right, b_right, reserved_b_right, b_left, reserved_out;
  int64_t total;
};

void expect_counts(const NoiseGenerationLaunch& plan, const Counts& c) {
  const int32_t want[kNoiseOutputs] = {c.a_left,           c.a_right, c.reserved_a_right, c.b_right,
                                       c.reserved_b_right, c.b_left,  c.reserved_out};
  for (int i = 0; i < kNoiseOutputs; ++i) EXPECT_EQ(plan.params.blocks[i], want[i]) << "output " << i;
  EXPECT_EQ(plan.blocks, c.total);
}

TEST(NoiseGenerationPlan, DefaultShapeRank128Is8200Blocks) {
  const NoiseGenerationArgs args = full_request(131072, 131072, 4096, 128);
  const NoiseGenerationLaunch plan = plan_noise_generation(128, 128, args);
  expect_counts(plan, {4096, 4, 0, 4, 0, 4096, 0, 8200});
  EXPECT_EQ(plan.threads, 128);
  EXPECT_EQ(plan.shared_bytes, 8192u);
  const NoiseGenerationParams& p = plan.params;
  EXPECT_EQ(p.a_left, args.a_left);
  EXPECT_EQ(p.a_right, args.a_right);
  EXPECT_EQ(p.b_right, args.b_right);
  EXPECT_EQ(p.b_left, args.b_left);
  EXPECT_EQ(p.reserved_a, nullptr);
  EXPECT_EQ(p.reserved_a_right, nullptr);
  EXPECT_EQ(p.reserved_b_right, nullptr);
  EXPECT_EQ(p.reserved_b, nullptr);
  EXPECT_EQ(p.reserved_out, nullptr);
  EXPECT_EQ(p.a_right_k, 4096);
  EXPECT_EQ(p.b_right_k, 4096);
  EXPECT_EQ(p.m, 131072);
  EXPECT_EQ(p.n, 131072);
  EXPECT_EQ(p.a_noise_seed, args.a_noise_seed);
  EXPECT_EQ(p.b_noise_seed, args.b_noise_seed);
  EXPECT_EQ(p.reserved_out_length, 0);
}

TEST(NoiseGenerationPlan, Rank64WithOddSizes) {
  // 64 rows per left block: 100 rows need 2; 1024 columns per right block: k = 1000 needs 1.
  expect_counts(plan_noise_generation(64, 128, full_request(100, 65, 1000, 64)), {2, 1, 0, 1, 0, 2, 0, 6});
  // k = 4097 spills into a fifth right block; rank 256 packs 16 rows per left block.
  expect_counts(plan_noise_generation(256, 128, full_request(17, 16, 4097, 256)), {2, 5, 0, 5, 0, 1, 0, 13});
}

TEST(NoiseGenerationPlan, OnlyBFactorsRequested) {
  NoiseGenerationArgs args = full_request(999, 1000, 3000, 128);
  args.a_left = nullptr;
  args.a_right = nullptr;
  const NoiseGenerationLaunch plan = plan_noise_generation(128, 128, args);
  // ceil(n R / 4096) + ceil(k / 1024) at T = 128.
  expect_counts(plan, {0, 0, 0, 3, 0, (1000 * 128 + 4095) / 4096, 0, 3 + (1000 * 128 + 4095) / 4096});
  EXPECT_EQ(plan.params.m, 0);
  EXPECT_EQ(plan.params.a_right_k, 0);
  EXPECT_EQ(plan.params.n, 1000);
  EXPECT_EQ(plan.params.b_right_k, 3000);
}

TEST(NoiseGenerationPlan, ReservedOutputsGetBlocksOnlyWhenSet) {
  NoiseGenerationArgs args = full_request(64, 64, 2048, 64);
  args.a_right = nullptr;
  args.reserved_a_right = fake(0x7000);  // keeps the a_right pair's k
  args.reserved_out = fake(0x8000);
  args.reserved_out_length = 3000;
  args.reserved_a = fake(0x9000);  // no block count of its own
  const NoiseGenerationLaunch plan = plan_noise_generation(64, 128, args);
  expect_counts(plan, {1, 0, 2, 2, 0, 1, 3, 9});
  EXPECT_EQ(plan.params.a_right_k, 2048);
  EXPECT_EQ(plan.params.reserved_out_length, 3000);
  EXPECT_EQ(plan.params.reserved_a, args.reserved_a);
}

// What a launcher's caller sees of every instance: blocks tile the rows of A's
// left factor and the columns of its right factor evenly (one more block one
// past each whole multiple), whatever the instance's block size, and the
// shared memory stays within the 48 KiB every device grants without asking.
TEST(NoiseGenerationPlan, EveryInstanceTilesRowsAndColumnsEvenly) {
  const auto blocks = [](int rank, int threads, int m, int k) {
    const NoiseGenerationLaunch plan = plan_noise_generation(rank, threads, full_request(m, 1, k, rank));
    return std::pair<int32_t, int32_t>{plan.params.blocks[kNoiseALeft], plan.params.blocks[kNoiseARight]};
  };
  for (const int rank : {64, 128, 256}) {
    for (const int threads : {32, 64, 128}) {
      SCOPED_TRACE(::testing::Message() << "rank " << rank << ", " << threads << " threads");
      // The most rows and columns one block covers, as the plan shows them.
      int rows = 1;
      while (blocks(rank, threads, rows + 1, 1).first == 1) ++rows;
      int columns = 1;
      while (blocks(rank, threads, 1, columns + 1).second == 1) ++columns;
      for (int whole = 1; whole <= 9; ++whole) {
        EXPECT_EQ(blocks(rank, threads, whole * rows, whole * columns), std::make_pair(whole, whole));
        EXPECT_EQ(blocks(rank, threads, whole * rows + 1, whole * columns + 1), std::make_pair(whole + 1, whole + 1));
      }
      EXPECT_LE(plan_noise_generation(rank, threads, full_request(64, 64, 64, rank)).shared_bytes, 48u * 1024);
    }
  }
}

}  // namespace
}  // namespace korvane
