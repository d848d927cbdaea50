// The fused search operations (slots 4 and 5) of volta_sm70, cmp170hx_dp2a_int
// and cmp170hx_scalar_int on the CPU device: every report checked against the
// CPU transcript of the noised operands, the per-step dump against a CPU
// replay, and the argument checks phase by phase.

#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "backends/backend_tables.h"
#include "backends/default_candidate_map.h"
#include "backends/host_signal.h"
#include "hit_report_check.h"
#include "search_attempt.h"
#include "korvane_sim/control.h"
#include "support/block_order.h"
#include "support/device.h"

namespace korvane {
namespace {

using hit_check::CoordDump;
using hit_check::SearchInputs;
using hit_check::StepDump;
using test::Attempt;
using test::contains_minus_128;
using test::DeviceArray;

const MiningBackend* const kIntBackends[] = {&volta_sm70_backend, &cmp170hx_dp2a_int_backend,
                                             &cmp170hx_scalar_int_backend};

int run_raw(const MiningBackend& be, const SparseSearchArgs& x) {
  uint32_t* scratch = nullptr;  // these backends never read it
  return call_sparse_headless_mine_raw(be.sparse_headless_mine_raw, x, scratch, nullptr);
}

int run_debug(const MiningBackend& be, const SparseSearchArgs& x, const SearchDumpArgs& dump) {
  return call_sparse_headless_mine_debug(be.sparse_headless_mine_debug, x, dump, nullptr);
}

CoordDump block_ownership(const MiningBackend& be) { return test::block_ownership(be, 128); }

// (backend, rank, blocks reversed)
using SearchParam = std::tuple<int, int, bool>;

class IntSearchTest : public ::testing::TestWithParam<SearchParam> {
 protected:
  static constexpr int kM = 256;
  static constexpr int kN = 256;
  static constexpr int kK = 512;

  void SetUp() override {
    sim::set_devices({sim::device_spec(8, 6)});
    (void)cudaGetLastError();
  }

  const MiningBackend& backend() const { return *kIntBackends[std::get<0>(GetParam())]; }
  int rank() const { return std::get<1>(GetParam()); }

  sim::ScopedState saved_;
  test::ScopedBlockOrder order_{std::get<2>(GetParam())};
};

std::string search_name(const ::testing::TestParamInfo<SearchParam>& info) {
  return std::string(kIntBackends[std::get<0>(info.param)]->name) + "_rank" + std::to_string(std::get<1>(info.param)) +
         (std::get<2>(info.param) ? "_Reversed" : "_Forward");
}

TEST_P(IntSearchTest, ReportsExactlyTheCandidatesTheCpuFinds) {
  ASSERT_NE(backend().sparse_headless_mine_raw, nullptr);
  const Attempt attempt(kM, kN, kK, rank());
  const SparseSearchArgs args = attempt.args();
  const hit_check::SearchRun run = [&](const Hash32& target) {
    attempt.prepare(target);
    EXPECT_EQ(run_raw(backend(), args), 0);
    EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
    return *attempt.header().get();
  };
  Hash32 all_ones;
  all_ones.fill(0xff);
  run(all_ones);
  const SearchInputs in = attempt.inputs();
  ASSERT_TRUE(contains_minus_128(in.a) && contains_minus_128(in.b));
  EXPECT_TRUE(hit_check::check_target_ladder(run, in, block_ownership(backend())));
}

TEST_P(IntSearchTest, DebugDumpMatchesTheCpuReplayStepByStep) {
  ASSERT_NE(backend().sparse_headless_mine_debug, nullptr);
  const Attempt attempt(kM, kN, kK, rank());
  const SparseSearchArgs args = attempt.args();
  Hash32 all_ones;
  all_ones.fill(0xff);
  attempt.prepare(all_ones);
  ASSERT_EQ(run_raw(backend(), args), 0);
  const SearchInputs in = attempt.inputs();
  const CoordDump coords = block_ownership(backend());

  // A target met by exactly one candidate, so every launch below must publish
  // the same report.
  const Hash32 target = hit_check::smallest_candidate(hit_check::hash_all_candidates(in, coords)).hash;
  attempt.prepare(target);
  ASSERT_EQ(run_raw(backend(), args), 0);
  const HostSignalHeader raw_report = *attempt.header().get();
  ASSERT_TRUE(hit_check::check_hit_report(raw_report, in, coords, target));

  attempt.prepare(target);
  ASSERT_EQ(run_debug(backend(), args, {}), 0);
  EXPECT_EQ(std::memcmp(attempt.header().get(), &raw_report, sizeof(raw_report)), 0) << "without dump arrays";

  StepDump dump;
  dump.steps = kK / rank();
  const size_t entries = static_cast<size_t>(kM / 128) * (kN / 128) * 128 * dump.steps;
  DeviceArray<TovinHeadlessJackpotDumpEntry> d_entries{std::vector<TovinHeadlessJackpotDumpEntry>(entries)};
  DeviceArray<int32_t> d_values{std::vector<int32_t>(entries * kDefaultCandidateCells)};
  DeviceArray<uint32_t> d_counts{std::vector<uint32_t>(entries * kDefaultCandidateCells)};
  attempt.prepare(target);
  ASSERT_EQ(run_debug(backend(), args, {d_entries.get(), d_values.get(), d_counts.get(), dump.steps}), 0);
  EXPECT_EQ(std::memcmp(attempt.header().get(), &raw_report, sizeof(raw_report)), 0) << "with dump arrays";
  dump.entries = d_entries.download();
  dump.values = d_values.download();
  dump.value_counts = d_counts.download();
  EXPECT_TRUE(hit_check::check_step_dump(dump, in, coords));

  // The replay notices one wrong value and one cell written twice.
  StepDump wrong = dump;
  wrong.values[wrong.values.size() / 3] ^= 4;
  EXPECT_FALSE(hit_check::check_step_dump(wrong, in, coords));
  wrong = dump;
  wrong.value_counts.back() = 2;
  EXPECT_FALSE(hit_check::check_step_dump(wrong, in, coords));
}

INSTANTIATE_TEST_SUITE_P(IntBackends, IntSearchTest,
                         ::testing::Combine(::testing::Range(0, 3), ::testing::Values(64, 128), ::testing::Bool()),
                         search_name);

// Shapes with k ending in a partial staging slice, folds inside a slice, more
// than 16 folds, and m != n: an all-0xff report and the whole step dump. No k
// is a multiple of the 32-value slice, so the last slice's fetch stops inside
// each row, and A' and B' end against their allocations' guard pages (m k and
// n k are multiples of 256): a load past the last row's end faults. Each
// backend is a test of its own, so that one backend's fault hides no other's.
// One integer backend (the parameter indexes kIntBackends) on an 8.6 device.
class IntBackendTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    sim::set_devices({sim::device_spec(8, 6)});
    (void)cudaGetLastError();
  }
  sim::ScopedState saved_;
};

class IntSearchShapes : public IntBackendTest {};

TEST_P(IntSearchShapes, PartialSlicesAndManyFoldsMatchTheCpu) {
  const MiningBackend& be = *kIntBackends[GetParam()];
  const test::SearchShape shapes[] = {{128, 256, 200, 100}, {256, 128, 100, 4}, {128, 128, 36, 12}};
  Hash32 all_ones;
  all_ones.fill(0xff);
  const CoordDump coords = block_ownership(be);
  for (const test::SearchShape& s : shapes) {
    SCOPED_TRACE("m " + std::to_string(s.m) + " n " + std::to_string(s.n) + " k " + std::to_string(s.k) + " rank " +
                 std::to_string(s.rank));
    const Attempt attempt(s);
    StepDump dump;
    dump.steps = s.k / s.rank;
    const size_t entries = static_cast<size_t>(s.m / 128) * (s.n / 128) * 128 * dump.steps;
    DeviceArray<TovinHeadlessJackpotDumpEntry> d_entries{std::vector<TovinHeadlessJackpotDumpEntry>(entries)};
    DeviceArray<int32_t> d_values{std::vector<int32_t>(entries * kDefaultCandidateCells)};
    DeviceArray<uint32_t> d_counts{std::vector<uint32_t>(entries * kDefaultCandidateCells)};
    attempt.prepare(all_ones);
    ASSERT_EQ(run_debug(be, attempt.args(), {d_entries.get(), d_values.get(), d_counts.get(), dump.steps}), 0);
    const SearchInputs in = attempt.inputs();
    EXPECT_TRUE(hit_check::check_hit_report(*attempt.header().get(), in, coords, all_ones));
    dump.entries = d_entries.download();
    dump.values = d_values.download();
    dump.value_counts = d_counts.download();
    EXPECT_TRUE(hit_check::check_step_dump(dump, in, coords));
  }
}

std::string backend_name(const ::testing::TestParamInfo<int>& info) { return kIntBackends[info.param]->name; }

INSTANTIATE_TEST_SUITE_P(IntBackends, IntSearchShapes, ::testing::Range(0, 3), backend_name);

// The checks of each phase, made just before its launches: a failing phase
// returns 1 and launches nothing, the earlier phases stay queued. Each case's
// operands have its shape; change then spoils an argument that a check refuses
// before anything reads it.
struct ArgCase {
  const char* name;
  test::SearchShape shape;
  void (*change)(SparseSearchArgs&);
  int result;
  bool a_noised;  // the A phase launched
  bool b_noised;  // the B phase launched
};

constexpr test::SearchShape kAccepted{256, 256, 512, 64};

void keep(SparseSearchArgs&) {}

const ArgCase kArgCases[] = {
    {"accepted", kAccepted, keep, 0, true, true},
    {"k 4096, rank 128", {128, 128, 4096, 128}, keep, 0, true, true},
    {"k 4000, rank 100 meets the size rule", {128, 128, 4000, 100}, keep, 0, true, true},
    {"null a", kAccepted, [](SparseSearchArgs& x) { x.a = nullptr; }, 1, false, false},
    {"null a_left", kAccepted, [](SparseSearchArgs& x) { x.a_left = nullptr; }, 1, false, false},
    {"null a_idx1", kAccepted, [](SparseSearchArgs& x) { x.a_idx1 = nullptr; }, 1, false, false},
    {"m 0", kAccepted, [](SparseSearchArgs& x) { x.m = 0; }, 1, false, false},
    {"k 0", kAccepted, [](SparseSearchArgs& x) { x.k = 0; }, 1, false, false},
    {"rank 0", kAccepted, [](SparseSearchArgs& x) { x.rank = 0; }, 1, false, false},
    {"null b", kAccepted, [](SparseSearchArgs& x) { x.b = nullptr; }, 1, true, false},
    {"null b_right", kAccepted, [](SparseSearchArgs& x) { x.b_right = nullptr; }, 1, true, false},
    {"null b_noised", kAccepted, [](SparseSearchArgs& x) { x.b_noised = nullptr; }, 1, true, false},
    {"null b_idx0", kAccepted, [](SparseSearchArgs& x) { x.b_idx0 = nullptr; }, 1, true, false},
    {"n 0", kAccepted, [](SparseSearchArgs& x) { x.n = 0; }, 1, true, false},
    {"null header", kAccepted, [](SparseSearchArgs& x) { x.header = nullptr; }, 1, true, true},
    {"null sync", kAccepted, [](SparseSearchArgs& x) { x.sync = nullptr; }, 1, true, true},
    {"null target", kAccepted, [](SparseSearchArgs& x) { x.target = nullptr; }, 1, true, true},
    {"null key", kAccepted, [](SparseSearchArgs& x) { x.key = nullptr; }, 1, true, true},
    {"m 256, n 200", {256, 200, 512, 64}, keep, 1, true, true},
    {"m 100", {100, 256, 512, 64}, keep, 1, true, true},
    {"k 4096, rank 96", {128, 128, 4096, 96}, keep, 1, true, true},
    {"rank 6 (not a multiple of 4), k 516", {256, 256, 516, 6}, keep, 1, true, true},
    {"k 520 (not a multiple of rank 64)", {256, 256, 520, 64}, keep, 1, true, true},
};

class IntSearchArgumentTest : public IntBackendTest {};

TEST_P(IntSearchArgumentTest, EachPhaseChecksItsArgumentsBeforeItsLaunches) {
  const MiningBackend& be = *kIntBackends[GetParam()];
  Hash32 all_ones;
  all_ones.fill(0xff);
  for (const ArgCase& c : kArgCases) {
    const Attempt attempt(c.shape);
    for (const bool debug : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (debug ? " (debug operation)" : ""));
      SparseSearchArgs args = attempt.args();
      c.change(args);
      attempt.mark_outputs();
      attempt.prepare(all_ones);
      const int result = debug ? run_debug(be, args, {}) : run_raw(be, args);
      EXPECT_EQ(result, c.result);
      EXPECT_EQ(attempt.a_written(), c.a_noised);
      EXPECT_EQ(attempt.b_written(), c.b_noised);
      if (c.result == 0) {
        EXPECT_EQ(attempt.header().get()->state, kSignalStateFound) << "every candidate meets an all-0xff target";
      } else {
        EXPECT_TRUE(attempt.header().is_clear()) << "no search launched";
      }
    }
  }
}

// The CMP modules hold no code for compute capability 7.x, their noise
// kernels included: forced onto such a device the operation's first launch
// fails, nothing is written and the operation returns the no-kernel-image
// error. The Volta modules run on both.
TEST(IntSearchDevices, CmpModulesFailOnComputeCapability7) {
  for (const int minor : {0, 5}) {
    SCOPED_TRACE("compute capability 7." + std::to_string(minor));
    sim::ScopedState saved;
    sim::set_devices({sim::device_spec(7, minor)});
    (void)cudaGetLastError();
    const Attempt attempt(256, 256, 512, 64);
    Hash32 all_ones;
    all_ones.fill(0xff);
    for (const MiningBackend* be : kIntBackends) {
      SCOPED_TRACE(be->name);
      const bool volta = be == &volta_sm70_backend;
      attempt.mark_outputs();
      attempt.prepare(all_ones);
      EXPECT_EQ(run_raw(*be, attempt.args()), volta ? cudaSuccess : cudaErrorNoKernelImageForDevice);
      (void)cudaGetLastError();
      EXPECT_EQ(attempt.a_written(), volta);
      EXPECT_EQ(attempt.b_written(), volta);
      DeviceArray<int8_t> filled(16);
      EXPECT_EQ(be->fill_int8(filled.get(), 16, 1, nullptr), volta ? cudaSuccess : cudaErrorNoKernelImageForDevice);
      (void)cudaGetLastError();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(IntBackends, IntSearchArgumentTest, ::testing::Range(0, 3), backend_name);

}  // namespace
}  // namespace korvane
