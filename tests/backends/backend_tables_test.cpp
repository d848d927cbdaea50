#include "backends/backend_tables.h"
#include "backends/mining_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>

namespace korvane {
namespace {

// Launch slots 0-7 of a table, by number.
bool has_launch_slot(const MiningBackend& b, int slot) {
  switch (slot) {
    case 0: return b.fill_int8 != nullptr;
    case 1: return b.noise_gen != nullptr;
    case 2: return b.apply_sparse_noise != nullptr;
    case 3: return b.headless_mine_raw != nullptr;
    case 4: return b.sparse_headless_mine_raw != nullptr;
    case 5: return b.sparse_headless_mine_debug != nullptr;
    case 6: return b.dump_headless_coords != nullptr;
    case 7: return b.debug_gemm_tile != nullptr;
  }
  ADD_FAILURE() << "slot " << slot;
  return false;
}

// A geometry slot's answer, 0 when the slot is null.
int geometry(DebugGeometryFn fn) { return fn == nullptr ? 0 : fn(); }

struct TableFacts {
  const char* name;
  std::set<int> launch_slots;  // slots 0-7 the backend provides once its modules are built
  std::set<int> built;         // slots 0-7 this build fills: a slot that goes null fails here
  int tile_m, tile_n, tile_k, col_group;  // 0 = null slot
};

const std::set<int> kAll = {0, 1, 2, 3, 4, 5, 6, 7};
const std::set<int> kFused = {0, 1, 4, 5, 6, 7};

// The twelve tables in order, with the slots each provides, those built, and its debug geometry.
const TableFacts kTables[] = {
    {"volta_sm70", kFused, kFused, 0, 0, 0, 0},
    {"turing_sm75", kAll, kAll, 128, 128, 64, 0},
    {"ampere_sm8x", kAll, kAll, 0, 0, 0, 0},
    {"cmp170hx_sm80", kFused, kFused, 0, 0, 0, 0},
    {"cmp170hx_dp2a_int", kFused, kFused, 0, 0, 0, 0},
    {"cmp170hx_scalar_int", kFused, kFused, 0, 0, 0, 0},
    {"ada_sm89", kAll, kAll, 0, 0, 0, 0},
    {"hopper_sm90", kAll, kAll, 0, 0, 0, 0},
    {"blackwell_sm120", kFused, kFused, 0, 0, 0, 0},
    {"blackwell_native_sm120", kAll, kAll, 128, 256, 128, 64},
    {"blackwell_b200_sm100", kAll, kAll, 128, 256, 128, 64},
    {"blackwell_b300_sm103", kAll, kAll, 128, 256, 128, 64},
};

TEST(BackendTables, TwelveTablesWithTheirSlotFacts) {
  const auto& tables = all_mining_backends();
  ASSERT_EQ(tables.size(), std::size(kTables));
  for (size_t i = 0; i < tables.size(); ++i) {
    const MiningBackend& b = *tables[i];
    const TableFacts& facts = kTables[i];
    SCOPED_TRACE(facts.name);
    EXPECT_STREQ(b.name, facts.name);

    ASSERT_NE(b.signal_header_bytes, nullptr);
    ASSERT_NE(b.signal_sync_bytes, nullptr);
    EXPECT_EQ(b.signal_header_bytes(), 1280u);
    EXPECT_EQ(b.signal_sync_bytes(), 8u);

    // Exactly the slots built so far, and never one the backend does not have.
    std::set<int> built;
    for (int slot = 0; slot < 8; ++slot) {
      if (has_launch_slot(b, slot)) built.insert(slot);
    }
    EXPECT_EQ(built, facts.built);
    EXPECT_TRUE(std::includes(facts.launch_slots.begin(), facts.launch_slots.end(), built.begin(), built.end()));
    EXPECT_EQ(has_launch_slot(b, 2), has_launch_slot(b, 3)) << "slots 2 and 3 come as a pair";
    if (is_split_sparse_headless(b)) {
      EXPECT_TRUE(facts.launch_slots.count(2));
    }

    EXPECT_EQ(geometry(b.debug_tile_m), facts.tile_m);
    EXPECT_EQ(geometry(b.debug_tile_n), facts.tile_n);
    EXPECT_EQ(geometry(b.debug_tile_k), facts.tile_k);
    EXPECT_EQ(geometry(b.debug_col_group), facts.col_group);
  }
}

TEST(BackendTables, MissingOperationIsReportedPlainly) {
  const MiningBackend& volta = volta_sm70_backend;
  ASSERT_EQ(volta.apply_sparse_noise, nullptr) << "volta_sm70 never provides apply_sparse_noise";
  try {
    require_operation(volta, volta.apply_sparse_noise, "apply_sparse_noise");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "volta_sm70: operation apply_sparse_noise is not available in this build");
  }
  EXPECT_EQ(require_operation(volta, volta.signal_header_bytes, "signal_header_bytes")(), 1280u);
}

}  // namespace
}  // namespace korvane
