// The host's rule of the shapes each backend can search.
#include "backends/search_shape.h"

#include <gtest/gtest.h>

#include "backends/backend_tables.h"
#include "backends/native_search_plan.h"
#include "backends/tensor_core_tile_shapes.h"
#include "shared_ops_support.h"

namespace korvane {
namespace {

TEST(SearchShape, RefusalNamesTheRuleBroken) {
  struct Case {
    const MiningBackend* backend;
    int32_t m, n, k, rank;
    std::string rule;  // "" when searchable
  };
  const Case cases[] = {
      {&cmp170hx_scalar_int_backend, 128, 256, 1024, 128, ""},
      {&cmp170hx_scalar_int_backend, 7, 128, 1024, 128, "m must be a multiple of 128"},
      {&cmp170hx_dp2a_int_backend, 128, 200, 1024, 64, "n must be a multiple of 128"},
      {&volta_sm70_backend, 128, 128, 1024, 256, "rank must be 64 or 128"},
      {&volta_sm70_backend, 128, 128, 0, 128, "m, n and k must be positive"},
      {&blackwell_native_sm120_backend, 256, 512, 1024, 256, ""},
      {&blackwell_native_sm120_backend, 200, 512, 1024, 256, "m must be a multiple of 128"},
      {&blackwell_native_sm120_backend, 256, 384, 1024, 256, "n must be a multiple of 256"},
      {&blackwell_native_sm120_backend, 256, 512, 1024, 64, "rank must be 128 or 256"},
      {&blackwell_b200_sm100_backend, 256, 384, 1024, 128, "n must be a multiple of 256"},
      {&blackwell_b300_sm103_backend, 128, 256, 1024, 64, "rank must be 128 or 256"},
      {&hopper_sm90_backend, 128, 256, 1024, 64, "rank must be 128 or 256"},
      {&hopper_sm90_backend, 128, 256, 1024, 32, "rank must be 128 or 256"},
      {&hopper_sm90_backend, 100, 256, 1024, 64, "rank must be 128 or 256"},
      {&hopper_sm90_backend, 128, 128, 1024, 128, "n must be a multiple of 256"},
      {&hopper_sm90_backend, 384, 512, 1024, 256, ""},
      {&ampere_sm8x_backend, 128, 128, 1024, 32, "rank must be 64, 128 or 256"},
      {&ampere_sm8x_backend, 100, 128, 1024, 256, "m must be a multiple of 128"},
      {&turing_sm75_backend, 128, 128, 1024, 64, ""},
      {&ada_sm89_backend, 128, 128, 1024, 128, "n must be a multiple of 256"},
      {&ada_sm89_backend, 128, 256, 1024, 64, "rank must be 128 or 256"},
      {&ada_sm89_backend, 128, 256, 1024, 32, "rank must be 128 or 256"},
      {&blackwell_sm120_backend, 256, 512, 1024, 128, ""},
      {&cmp170hx_sm80_backend, 128, 128, 1024, 64, "rank must be 128 or 256"},
  };
  for (const Case& c : cases) {
    const std::string got = backend_shape_refusal(*c.backend, c.m, c.n, c.k, c.rank);
    const std::string head = std::string(c.backend->name) + " cannot search m=" + std::to_string(c.m) +
                             " n=" + std::to_string(c.n) + " k=" + std::to_string(c.k) +
                             " rank=" + std::to_string(c.rank) + ": ";
    EXPECT_EQ(got, c.rule.empty() ? "" : head + c.rule);
  }
}

// A shape the host lets through is one the tensor-core search launchers take.
TEST(SearchShape, TensorCoreRulesAgreeWithTheLaunchers) {
  const struct {
    const MiningBackend* backend;
    TensorCoreTileShape shape;
  } searches[] = {{&turing_sm75_backend, kTuringTileShape},
                  {&ampere_sm8x_backend, kAmpereTileShape},
                  {&cmp170hx_sm80_backend, kCmp170hxTileShape},
                  {&ada_sm89_backend, kAdaTileShape},
                  {&blackwell_sm120_backend, kAdaTileShape}};
  for (const auto& s : searches) {
    for (const int32_t m : {64, 128, 192, 256, 384, 512}) {
      for (const int32_t rank : {64, 128}) {
        const int32_t n = 2 * m;
        const int32_t k = 4 * rank;
        EXPECT_EQ(backend_shape_refusal(*s.backend, m, n, k, rank).empty(),
                  tensor_core_search_shape_ok(s.shape, m, n, k, rank))
            << s.backend->name << " m=" << m << " rank=" << rank;
      }
    }
  }
}

// The native search's own launch rule agrees, for its table and the two that
// reuse its operations.
TEST(SearchShape, NativeRuleAgreesWithTheNativeLaunch) {
  for (const MiningBackend* backend :
       {&blackwell_native_sm120_backend, &blackwell_b200_sm100_backend, &blackwell_b300_sm103_backend}) {
    for (const int32_t m : {64, 128, 200, 256, 384}) {
      for (const int32_t n : {128, 256, 384, 512}) {
        for (const int32_t rank : {64, 128, 256}) {
          const int32_t k = 4 * rank;
          EXPECT_EQ(backend_shape_refusal(*backend, m, n, k, rank).empty(), native_search_shape_ok(m, n, k, rank))
              << backend->name << " m=" << m << " n=" << n << " rank=" << rank;
        }
      }
    }
  }
}

// The noise ranks agree with what each backend's noise_gen does on the device
// (the shared-operation tests hold that fact per backend).
TEST(SearchShape, NoiseRanksAgreeWithTheBackends) {
  for (const test::SharedOpsBackend& b : test::shared_ops_backends()) {
    SCOPED_TRACE(b.table->name);
    EXPECT_EQ(backend_shape_refusal(*b.table, 256, 256, 1024, 256).empty(), b.rank_256);
    EXPECT_EQ(backend_shape_refusal(*b.table, 256, 256, 1024, 128), "");
  }
}

}  // namespace
}  // namespace korvane
