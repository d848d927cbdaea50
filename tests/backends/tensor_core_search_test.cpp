// The searches of the tensor-core backends and the Blackwell-native search
// on the CPU device, blocks in both orders: every report checked against the CPU transcript of the noised
// operands and the backend's coordinate dump (target ladder), the split path
// (sparse noise, then operation 3 through the table's adapter) against the
// fused one, the per-step dump against a CPU replay, the unfolded tail of a
// fold interval that does not divide k, the argument checks phase by phase,
// and devices whose modules hold no code.

#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "backends/backend_tables.h"
#include "hit_report_check.h"
#include "korvane_sim/control.h"
#include "search_attempt.h"
#include "support/block_order.h"
#include "support/device.h"
#include "xk/xk_resolve.h"

namespace korvane {
namespace {

using hit_check::CoordDump;
using hit_check::SearchInputs;
using test::Attempt;

struct TcBackend {
  const MiningBackend* table;
  int major, minor;  // a device its modules hold code for
  int tile_n;        // rows of B per tile (the tile has 128 rows of A)
  int threads;       // per block, one candidate each
  int ranks[2];      // fold intervals to test: the two smallest the size rule allows
};

const TcBackend kBackends[] = {
    {&turing_sm75_backend, 7, 5, 128, 128, {64, 128}},  {&ampere_sm8x_backend, 8, 6, 128, 128, {64, 128}},
    {&cmp170hx_sm80_backend, 8, 0, 128, 128, {128, 256}}, {&ada_sm89_backend, 8, 9, 256, 256, {128, 256}},
    {&blackwell_sm120_backend, 12, 0, 256, 256, {128, 256}},
    // On 12.0 operations 3 and 4 run the loaded image; operation 5 the fallback's dump instance.
    {&blackwell_native_sm120_backend, 12, 0, 256, 256, {128, 256}},
};
constexpr int kBackendCount = sizeof(kBackends) / sizeof(kBackends[0]);

Hash32 all_ones() {
  Hash32 h;
  h.fill(0xff);
  return h;
}

int run_fused(const MiningBackend& be, const Attempt& attempt, const SparseSearchArgs& x) {
  return call_sparse_headless_mine_raw(be.sparse_headless_mine_raw, x, attempt.scratch(), nullptr);
}

int run_debug(const MiningBackend& be, const SparseSearchArgs& x, const SearchDumpArgs& dump) {
  return call_sparse_headless_mine_debug(be.sparse_headless_mine_debug, x, dump, nullptr);
}

// Operation 3 on operands the fused operation left noised.
int run_split(const MiningBackend& be, const Attempt& attempt, const SparseSearchArgs& x) {
  return be.headless_mine_raw(x.a_noised, x.b_noised, x.m, x.n, x.k, x.header, x.sync, x.target, x.key, x.rank,
                              attempt.scratch(), nullptr);
}

class OnDevice {
 public:
  explicit OnDevice(const TcBackend& b) {
    sim::set_devices({sim::device_spec(b.major, b.minor)});
    (void)cudaGetLastError();
  }

 private:
  sim::ScopedState saved_;
};

// (backend, rank index, blocks reversed)
using SearchParam = std::tuple<int, int, bool>;

class TensorCoreSearchTest : public ::testing::TestWithParam<SearchParam> {
 protected:
  const TcBackend& backend() const { return kBackends[std::get<0>(GetParam())]; }
  const MiningBackend& table() const { return *backend().table; }
  int rank() const { return backend().ranks[std::get<1>(GetParam())]; }
  // m != n: two row tiles (the rest of the row group is padding), three (or two) column tiles.
  int m() const { return 256; }
  int n() const { return backend().tile_n == 128 ? 384 : 512; }
  static constexpr int kK = 512;

  OnDevice device_{backend()};
  test::ScopedBlockOrder order_{std::get<2>(GetParam())};
};

std::string search_name(const ::testing::TestParamInfo<SearchParam>& info) {
  const TcBackend& b = kBackends[std::get<0>(info.param)];
  return std::string(b.table->name) + "_rank" + std::to_string(b.ranks[std::get<1>(info.param)]) +
         (std::get<2>(info.param) ? "_Reversed" : "_Forward");
}

TEST_P(TensorCoreSearchTest, ReportsExactlyTheCandidatesTheCpuFinds) {
  const Attempt attempt(m(), n(), kK, rank());
  const SparseSearchArgs args = attempt.args();
  const hit_check::SearchRun run = [&](const Hash32& target) {
    attempt.prepare(target);
    EXPECT_EQ(run_fused(table(), attempt, args), 0);
    EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
    return *attempt.header().get();
  };
  run(all_ones());
  const SearchInputs in = attempt.inputs();
  ASSERT_TRUE(test::contains_minus_128(in.a) && test::contains_minus_128(in.b));
  const CoordDump coords = test::block_ownership(table(), backend().threads);
  ASSERT_EQ(coords.threads, backend().threads);
  EXPECT_TRUE(hit_check::check_target_ladder(run, in, coords));

  if (!is_split_sparse_headless(table())) return;
  // The split path: operation 3 through the table's slot on the noised operands.
  const hit_check::SearchRun split = [&](const Hash32& target) {
    attempt.prepare(target);
    EXPECT_EQ(run_split(table(), attempt, args), 0);
    EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
    return *attempt.header().get();
  };
  EXPECT_TRUE(hit_check::check_target_ladder(split, in, coords)) << "operation 3";
}

TEST_P(TensorCoreSearchTest, DebugDumpMatchesTheCpuReplayStepByStep) {
  const Attempt attempt(m(), n(), kK, rank());
  const SparseSearchArgs args = attempt.args();
  attempt.prepare(all_ones());
  ASSERT_EQ(run_fused(table(), attempt, args), 0);
  const SearchInputs in = attempt.inputs();
  const CoordDump coords = test::block_ownership(table(), backend().threads);

  // A target met by exactly one candidate, so both launches publish the same report.
  const Hash32 target = hit_check::smallest_candidate(hit_check::hash_all_candidates(in, coords)).hash;
  attempt.prepare(target);
  ASSERT_EQ(run_fused(table(), attempt, args), 0);
  const HostSignalHeader raw_report = *attempt.header().get();
  ASSERT_TRUE(hit_check::check_hit_report(raw_report, in, coords, target));

  const size_t blocks = static_cast<size_t>(m() / 128) * (n() / backend().tile_n);
  const test::DeviceStepDump dump(blocks, backend().threads, kK / rank(), 128);
  attempt.prepare(target);
  ASSERT_EQ(run_debug(table(), args, dump.args()), 0);
  EXPECT_EQ(std::memcmp(attempt.header().get(), &raw_report, sizeof(raw_report)), 0) << "the dump instance's report";
  const hit_check::StepDump steps = dump.download();
  EXPECT_TRUE(hit_check::check_step_dump(steps, in, coords));

  // The replay notices one wrong value and one cell written twice.
  hit_check::StepDump wrong = steps;
  wrong.values[wrong.values.size() / 3] ^= 4;
  EXPECT_FALSE(hit_check::check_step_dump(wrong, in, coords));
  wrong = steps;
  wrong.value_counts.back() = 2;
  EXPECT_FALSE(hit_check::check_step_dump(wrong, in, coords));
}

INSTANTIATE_TEST_SUITE_P(TensorCoreBackends, TensorCoreSearchTest,
                         ::testing::Combine(::testing::Range(0, kBackendCount), ::testing::Range(0, 2),
                                            ::testing::Bool()),
                         search_name);

// ampere_sm8x operation 3 with rank 192 and k = 4096: 21 folds, and the last
// 64 k values are multiplied but never folded; the dump's 21 steps too.
TEST(TensorCoreSearchShapes, AmpereFoldIntervalThatDoesNotDivideK) {
  const TcBackend& ampere = kBackends[1];
  const OnDevice device(ampere);
  constexpr int m = 128, n = 256, k = 4096, rank = 192;
  for (const bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "reversed" : "forward");
    const test::ScopedBlockOrder order(reversed);
    const Attempt attempt(m, n, k, rank);
    const SparseSearchArgs args = attempt.args();
    attempt.prepare(all_ones());
    ASSERT_EQ(run_fused(*ampere.table, attempt, args), 0);
    const SearchInputs in = attempt.inputs();
    const CoordDump coords = test::block_ownership(*ampere.table, 128);
    const hit_check::SearchRun split = [&](const Hash32& target) {
      attempt.prepare(target);
      EXPECT_EQ(run_split(*ampere.table, attempt, args), 0);
      EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
      return *attempt.header().get();
    };
    EXPECT_TRUE(hit_check::check_target_ladder(split, in, coords));
    const test::DeviceStepDump dump(2, 128, k / rank, 128);
    attempt.prepare(all_ones());
    ASSERT_EQ(run_debug(*ampere.table, args, dump.args()), 0);
    EXPECT_TRUE(hit_check::check_step_dump(dump.download(), in, coords));
  }
}

// blackwell_sm120's candidate number is the sub-tile the CPU resolve decodes:
// resolving a report with its thread as the hint gives the kernel's rows,
// columns and hash without a scan.
TEST(TensorCoreSearchShapes, BlackwellReportsResolveToTheKernelsSubTile) {
  const TcBackend& blackwell = kBackends[4];
  const OnDevice device(blackwell);
  constexpr int m = 256, n = 512, k = 512, rank = 128;
  const Attempt attempt(m, n, k, rank);
  const SparseSearchArgs args = attempt.args();
  attempt.prepare(all_ones());
  ASSERT_EQ(run_fused(*blackwell.table, attempt, args), 0);
  const SearchInputs in = attempt.inputs();
  const CoordDump coords = test::block_ownership(*blackwell.table, 256);
  const Hash32 target = hit_check::smallest_candidate(hit_check::hash_all_candidates(in, coords)).hash;
  attempt.prepare(target);
  ASSERT_EQ(run_fused(*blackwell.table, attempt, args), 0);
  ASSERT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
  const HostSignalHeader h = *attempt.header().get();
  ASSERT_TRUE(hit_check::check_hit_report(h, in, coords, target));

  Config config;
  config.m = m;
  config.n = n;
  config.k = k;
  config.rank = rank;
  const OpeningIndices resolved =
      xk_resolve_jackpot(args.a_noised, args.b_noised, reinterpret_cast<const uint8_t*>(args.key), args.target,
                         static_cast<int32_t>(h.tile_row), static_cast<int32_t>(h.tile_col), config,
                         static_cast<uint32_t>(h.candidate_thread));
  std::set<uint64_t> rows, cols;
  for (int c = 0; c < h.cell_count; ++c) {
    rows.insert(uint64_t{h.tile_row} * 128 + h.rows[c]);
    cols.insert(uint64_t{h.tile_col} * 256 + h.cols[c]);
  }
  EXPECT_EQ(resolved.rows, std::vector<uint64_t>(rows.begin(), rows.end()));
  EXPECT_EQ(resolved.cols, std::vector<uint64_t>(cols.begin(), cols.end()));
  EXPECT_EQ(std::memcmp(resolved.kernel_hash.data(), h.kernel_hash, 32), 0);
}

// Each phase checks its arguments just before its launches: a failing phase
// returns 1 and launches nothing, the earlier phases stay queued.
struct ArgCase {
  const char* name;
  test::SearchShape shape;  // of the case's operands
  // Spoils an argument that a check refuses before anything reads it.
  void (*change)(SparseSearchArgs&);
  // Result per backend (turing, ampere, cmp170hx, ada, blackwell); the phases
  // that launched follow from the result and the phase that failed.
  int result[kBackendCount];
  bool a_noised;
  bool b_noised;
};

constexpr test::SearchShape kAccepted{256, 512, 512, 128};

void keep(SparseSearchArgs&) {}

const ArgCase kArgCases[] = {
    {"accepted", kAccepted, keep, {0, 0, 0, 0, 0, 0}, true, true},
    {"null a", kAccepted, [](SparseSearchArgs& x) { x.a = nullptr; }, {1, 1, 1, 1, 1, 1}, false, false},
    {"null a_right", kAccepted, [](SparseSearchArgs& x) { x.a_right = nullptr; }, {1, 1, 1, 1, 1, 1}, false, false},
    {"null a_idx1", kAccepted, [](SparseSearchArgs& x) { x.a_idx1 = nullptr; }, {1, 1, 1, 1, 1, 1}, false, false},
    {"m 0", kAccepted, [](SparseSearchArgs& x) { x.m = 0; }, {1, 1, 1, 1, 1, 1}, false, false},
    {"rank 0", kAccepted, [](SparseSearchArgs& x) { x.rank = 0; }, {1, 1, 1, 1, 1, 1}, false, false},
    {"null b", kAccepted, [](SparseSearchArgs& x) { x.b = nullptr; }, {1, 1, 1, 1, 1, 1}, true, false},
    {"null b_noised", kAccepted, [](SparseSearchArgs& x) { x.b_noised = nullptr; }, {1, 1, 1, 1, 1, 1}, true, false},
    {"n 0", kAccepted, [](SparseSearchArgs& x) { x.n = 0; }, {1, 1, 1, 1, 1, 1}, true, false},
    {"null header", kAccepted, [](SparseSearchArgs& x) { x.header = nullptr; }, {1, 1, 1, 1, 1, 1}, true, true},
    {"null sync", kAccepted, [](SparseSearchArgs& x) { x.sync = nullptr; }, {1, 1, 1, 1, 1, 1}, true, true},
    {"null target", kAccepted, [](SparseSearchArgs& x) { x.target = nullptr; }, {1, 1, 1, 1, 1, 1}, true, true},
    {"null key", kAccepted, [](SparseSearchArgs& x) { x.key = nullptr; }, {1, 1, 1, 1, 1, 1}, true, true},
    {"m 100", {100, 512, 512, 128}, keep, {1, 1, 1, 1, 1, 1}, true, true},
    {"n 128", {256, 128, 512, 128}, keep, {0, 0, 0, 1, 1, 1}, true, true},
    {"rank 64", {256, 512, 512, 64}, keep, {0, 0, 1, 1, 1, 1}, true, true},
    {"k 192", {256, 512, 192, 64}, keep, {0, 0, 1, 1, 1, 1}, true, true},
    {"k 4096, rank 192", {256, 512, 4096, 192}, keep, {0, 0, 1, 1, 1, 1}, true, true},
    {"k 4096, rank 256", {256, 512, 4096, 256}, keep, {0, 0, 0, 0, 0, 0}, true, true},
};

class TensorCoreArgumentTest : public ::testing::TestWithParam<int> {
 protected:
  const TcBackend& backend() const { return kBackends[GetParam()]; }
  OnDevice device_{backend()};
};

TEST_P(TensorCoreArgumentTest, EachPhaseChecksItsArgumentsBeforeItsLaunches) {
  const MiningBackend& be = *backend().table;
  for (const ArgCase& c : kArgCases) {
    SCOPED_TRACE(c.name);
    const int expected = c.result[GetParam()];
    const Attempt attempt(c.shape);
    SparseSearchArgs args = attempt.args();
    c.change(args);
    attempt.mark_outputs();
    attempt.prepare(all_ones());
    EXPECT_EQ(run_fused(be, attempt, args), expected);
    EXPECT_EQ(attempt.a_written(), c.a_noised);
    EXPECT_EQ(attempt.b_written(), c.b_noised);
    if (expected == 0) {
      EXPECT_EQ(attempt.header().get()->state, kSignalStateFound) << "every candidate meets an all-0xff target";
    } else {
      EXPECT_TRUE(attempt.header().is_clear()) << "no search launched";
    }
  }
}

// Operation 5 needs its three dump arrays and steps > 0, checked after both noise phases.
TEST_P(TensorCoreArgumentTest, DebugOperationNeedsItsDumpArrays) {
  const MiningBackend& be = *backend().table;
  const Attempt attempt(kAccepted);
  const SparseSearchArgs args = attempt.args();
  const size_t blocks = size_t{2} * (512 / backend().tile_n);
  const test::DeviceStepDump dump(blocks, backend().threads, 4, 128);
  const SearchDumpArgs valid = dump.args();
  struct Case {
    const char* name;
    SearchDumpArgs dump;
    int result;
  };
  const Case cases[] = {
      {"complete", valid, 0},
      {"steps 0", {valid.entries, valid.values, valid.value_counts, 0}, 1},
      {"null entries", {nullptr, valid.values, valid.value_counts, 4}, 1},
      {"null values", {valid.entries, nullptr, valid.value_counts, 4}, 1},
      {"null value counts", {valid.entries, valid.values, nullptr, 4}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    attempt.mark_outputs();
    attempt.prepare(all_ones());
    EXPECT_EQ(run_debug(be, args, c.dump), c.result);
    EXPECT_TRUE(attempt.a_written() && attempt.b_written()) << "both noise phases ran";
    EXPECT_EQ(attempt.header().get()->state, c.result == 0 ? kSignalStateFound : 0);
  }
}

INSTANTIATE_TEST_SUITE_P(TensorCoreBackends, TensorCoreArgumentTest, ::testing::Range(0, kBackendCount),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(kBackends[info.param].table->name);
                         });

// Operation 3 of the split backends checks before it launches anything.
TEST(TensorCoreSplitSearch, ChecksItsArgumentsBeforeItsLaunch) {
  for (const TcBackend& backend : kBackends) {
    const MiningBackend& be = *backend.table;
    if (!is_split_sparse_headless(be)) continue;
    SCOPED_TRACE(be.name);
    const OnDevice device(backend);
    const Attempt attempt(kAccepted);
    const SparseSearchArgs args = attempt.args();
    attempt.prepare(all_ones());
    ASSERT_EQ(run_fused(be, attempt, args), 0);
    for (const auto& [name, change] : std::vector<std::pair<std::string, void (*)(SparseSearchArgs&)>>{
             {"null sync", [](SparseSearchArgs& x) { x.sync = nullptr; }},
             {"null a", [](SparseSearchArgs& x) { x.a_noised = nullptr; }},
             {"m 100", [](SparseSearchArgs& x) { x.m = 100; }},
             {"rank 96", [](SparseSearchArgs& x) { x.rank = 96; }},
         }) {
      SCOPED_TRACE(name);
      SparseSearchArgs bad = args;
      change(bad);
      attempt.prepare(all_ones());
      EXPECT_EQ(run_split(be, attempt, bad), 1);
      EXPECT_TRUE(attempt.header().is_clear());
    }
  }
}

// A module without code for the device: the first launch fails with the
// no-kernel-image error and the operation returns it. (ada_sm89 is tried on
// 7.0, whose 96 KiB of shared memory per block admit its attribute; on 7.5 the
// attribute itself is refused first.)
TEST(TensorCoreSearchDevices, ModulesWithoutCodeForTheDeviceFail) {
  struct Case {
    const MiningBackend* table;
    int major, minor;
  };
  const Case cases[] = {{&turing_sm75_backend, 8, 6}, {&ampere_sm8x_backend, 7, 5}, {&cmp170hx_sm80_backend, 7, 5},
                        {&ada_sm89_backend, 7, 0},    {&blackwell_sm120_backend, 8, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table->name) + " on " + std::to_string(c.major) + "." + std::to_string(c.minor));
    sim::ScopedState saved;
    sim::set_devices({sim::device_spec(c.major, c.minor)});
    (void)cudaGetLastError();
    const Attempt attempt(256, 256, 512, 128);
    const SparseSearchArgs args = attempt.args();
    attempt.mark_outputs();
    attempt.prepare(all_ones());
    EXPECT_EQ(run_fused(*c.table, attempt, args), cudaErrorNoKernelImageForDevice);
    (void)cudaGetLastError();
    EXPECT_FALSE(attempt.a_written());
    if (is_split_sparse_headless(*c.table)) {
      EXPECT_EQ(run_split(*c.table, attempt, args), cudaErrorNoKernelImageForDevice);
      (void)cudaGetLastError();
    }
    EXPECT_TRUE(attempt.header().is_clear());
  }
}

}  // namespace
}  // namespace korvane
