// The hopper_sm90 search on a simulated H100, blocks in both orders: its
// coordinate dump is the Hopper family of candidates; every report is checked
// against the CPU transcript of the noised operands (the target ladder, and the
// smallest hash under a sweep of keys), with folds inside a k slice (rank 64)
// and every 1 or 2 slices, a transcript that wraps past 16 folds, an unfolded
// tail, a backend launch whose stage ring wraps, one working block whose ring
// wraps 8 times, and grids whose last cluster has idle blocks; the fused and
// debug operations; the argument rule and the launch stagger's record; no
// code for other devices, and the end of the process where the shared memory
// is short.

#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backends/backend_tables.h"
#include "backends/hopper_candidate_map.h"
#include "backends/hopper_launch_stagger.h"
#include "backends/hopper_mining_kernel.h"
#include "backends/host_signal.h"
#include "csrc/gemm/tovin_gemm_host.h"
#include "hit_report_check.h"
#include "hopper_early_release_kernel.h"
#include "korvane_sim/control.h"
#include "proof/tile_transcript.h"
#include "search_attempt.h"
#include "support/block_order.h"
#include "support/device.h"
#include "support/scoped_env.h"

namespace korvane {
namespace {

using hit_check::CoordDump;
using hit_check::SearchInputs;
using test::Attempt;
using test::DeviceArray;

// The sparse noise of A and B (slot 2) into the attempt's noised operands.
void noise_operands(const SparseSearchArgs& x) {
  const MiningBackend& be = hopper_sm90_backend;
  ASSERT_EQ(be.apply_sparse_noise(x.a, x.a_left, x.a_right, x.a_noised, x.a_idx0, x.a_idx1, x.m, x.k, x.rank, nullptr),
            0);
  ASSERT_EQ(be.apply_sparse_noise(x.b, x.b_left, x.b_right, x.b_noised, x.b_idx0, x.b_idx1, x.n, x.k, x.rank, nullptr),
            0);
}

// The search of the noised operands: through slot 3, or run_hopper_gemm_ws
// itself, which takes any rank the kernel folds at (the backend asks for
// rank % 128 == 0).
int search(const Attempt& attempt, const SparseSearchArgs& x, const Hash32& target, bool through_backend) {
  attempt.prepare(target);
  if (through_backend) {
    return hopper_sm90_backend.headless_mine_raw(x.a_noised, x.b_noised, x.m, x.n, x.k, x.header, x.sync, x.target,
                                                 x.key, x.rank, attempt.scratch(), nullptr);
  }
  const HopperGemmArgs args =
      hopper_search_gemm_args(x.a_noised, x.b_noised, x.m, x.n, x.k, x.header, x.sync, x.target, x.key, x.rank);
  return static_cast<int>(run_hopper_gemm_ws(args, nullptr, hopper_gemm_ws_kernel()));
}

Hash32 all_ones() {
  Hash32 h;
  h.fill(0xff);
  return h;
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
  const CoordDump dump = test::block_ownership(hopper_sm90_backend, 0);
  EXPECT_EQ(dump.cells_per_thread, 128);
  EXPECT_EQ(dump.threads, 256);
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
    {"rank 128 over five slices: the backend's ring reuses stage 0", 128, 256, 640, 128, true, 4},
};

// Under each key (a_noise_seed) another candidate has the smallest hash, and a
// launch with that hash as its target must report exactly that candidate: a
// sweep over keys checks the transcripts of many candidates of every block,
// where one ladder checks one. The transcripts do not depend on the key.
::testing::AssertionResult check_smallest_under_keys(Attempt& attempt, const hit_check::SearchRun& run,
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
  const CoordDump dump = test::block_ownership(hopper_sm90_backend, 0);
  for (const LadderCase& c : kLadderCases) {
    SCOPED_TRACE(c.name);
    Attempt attempt(c.m, c.n, c.k, c.rank);
    const SparseSearchArgs x = attempt.args();
    noise_operands(x);
    const hit_check::SearchRun run = [&](const Hash32& target) {
      EXPECT_EQ(search(attempt, x, target, c.through_backend), 0) << sim::last_launch_message();
      EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
      return *attempt.header().get();
    };
    const SearchInputs in = attempt.inputs();
    ASSERT_TRUE(test::contains_minus_128(in.a) && test::contains_minus_128(in.b));
    EXPECT_TRUE(hit_check::check_target_ladder(run, in, dump));
    EXPECT_TRUE(check_smallest_under_keys(attempt, run, in, dump, c.keys));
  }
}

// One working block (the other seven of its cluster are padding) through 32
// k slices: each stage of the ring serves 8 times, more than the ladder's
// shapes use it, so each release barrier passes through 8 phases with the
// producer waiting on 7 of them. The report is the candidate with the
// smallest hash.
TEST_P(HopperSearchTest, OneWorkingBlockThroughThirtyTwoSlices) {
  const Attempt attempt(128, 256, 4096, 128);
  const SparseSearchArgs x = attempt.args();
  noise_operands(x);
  const SearchInputs in = attempt.inputs();
  const CoordDump dump = test::block_ownership(hopper_sm90_backend, 0);
  const Hash32 target = hit_check::smallest_candidate(hit_check::hash_all_candidates(in, dump)).hash;
  ASSERT_EQ(search(attempt, x, target, true), 0) << sim::last_launch_message();
  ASSERT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
  EXPECT_TRUE(hit_check::check_hit_report(*attempt.header().get(), in, dump, target));
}

// The fused operation noises A and B and searches them; the debug operation
// does exactly the same and leaves the dump arrays as they were.
TEST_P(HopperSearchTest, FusedOperationsNoiseThenSearch) {
  const Attempt attempt(256, 512, 512, 128);
  const SparseSearchArgs x = attempt.args();
  attempt.mark_outputs();
  attempt.prepare(all_ones());
  ASSERT_EQ(call_sparse_headless_mine_raw(hopper_sm90_backend.sparse_headless_mine_raw, x, attempt.scratch(), nullptr),
            0);
  const SearchInputs in = attempt.inputs();
  const CoordDump dump = test::block_ownership(hopper_sm90_backend, 0);
  const Hash32 target = hit_check::smallest_candidate(hit_check::hash_all_candidates(in, dump)).hash;
  attempt.prepare(target);
  ASSERT_EQ(call_sparse_headless_mine_raw(hopper_sm90_backend.sparse_headless_mine_raw, x, nullptr, nullptr), 0);
  const HostSignalHeader report = *attempt.header().get();
  EXPECT_TRUE(hit_check::check_hit_report(report, in, dump, target));

  const test::DeviceStepDump untouched(4, 256, 4, kHopperCandidateCells);
  untouched.entries.fill_bytes(0x3c);
  untouched.values.fill_bytes(0x3c);
  untouched.value_counts.fill_bytes(0x3c);
  attempt.prepare(target);
  ASSERT_EQ(call_sparse_headless_mine_debug(hopper_sm90_backend.sparse_headless_mine_debug, x, untouched.args(),
                                            nullptr),
            0);
  EXPECT_EQ(std::memcmp(attempt.header().get(), &report, sizeof(report)), 0);
  const hit_check::StepDump after = untouched.download();
  const auto* entries = reinterpret_cast<const uint8_t*>(after.entries.data());
  EXPECT_TRUE(std::all_of(entries, entries + after.entries.size() * sizeof(after.entries[0]),
                          [](uint8_t v) { return v == 0x3c; }));
  EXPECT_TRUE(std::all_of(after.values.begin(), after.values.end(), [](int32_t v) { return v == 0x3c3c3c3c; }));
  EXPECT_TRUE(std::all_of(after.value_counts.begin(), after.value_counts.end(),
                          [](uint32_t v) { return v == 0x3c3c3c3cu; }));
}

// The producer warpgroup's 40 registers and the two consumers' 232 take
// exactly the 168 x 384 of the launch: compiled to fewer, the consumers'
// increase could never be granted; to more, the block does not fit the
// register file. Either way the launch fails naming the kernel.
TEST_P(HopperSearchTest, LaunchRegistersHoldTheSetmaxnregSplit) {
  const Attempt attempt(256, 512, 512, 128);
  const SparseSearchArgs x = attempt.args();
  noise_operands(x);
  struct Case {
    int registers;
    const char* message;  // "" when the search runs
  };
  for (const Case& c : {Case{168, ""},
                        Case{160, "setmaxnreg.inc to 232 registers can never be granted: kernel tovin::hopper_gemm_ws"},
                        Case{176, "kernel tovin::hopper_gemm_ws (sm_90) needs 176 registers x 384 threads"}}) {
    SCOPED_TRACE(std::to_string(c.registers) + " registers");
    sim::set_kernel_registers("tovin::hopper_gemm_ws", c.registers);
    const int rc = search(attempt, x, all_ones(), false);
    (void)cudaGetLastError();
    if (c.message[0] == '\0') {
      EXPECT_EQ(rc, 0) << sim::last_launch_message();
      ASSERT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
      EXPECT_EQ(attempt.header().get()->state, 1) << "an all-0xff target is met";
    } else {
      EXPECT_NE(rc, 0);
      EXPECT_NE(sim::last_launch_message().find(c.message), std::string::npos) << sim::last_launch_message();
    }
  }
}

// A consumer warp that releases its stage between the wgmma commit and the
// wait lets the producer refill the stage while the wgmmas may still read it;
// on a GPU the search then folds wrong products. The CPU device lets the rest
// of the cluster run before such a releasing thread goes on, so the refill
// meets the unretired wgmma and the launch fails naming the kernel (in both
// completion schedules: the hopper_results_at_issue run repeats this). Five
// slices reuse stage 0. The kernel as built runs the same shape.
TEST_P(HopperSearchTest, StageReleasedBeforeTheWgmmaWaitFailsTheLaunch) {
  const Attempt attempt(128, 256, 640, 128);
  const SparseSearchArgs x = attempt.args();  // the operands' values do not matter here
  const HopperGemmArgs args =
      hopper_search_gemm_args(x.a_noised, x.b_noised, x.m, x.n, x.k, x.header, x.sync, x.target, x.key, x.rank);
  sim::set_kernel_registers("hopper_gemm_ws", 168);  // the test's copy is not in the figures table
  attempt.prepare(all_ones());
  EXPECT_EQ(run_hopper_gemm_ws(args, nullptr, hopper_gemm_ws_kernel()), cudaSuccess) << sim::last_launch_message();
  ASSERT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
  EXPECT_EQ(attempt.header().get()->state, 1) << "an all-0xff target is met";

  EXPECT_EQ(run_hopper_gemm_ws(args, nullptr, test::hopper_early_release_kernel()), cudaErrorLaunchFailure);
  (void)cudaGetLastError();
  const std::string message = sim::last_launch_message();
  EXPECT_NE(message.find("tovin::hopper_gemm_ws_early_release block ("), std::string::npos) << message;
  EXPECT_NE(message.find("that a wgmma.mma_async of warpgroup "), std::string::npos) << message;
  EXPECT_NE(message.find(" still reads: the stage was released before a wgmma.wait_group retired that wgmma"),
            std::string::npos)
      << message;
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
  // Only the accepted shape launches, and it is the operands' own.
  const Attempt attempt(128, 256, 128, 128);
  const auto search_with = [&](int m, int n, int k, int rank) {
    const SparseSearchArgs x = attempt.args();
    attempt.prepare(all_ones());
    return tovin_hopper_headless_mine_raw(x.a_noised, x.b_noised, m, n, k, x.header, x.sync, x.target, x.key, rank,
                                          nullptr);
  };
  EXPECT_EQ(search_with(128, 256, 128, 64), 1);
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
    EXPECT_EQ(search_with(c.m, c.n, c.k, c.rank), c.result);
    ASSERT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
    EXPECT_EQ(attempt.header().is_clear(), c.result != 0);
  }
  EXPECT_TRUE(hopper_stagger_devices().searched(1));

  const SparseSearchArgs x = attempt.args();
  for (int missing = 0; missing < 6; ++missing) {
    SCOPED_TRACE("null pointer " + std::to_string(missing));
    EXPECT_EQ(tovin_hopper_headless_mine_raw(missing == 0 ? nullptr : x.a_noised, missing == 1 ? nullptr : x.b_noised,
                                             128, 256, 128, missing == 2 ? nullptr : x.header,
                                             missing == 3 ? nullptr : x.sync, missing == 4 ? nullptr : x.target,
                                             missing == 5 ? nullptr : x.key, 128, nullptr),
              1);
  }

  // The fused operation: a refused A or B phase returns at once, before the
  // search; a refused search comes after both noise phases.
  struct FusedCase {
    const char* name;
    int rank;  // of the case's operands
    void (*change)(SparseSearchArgs&);
    bool a_noised, b_noised;
  };
  const FusedCase fused[] = {
      {"null a_idx0", 128, [](SparseSearchArgs& y) { y.a_idx0 = nullptr; }, false, false},
      {"null b_right", 128, [](SparseSearchArgs& y) { y.b_right = nullptr; }, true, false},
      {"rank 64", 64, [](SparseSearchArgs&) {}, true, true},
  };
  for (const FusedCase& c : fused) {
    SCOPED_TRACE(c.name);
    const Attempt operands(128, 256, 128, c.rank);
    SparseSearchArgs y = operands.args();
    c.change(y);
    operands.mark_outputs();
    operands.prepare(all_ones());
    EXPECT_EQ(call_sparse_headless_mine_raw(hopper_sm90_backend.sparse_headless_mine_raw, y, nullptr, nullptr), 1);
    ASSERT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
    EXPECT_EQ(operands.a_written(), c.a_noised);
    EXPECT_EQ(operands.b_written(), c.b_noised);
    EXPECT_TRUE(operands.header().is_clear());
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
  const Attempt attempt(128, 256, 128, 128);
  const SparseSearchArgs x = attempt.args();
  EXPECT_EQ(search(attempt, x, all_ones(), true), cudaErrorNoKernelImageForDevice);
  EXPECT_TRUE(attempt.header().is_clear());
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
  const Attempt attempt(128, 256, 128, 128);
  const SparseSearchArgs x = attempt.args();
  EXPECT_DEATH((void)search(attempt, x, all_ones(), true), expected);
}

}  // namespace
}  // namespace korvane
