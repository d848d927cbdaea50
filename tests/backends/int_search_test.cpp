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
#include "korvane_sim/control.h"
#include "support/block_order.h"
#include "support/device.h"

namespace korvane {
namespace {

using hit_check::CoordDump;
using hit_check::SearchInputs;
using hit_check::StepDump;
using test::DeviceArray;

const MiningBackend* const kIntBackends[] = {&volta_sm70_backend, &cmp170hx_dp2a_int_backend,
                                             &cmp170hx_scalar_int_backend};

// Pinned host memory for the report, as the driver allocates it.
class PinnedHeader {
 public:
  HostSignalHeader* get() const { return buffer_.as<HostSignalHeader>(); }
  void clear() const { std::memset(get(), 0, sizeof(HostSignalHeader)); }
  bool is_clear() const {
    const auto* p = reinterpret_cast<const uint8_t*>(get());
    return std::all_of(p, p + sizeof(HostSignalHeader), [](uint8_t v) { return v == 0; });
  }

 private:
  PinnedHostBuffer buffer_{sizeof(HostSignalHeader), "test pinned header"};
};

int run_raw(const MiningBackend& be, const SparseSearchArgs& x) {
  uint32_t* scratch = nullptr;  // these backends never read it
  return call_sparse_headless_mine_raw(be.sparse_headless_mine_raw, x, scratch, nullptr);
}

int run_debug(const MiningBackend& be, const SparseSearchArgs& x, const SearchDumpArgs& dump) {
  return call_sparse_headless_mine_debug(be.sparse_headless_mine_debug, x, dump, nullptr);
}

// Device buffers of one attempt with room for m, n <= max_rows, k <= max_k,
// rank <= 128: raw operands with -128 among them, random noise factors, the
// noised outputs, the indices, the report and the key.
class Attempt {
 public:
  Attempt(int max_rows, int max_k)
      : rows_(max_rows),
        max_k_(max_k),
        a_(hit_check::test_operand(bytes(max_rows, max_k), 11)),
        b_(hit_check::test_operand(bytes(max_rows, max_k), 12)),
        a_left_(hit_check::test_operand(bytes(max_rows, 128), 13)),
        b_left_(hit_check::test_operand(bytes(max_rows, 128), 14)),
        a_right_(hit_check::test_operand(bytes(128, max_k), 15)),
        b_right_(hit_check::test_operand(bytes(128, max_k), 16)),
        a_noised_(bytes(max_rows, max_k)),
        b_noised_(bytes(max_rows, max_k)),
        a_idx0_(max_k),
        a_idx1_(max_k),
        b_idx0_(max_k),
        b_idx1_(max_k),
        target_(8),
        key_(8),
        sync_(1) {
    for (int i = 0; i < 32; ++i) key_bytes_[i] = static_cast<uint8_t>(0x20 + 7 * i);
    EXPECT_EQ(cudaMemcpy(key_.get(), key_bytes_.data(), 32, cudaMemcpyHostToDevice), cudaSuccess);
  }

  SparseSearchArgs args(int m, int n, int k, int rank) const {
    return {reinterpret_cast<const int8_t*>(a_.get()), reinterpret_cast<const int8_t*>(b_.get()),
            reinterpret_cast<const int8_t*>(a_left_.get()), reinterpret_cast<const int8_t*>(b_left_.get()),
            reinterpret_cast<const int8_t*>(a_right_.get()), reinterpret_cast<const int8_t*>(b_right_.get()),
            a_noised_.get(), b_noised_.get(), a_idx0_.get(), a_idx1_.get(), b_idx0_.get(), b_idx1_.get(),
            m, n, k, rank, header_.get(), sync_.get(), target_.get(), key_.get()};
  }

  // The host's part of a launch: clear the report and the sync word, set the target.
  void prepare(const Hash32& target) const {
    header_.clear();
    EXPECT_EQ(cudaMemset(sync_.get(), 0, sizeof(HostSignalSync)), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(target_.get(), target.data(), 32, cudaMemcpyHostToDevice), cudaSuccess);
  }

  // Fills both noised outputs with a byte no noise step leaves everywhere.
  void mark_outputs() const {
    EXPECT_EQ(cudaMemset(a_noised_.get(), 0x5a, bytes(rows_, max_k_)), cudaSuccess);
    EXPECT_EQ(cudaMemset(b_noised_.get(), 0x5a, bytes(rows_, max_k_)), cudaSuccess);
  }
  bool a_written() const { return written(a_noised_); }
  bool b_written() const { return written(b_noised_); }

  // What the search saw: A' and B' as the noise step left them.
  SearchInputs inputs(int m, int n, int k, int rank) const {
    SearchInputs in;
    in.m = m;
    in.n = n;
    in.k = k;
    in.rank = rank;
    in.key = key_bytes_;
    in.a = download(a_noised_, bytes(m, k));
    in.b = download(b_noised_, bytes(n, k));
    return in;
  }

  const PinnedHeader& header() const { return header_; }

 private:
  static size_t bytes(int rows, int k) { return static_cast<size_t>(rows) * k; }
  static std::vector<uint8_t> download(const DeviceArray<int8_t>& buffer, size_t n) {
    std::vector<uint8_t> host(n);
    EXPECT_EQ(cudaMemcpy(host.data(), buffer.get(), n, cudaMemcpyDeviceToHost), cudaSuccess);
    return host;
  }
  bool written(const DeviceArray<int8_t>& buffer) const {
    const auto host = download(buffer, bytes(rows_, max_k_));
    return std::any_of(host.begin(), host.end(), [](uint8_t v) { return v != 0x5a; });
  }

  int rows_;
  int max_k_;
  DeviceArray<uint8_t> a_, b_, a_left_, b_left_, a_right_, b_right_;
  DeviceArray<int8_t> a_noised_, b_noised_;
  DeviceArray<int16_t> a_idx0_, a_idx1_, b_idx0_, b_idx1_;
  DeviceArray<uint32_t> target_, key_;
  DeviceArray<HostSignalSync> sync_;
  PinnedHeader header_;
  Hash32 key_bytes_{};
};

// The block's ownership from the backend's coordinate dump when it has one,
// else from the documented candidate map.
CoordDump block_ownership(const MiningBackend& be) {
  if (be.dump_headless_coords == nullptr) return hit_check::candidate_map_dump(128, 128);
  constexpr size_t kEntries = 1024 * kMaxCandidateCells;
  DeviceArray<uint16_t> rows(kEntries);
  DeviceArray<uint16_t> cols(kEntries);
  DeviceArray<int32_t> meta(std::vector<int32_t>{0, 0});
  EXPECT_EQ(be.dump_headless_coords(rows.get(), cols.get(), meta.get(), nullptr), 0);
  const auto m = meta.download();
  CoordDump dump;
  dump.cells_per_thread = m[0];
  dump.threads = m[1];
  dump.rows = rows.download();
  dump.cols = cols.download();
  EXPECT_TRUE(hit_check::finish_coord_dump(dump, 128));
  return dump;
}

bool contains_minus_128(const std::vector<uint8_t>& bytes) {
  return std::find(bytes.begin(), bytes.end(), 0x80) != bytes.end();
}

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
  const Attempt attempt(kM, kK);
  const SparseSearchArgs args = attempt.args(kM, kN, kK, rank());
  const hit_check::SearchRun run = [&](const Hash32& target) {
    attempt.prepare(target);
    EXPECT_EQ(run_raw(backend(), args), 0);
    EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
    return *attempt.header().get();
  };
  Hash32 all_ones;
  all_ones.fill(0xff);
  run(all_ones);
  const SearchInputs in = attempt.inputs(kM, kN, kK, rank());
  ASSERT_TRUE(contains_minus_128(in.a) && contains_minus_128(in.b));
  EXPECT_TRUE(hit_check::check_target_ladder(run, in, block_ownership(backend())));
}

TEST_P(IntSearchTest, DebugDumpMatchesTheCpuReplayStepByStep) {
  ASSERT_NE(backend().sparse_headless_mine_debug, nullptr);
  const Attempt attempt(kM, kK);
  const SparseSearchArgs args = attempt.args(kM, kN, kK, rank());
  Hash32 all_ones;
  all_ones.fill(0xff);
  attempt.prepare(all_ones);
  ASSERT_EQ(run_raw(backend(), args), 0);
  const SearchInputs in = attempt.inputs(kM, kN, kK, rank());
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
// than 16 folds, and m != n: an all-0xff report and the whole step dump.
TEST(IntSearchShapes, PartialSlicesAndManyFoldsMatchTheCpu) {
  sim::ScopedState saved;
  sim::set_devices({sim::device_spec(8, 6)});
  (void)cudaGetLastError();
  struct Shape {
    int m, n, k, rank;
  };
  const Shape shapes[] = {{128, 256, 200, 100}, {256, 128, 100, 4}, {128, 128, 36, 12}};
  Hash32 all_ones;
  all_ones.fill(0xff);
  for (const MiningBackend* be : kIntBackends) {
    const CoordDump coords = block_ownership(*be);
    const Attempt attempt(256, 512);
    for (const Shape& s : shapes) {
      SCOPED_TRACE(std::string(be->name) + " m " + std::to_string(s.m) + " n " + std::to_string(s.n) + " k " +
                   std::to_string(s.k) + " rank " + std::to_string(s.rank));
      StepDump dump;
      dump.steps = s.k / s.rank;
      const size_t entries = static_cast<size_t>(s.m / 128) * (s.n / 128) * 128 * dump.steps;
      DeviceArray<TovinHeadlessJackpotDumpEntry> d_entries{std::vector<TovinHeadlessJackpotDumpEntry>(entries)};
      DeviceArray<int32_t> d_values{std::vector<int32_t>(entries * kDefaultCandidateCells)};
      DeviceArray<uint32_t> d_counts{std::vector<uint32_t>(entries * kDefaultCandidateCells)};
      attempt.prepare(all_ones);
      ASSERT_EQ(run_debug(*be, attempt.args(s.m, s.n, s.k, s.rank),
                          {d_entries.get(), d_values.get(), d_counts.get(), dump.steps}),
                0);
      const SearchInputs in = attempt.inputs(s.m, s.n, s.k, s.rank);
      EXPECT_TRUE(hit_check::check_hit_report(*attempt.header().get(), in, coords, all_ones));
      dump.entries = d_entries.download();
      dump.values = d_values.download();
      dump.value_counts = d_counts.download();
      EXPECT_TRUE(hit_check::check_step_dump(dump, in, coords));
    }
  }
}

// The checks of each phase, made just before its launches: a failing phase
// returns 1 and launches nothing, the earlier phases stay queued.
struct ArgCase {
  const char* name;
  void (*change)(SparseSearchArgs&);
  int result;
  bool a_noised;  // the A phase launched
  bool b_noised;  // the B phase launched
};

void small_deep(SparseSearchArgs& x, int k, int rank) {
  x.m = 128;
  x.n = 128;
  x.k = k;
  x.rank = rank;
}

const ArgCase kArgCases[] = {
    {"accepted", [](SparseSearchArgs&) {}, 0, true, true},
    {"k 4096, rank 128", [](SparseSearchArgs& x) { small_deep(x, 4096, 128); }, 0, true, true},
    {"k 4000, rank 100 meets the size rule", [](SparseSearchArgs& x) { small_deep(x, 4000, 100); }, 0, true, true},
    {"null a", [](SparseSearchArgs& x) { x.a = nullptr; }, 1, false, false},
    {"null a_left", [](SparseSearchArgs& x) { x.a_left = nullptr; }, 1, false, false},
    {"null a_idx1", [](SparseSearchArgs& x) { x.a_idx1 = nullptr; }, 1, false, false},
    {"m 0", [](SparseSearchArgs& x) { x.m = 0; }, 1, false, false},
    {"k 0", [](SparseSearchArgs& x) { x.k = 0; }, 1, false, false},
    {"rank 0", [](SparseSearchArgs& x) { x.rank = 0; }, 1, false, false},
    {"null b", [](SparseSearchArgs& x) { x.b = nullptr; }, 1, true, false},
    {"null b_right", [](SparseSearchArgs& x) { x.b_right = nullptr; }, 1, true, false},
    {"null b_noised", [](SparseSearchArgs& x) { x.b_noised = nullptr; }, 1, true, false},
    {"null b_idx0", [](SparseSearchArgs& x) { x.b_idx0 = nullptr; }, 1, true, false},
    {"n 0", [](SparseSearchArgs& x) { x.n = 0; }, 1, true, false},
    {"null header", [](SparseSearchArgs& x) { x.header = nullptr; }, 1, true, true},
    {"null sync", [](SparseSearchArgs& x) { x.sync = nullptr; }, 1, true, true},
    {"null target", [](SparseSearchArgs& x) { x.target = nullptr; }, 1, true, true},
    {"null key", [](SparseSearchArgs& x) { x.key = nullptr; }, 1, true, true},
    {"m 256, n 200", [](SparseSearchArgs& x) { x.n = 200; }, 1, true, true},
    {"m 100", [](SparseSearchArgs& x) { x.m = 100; }, 1, true, true},
    {"k 4096, rank 96", [](SparseSearchArgs& x) { small_deep(x, 4096, 96); }, 1, true, true},
    {"rank 6 (not a multiple of 4), k 516", [](SparseSearchArgs& x) { x.k = 516;
       x.rank = 6; }, 1, true, true},
    {"k 520 (not a multiple of rank 64)", [](SparseSearchArgs& x) { x.k = 520; }, 1, true, true},
};

class IntSearchArgumentTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    sim::set_devices({sim::device_spec(8, 6)});
    (void)cudaGetLastError();
  }
  sim::ScopedState saved_;
};

TEST_P(IntSearchArgumentTest, EachPhaseChecksItsArgumentsBeforeItsLaunches) {
  const MiningBackend& be = *kIntBackends[GetParam()];
  const Attempt attempt(256, 4096);
  Hash32 all_ones;
  all_ones.fill(0xff);
  for (const ArgCase& c : kArgCases) {
    for (const bool debug : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (debug ? " (debug operation)" : ""));
      SparseSearchArgs args = attempt.args(256, 256, 512, 64);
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

// The CMP modules hold no code for compute capability 7.x: forced onto such a
// device the operation returns the launch's no-kernel-image error. The Volta
// modules run on both.
TEST(IntSearchDevices, CmpModulesFailOnComputeCapability7) {
  for (const int minor : {0, 5}) {
    SCOPED_TRACE("compute capability 7." + std::to_string(minor));
    sim::ScopedState saved;
    sim::set_devices({sim::device_spec(7, minor)});
    (void)cudaGetLastError();
    const Attempt attempt(256, 512);
    Hash32 all_ones;
    all_ones.fill(0xff);
    for (const MiningBackend* be : kIntBackends) {
      SCOPED_TRACE(be->name);
      attempt.prepare(all_ones);
      const int expected = be == &volta_sm70_backend ? cudaSuccess : cudaErrorNoKernelImageForDevice;
      EXPECT_EQ(run_raw(*be, attempt.args(256, 256, 512, 64)), expected);
      (void)cudaGetLastError();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(IntBackends, IntSearchArgumentTest, ::testing::Range(0, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(kIntBackends[info.param]->name);
                         });

}  // namespace
}  // namespace korvane
