// The Hopper search on a simulated H100, blocks in both orders: its coordinate
// dump is the Hopper family of candidates, every report is checked against the
// CPU transcript of the operands (the target ladder), with folds inside a k
// slice (rank 64) and every 1 or 2 slices, a transcript that wraps past 16
// folds, an unfolded tail, and grids whose last cluster has idle blocks; the
// search's argument rule; no code for other devices.

#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backends/hopper_candidate_map.h"
#include "backends/hopper_launch_stagger.h"
#include "backends/hopper_mining_kernel.h"
#include "backends/host_signal.h"
#include "csrc/gemm/tovin_gemm_host.h"
#include "hit_report_check.h"
#include "korvane_sim/control.h"
#include "proof/tile_transcript.h"
#include "support/block_order.h"
#include "support/device.h"
#include "support/scoped_env.h"

namespace korvane {
namespace {

using hit_check::CoordDump;
using hit_check::SearchInputs;
using test::DeviceArray;

constexpr int kMaxRows = 2304;
constexpr int kMaxK = 1152;

// The search's inputs on the device (operands with -128 among them, key,
// target, report) and the two ways in: the backend's search operation, and
// run_hopper_gemm_ws itself, which takes any rank the kernel folds at.
class HopperAttempt {
 public:
  HopperAttempt()
      : a_(hit_check::test_operand(static_cast<size_t>(kMaxRows) * kMaxK, 21)),
        b_(hit_check::test_operand(static_cast<size_t>(kMaxRows) * kMaxK, 22)),
        target_(8),
        key_(8),
        sync_(1) {
    Hash32 key;
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0x61 + 5 * i);
    use_key(key);
  }

  // The search key (a_noise_seed) of the launches that follow.
  void use_key(const Hash32& key) {
    key_bytes_ = key;
    key_.upload(words_of(key));
  }

  HostSignalHeader* header() const { return header_.as<HostSignalHeader>(); }

  int search(int m, int n, int k, int rank, const Hash32& target) const {
    prepare(target);
    return tovin_hopper_headless_mine_raw(a(), b(), m, n, k, header(), sync_.get(), target_.get(), key_.get(), rank,
                                          nullptr);
  }

  int launch(int m, int n, int k, int rank, const Hash32& target) const {
    prepare(target);
    const HopperGemmArgs args =
        hopper_search_gemm_args(a(), b(), m, n, k, header(), sync_.get(), target_.get(), key_.get(), rank);
    return static_cast<int>(run_hopper_gemm_ws(args, nullptr, hopper_gemm_ws_kernel()));
  }

  // What the search saw, for the CPU: A (m, k) and B (n, k) as the device holds them.
  SearchInputs inputs(int m, int n, int k, int rank) const {
    SearchInputs in;
    in.m = m;
    in.n = n;
    in.k = k;
    in.rank = rank;
    in.key = key_bytes_;
    in.a = test::download(a_.get(), static_cast<uint64_t>(m) * k);
    in.b = test::download(b_.get(), static_cast<uint64_t>(n) * k);
    return in;
  }

  bool header_clear() const {
    const auto* p = reinterpret_cast<const uint8_t*>(header());
    return std::all_of(p, p + sizeof(HostSignalHeader), [](uint8_t v) { return v == 0; });
  }

 private:
  const int8_t* a() const { return reinterpret_cast<const int8_t*>(a_.get()); }
  const int8_t* b() const { return reinterpret_cast<const int8_t*>(b_.get()); }

  // The host's part of a launch: clear the report and the sync word, set the target.
  void prepare(const Hash32& target) const {
    std::memset(header(), 0, sizeof(HostSignalHeader));
    sync_.fill_bytes(0);
    target_.upload(words_of(target));
  }

  static std::vector<uint32_t> words_of(const Hash32& h) {
    std::vector<uint32_t> words(8);
    std::memcpy(words.data(), h.data(), 32);
    return words;
  }

  DeviceArray<uint8_t> a_, b_;
  DeviceArray<uint32_t> target_, key_;
  DeviceArray<HostSignalSync> sync_;
  PinnedHostBuffer header_{sizeof(HostSignalHeader), "test pinned header"};
  Hash32 key_bytes_{};
};

Hash32 all_ones() {
  Hash32 h;
  h.fill(0xff);
  return h;
}

CoordDump coordinate_dump() {
  constexpr size_t kEntries = kHopperCandidateThreads * kMaxCandidateCells;
  DeviceArray<uint16_t> rows(kEntries);
  DeviceArray<uint16_t> cols(kEntries);
  DeviceArray<int32_t> meta(std::vector<int32_t>{0, 0});
  EXPECT_EQ(tovin_hopper_dump_headless_coords(rows.get(), cols.get(), meta.get(), nullptr), 0);
  const auto m = meta.download();
  CoordDump dump;
  dump.cells_per_thread = m[0];
  dump.threads = m[1];
  dump.rows = rows.download();
  dump.cols = cols.download();
  return dump;
}

class HopperSearchTest : public test::BlockOrderTest {
 protected:
  void SetUp() override {
    sim::set_devices({sim::device_spec(9, 0, "NVIDIA H100 80GB HBM3")});
    (void)cudaGetLastError();
    test::BlockOrderTest::SetUp();
  }
};

// The dump lists, per thread, one candidate of the Hopper family as written
// in the project's decisions: row group rg, column group cg < 4, t < 32, rows
// R and R + 8 with R = 64 rg + 16 (t div 8) + t mod 8, columns 2 cg + 8p and
// 2 cg + 8p + 1 (p < 32); every such candidate once, covering the tile once.
TEST_P(HopperSearchTest, CoordinateDumpIsTheHopperFamily) {
  CoordDump dump = coordinate_dump();
  EXPECT_EQ(dump.cells_per_thread, 128);
  EXPECT_EQ(dump.threads, 256);
  ASSERT_TRUE(hit_check::finish_coord_dump(dump, 256));
  EXPECT_EQ(dump.tile_height, 128);
  EXPECT_EQ(dump.tile_width, 256);

  using Cells = std::set<std::pair<int, int>>;
  std::set<Cells> family;
  for (int rg = 0; rg < 2; ++rg) {
    for (int cg = 0; cg < 4; ++cg) {
      for (int t = 0; t < 32; ++t) {
        const int r = 64 * rg + 16 * (t / 8) + t % 8;
        Cells cells;
        for (int p = 0; p < 32; ++p) {
          for (const int row : {r, r + 8}) {
            cells.emplace(row, 2 * cg + 8 * p);
            cells.emplace(row, 2 * cg + 8 * p + 1);
          }
        }
        family.insert(cells);
      }
    }
  }
  ASSERT_EQ(family.size(), 256u);
  DeviceArray<uint16_t> one(1);
  DeviceArray<int32_t> meta(2);
  EXPECT_EQ(tovin_hopper_dump_headless_coords(nullptr, one.get(), meta.get(), nullptr), 1);
  EXPECT_EQ(tovin_hopper_dump_headless_coords(one.get(), nullptr, meta.get(), nullptr), 1);
  EXPECT_EQ(tovin_hopper_dump_headless_coords(one.get(), one.get(), nullptr, nullptr), 1);
  std::set<Cells> dumped;
  for (int t = 0; t < dump.threads; ++t) {
    Cells cells;
    for (int c = 0; c < dump.cells_per_thread; ++c) {
      cells.emplace(dump.rows[t * kMaxCandidateCells + c], dump.cols[t * kMaxCandidateCells + c]);
    }
    EXPECT_EQ(family.count(cells), 1u) << "thread " << t << " lists no candidate of the Hopper family";
    dumped.insert(cells);
  }
  EXPECT_EQ(dumped, family);
}

struct LadderCase {
  const char* name;
  int m, n, k, rank;
  bool through_backend;  // else run_hopper_gemm_ws directly (the backend asks for rank % 128 == 0)
  int keys;              // of the sweep
};

const LadderCase kLadderCases[] = {
    {"rank 64 folds inside each slice; 3 of 8 blocks per cluster work; the ring wraps", 256, 768, 768, 64, false, 24},
    {"two clusters along n, the second with one working block", 128, 2304, 256, 128, true, 8},
    {"18 folds wrap the transcript", 128, 256, 1152, 64, false, 8},
    {"rank 256 leaves a tail of 128 unfolded", 128, 512, 384, 256, true, 8},
};

// Under each key (a_noise_seed) another candidate has the smallest hash, and a
// launch with that hash as its target must report exactly that candidate: a
// sweep over keys checks the transcripts of many candidates of every block,
// where one ladder checks one. The transcripts do not depend on the key.
::testing::AssertionResult check_smallest_under_keys(HopperAttempt& attempt, const hit_check::SearchRun& run,
                                                     SearchInputs in, const CoordDump& dump, int keys) {
  std::vector<hit_check::Candidate> candidates = hit_check::hash_all_candidates(in, dump);
  for (int i = 0; i < keys; ++i) {
    for (int b = 0; b < 32; ++b) in.key[b] = static_cast<uint8_t>(17 * i + 29 * b + 3);
    attempt.use_key(in.key);
    for (auto& c : candidates) c.hash = transcript_hash(c.transcript, in.key);
    const hit_check::Candidate& best = hit_check::smallest_candidate(candidates);
    const HostSignalHeader h = run(best.hash);
    if (auto ok = hit_check::check_hit_report(h, in, dump, best.hash); !ok) return ok << " [key " << i << "]";
    if (h.tile_row != best.tile_row || h.tile_col != best.tile_col || h.candidate_thread != best.thread) {
      return ::testing::AssertionFailure() << "key " << i << ": the report is not the candidate with the smallest hash";
    }
  }
  return ::testing::AssertionSuccess();
}

TEST_P(HopperSearchTest, ReportsExactlyTheCandidatesTheCpuFinds) {
  HopperAttempt attempt;
  CoordDump dump = coordinate_dump();
  ASSERT_TRUE(hit_check::finish_coord_dump(dump, 256));
  for (const LadderCase& c : kLadderCases) {
    SCOPED_TRACE(c.name);
    const hit_check::SearchRun run = [&](const Hash32& target) {
      const int rc = c.through_backend ? attempt.search(c.m, c.n, c.k, c.rank, target)
                                       : attempt.launch(c.m, c.n, c.k, c.rank, target);
      EXPECT_EQ(rc, 0) << sim::last_launch_message();
      EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
      return *attempt.header();
    };
    const SearchInputs in = attempt.inputs(c.m, c.n, c.k, c.rank);
    EXPECT_TRUE(hit_check::check_target_ladder(run, in, dump));
    EXPECT_TRUE(check_smallest_under_keys(attempt, run, in, dump, c.keys));
  }
}

KORVANE_BLOCK_ORDERS(HopperSearchTest);

// The search's argument rule: every refusal returns 1 and launches nothing
// (an all-0xff target would be met by any launch), and does not count as the
// device's first search for the launch stagger (on the second device, with the
// stagger off).
TEST(HopperSearchArguments, RefusedShapesAndPointersLaunchNothing) {
  sim::ScopedState saved;
  sim::set_devices({sim::device_spec(9, 0), sim::device_spec(9, 0)});
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  const test::ScopedEnv no_stagger(kHopperStaggerVariable, "0");
  const HopperAttempt attempt;
  EXPECT_EQ(attempt.search(128, 256, 128, 64, all_ones()), 1);
  EXPECT_FALSE(hopper_stagger_devices().searched(1));
  struct Case {
    const char* name;
    int m, n, k, rank;
    int result;
  };
  const Case cases[] = {
      {"accepted", 128, 256, 128, 128, 0},       {"rank 64", 128, 256, 128, 64, 1},
      {"rank 192", 128, 256, 384, 192, 1},       {"rank 0", 128, 256, 128, 0, 1},
      {"n 384", 128, 384, 128, 128, 1},          {"n 128", 128, 128, 128, 128, 1},
      {"k 192", 128, 256, 192, 128, 1},          {"k 0", 128, 256, 0, 128, 1},
      {"m 0", 0, 256, 128, 128, 1},              {"m 100", 100, 256, 128, 128, 1},
      {"negative n", 128, -256, 128, 128, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(attempt.search(c.m, c.n, c.k, c.rank, all_ones()), c.result);
    ASSERT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
    EXPECT_EQ(attempt.header_clear(), c.result != 0);
  }
  EXPECT_TRUE(hopper_stagger_devices().searched(1));
  DeviceArray<uint32_t> word(8);
  DeviceArray<HostSignalSync> sync(1);
  HostSignalHeader* header = attempt.header();
  const auto* a = reinterpret_cast<const int8_t*>(word.get());
  for (int missing = 0; missing < 6; ++missing) {
    SCOPED_TRACE("null pointer " + std::to_string(missing));
    EXPECT_EQ(tovin_hopper_headless_mine_raw(missing == 0 ? nullptr : a, missing == 1 ? nullptr : a, 128, 256, 128,
                                             missing == 2 ? nullptr : header, missing == 3 ? nullptr : sync.get(),
                                             missing == 4 ? nullptr : word.get(), missing == 5 ? nullptr : word.get(),
                                             128, nullptr),
              1);
  }
}

// The module holds sm_90a code only: on a device that grants the shared
// memory but is not 9.0 the launch fails with the runtime's no-kernel-image
// error, which the search returns. A device that cannot grant 197632 bytes
// ends the process at the shared-memory check, with its own limit in the text.
TEST(HopperSearchDevices, OtherDevicesHaveNoKernelImage) {
  sim::ScopedState saved;
  sim::set_devices({sim::device_spec(10, 0)});
  (void)cudaGetLastError();
  const HopperAttempt attempt;
  EXPECT_EQ(attempt.search(128, 256, 128, 128, all_ones()), cudaErrorNoKernelImageForDevice);
  EXPECT_TRUE(attempt.header_clear());
  (void)cudaGetLastError();
}

TEST(HopperSearchDevicesDeathTest, SharedMemoryBeyondTheDeviceEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  sim::ScopedState saved;
  sim::set_devices({sim::device_spec(8, 9)});
  (void)cudaGetLastError();
  int limit = 0;
  ASSERT_EQ(cudaDeviceGetAttribute(&limit, cudaDevAttrMaxSharedMemoryPerBlockOptin, 0), cudaSuccess);
  ASSERT_LT(limit, 197632);
  const std::string expected = "TORCH_CHECK failed: false at gemm/tovin_gemm_host:112: Failed to set shared memory "
                               "size. Requested: 197632 bytes \\(193 KB\\), Device limit: " +
                               std::to_string(limit) + " bytes \\(" + std::to_string(limit / 1024) +
                               " KB\\). Error: " + cudaGetErrorString(cudaErrorInvalidValue) + "\n";
  const HopperAttempt attempt;
  EXPECT_DEATH((void)attempt.search(128, 256, 128, 128, all_ones()), expected);
}

}  // namespace
}  // namespace korvane
