// The debug modes through the real binary on simulated devices, one row per
// backend that runs here: --dump-coords, --debug-gemm-tile and, for backends
// with a debug search, --debug-dump. A backend that gains a mode joins its
// table with one row.

#include "app/spawn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

namespace korvane {
namespace {

using testing_support::ChildResult;
using testing_support::run_korvane;

#if KORVANE_CPU_DEVICE

struct BackendRow {
  const char* force;    // --force-backend word
  const char* devices;  // KORVANE_SIM_DEVICES
  const char* table;    // MiningBackend::name
  int threads;          // search block threads in the coordinate dump
  int n = 128;          // --n of a search run: one tile column
};

constexpr const char kCmp[] = "8.0:NVIDIA CMP 170HX:70";

// Backends whose coordinate dump and debug GEMM run on the CPU device.
const BackendRow kDebugTileBackends[] = {
    {"volta", "7.0", "volta_sm70", 128},
    {"cmp170hx-dp2a", kCmp, "cmp170hx_dp2a_int", 128},
    {"cmp170hx-scalar", kCmp, "cmp170hx_scalar_int", 128},
    {"turing", "7.5", "turing_sm75", 128},
    {"ampere", "8.6", "ampere_sm8x", 128},
    {"cmp170hx", kCmp, "cmp170hx_sm80", 128},
    {"ada", "8.9", "ada_sm89", 256, 256},
    {"blackwell", "12.0", "blackwell_sm120", 256, 256},
    {"hopper", "9.0", "hopper_sm90", 256, 256},
    {"blackwell-native", "12.0", "blackwell_native_sm120", 256, 256},
};

// Backends with the debug search (sparse_headless_mine_debug) whose reports
// the replay reads: the default kernel family, and on compute capability 12
// the 8 x 16 sub-tiles of blackwell_sm120 and the Blackwell-native search
// (whose debug search is the fallback kernel's dump instance, also on 12.0).
const BackendRow kDebugDumpBackends[] = {
    {"volta", "7.0", "volta_sm70", 128},
    {"cmp170hx-dp2a", kCmp, "cmp170hx_dp2a_int", 128},
    {"cmp170hx-scalar", kCmp, "cmp170hx_scalar_int", 128},
    {"turing", "7.5", "turing_sm75", 128},
    {"ampere", "8.6", "ampere_sm8x", 128},
    {"cmp170hx", kCmp, "cmp170hx_sm80", 128},
    {"ada", "8.9", "ada_sm89", 256, 256},
    {"blackwell", "12.0", "blackwell_sm120", 256, 256},
    {"blackwell-native", "12.0", "blackwell_native_sm120", 256, 256},
    {"blackwell-native", "12.1", "blackwell_native_sm120", 256, 256},
};

// The found_candidate line's cell counts of a backend's candidates.
const char* candidate_cells(const BackendRow& row) {
  return std::string(row.devices).rfind("12.", 0) == 0 ? "rows=8 cols=16" : "rows=2 cols=64";
}

ChildResult run(const BackendRow& row, std::vector<std::string> args) {
  args.insert(args.begin(), {"--force-backend", row.force});
  return run_korvane(args, {{"KORVANE_SIM_DEVICES", row.devices}, {"TOVIN_XK_OFF", "1"}});
}

std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return found;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The one-shot runs before the pool, the workspace and the "starting" line.
void expect_one_shot_only(const ChildResult& r) {
  EXPECT_EQ(r.out.find("starting profile_m="), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("workspace_ready"), std::string::npos) << r.out;
}

TEST(DebugModesBinary, DumpCoords) {
  for (const BackendRow& row : kDebugTileBackends) {
    SCOPED_TRACE(row.table);
    const ChildResult r = run(row, {"--dry-run", "--dump-coords"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    expect_one_shot_only(r);
    EXPECT_NE(r.out.find(std::string("\nbackend=") + row.table + " threads=" + std::to_string(row.threads) +
                         " values_per_thread=128\n"),
              std::string::npos)
        << r.out;
    // Each warp holds 32 threads' 128 cells; each thread touches one candidate or more.
    const std::vector<std::string> warps = lines_starting(r.out, "warp=");
    ASSERT_EQ(warps.size(), static_cast<size_t>(row.threads / 32)) << r.out;
    // Every thread holds the cells of one whole candidate of the family its
    // backend mines (on compute capability 12 an 8 x 16 sub-tile).
    for (const std::string& w : warps) {
      EXPECT_TRUE(std::regex_match(w, std::regex(R"(warp=\d+ coords=4096 first=\d+,\d+ last=\d+,\d+ )"
                                                 R"(max_unique_candidates_per_thread=1)")))
          << w;
    }
    const std::vector<std::string> threads = lines_starting(r.out, "thread=");
    ASSERT_EQ(threads.size(), 8u);
    for (const std::string& t : threads) EXPECT_EQ(std::count(t.begin(), t.end(), '('), 64) << t;
    EXPECT_EQ(threads[0].substr(threads[0].size() - 4), " ...");
  }
}

TEST(DebugModesBinary, DebugGemmTile) {
  for (const BackendRow& row : kDebugTileBackends) {
    SCOPED_TRACE(row.table);
    const ChildResult r = run(row, {"--dry-run", "--debug-gemm-tile", "--k", "4096"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    expect_one_shot_only(r);
    EXPECT_EQ(lines_starting(r.out, "debug_gemm_tile "),
              std::vector<std::string>{"debug_gemm_tile k=4096 mismatches=0 bad_counts=0"})
        << r.out;

    const ChildResult refused = run(row, {"--dry-run", "--debug-gemm-tile", "--k", "96"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("component=miner error=\"--debug-gemm-tile requires --k multiple of 64\""),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(lines_starting(refused.out, "debug_gemm_tile"), std::vector<std::string>{});
  }
}

TEST(DebugModesBinary, DebugDump) {
  for (const BackendRow& row : kDebugDumpBackends) {
    SCOPED_TRACE(row.table);
    const ChildResult r = run(row, {"--debug-dump", "--m", "256", "--n", std::to_string(row.n), "--k", "1024",
                                    "--rank", "128", "--max-attempts", "2"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The all-ones target makes every attempt hit; each hit is replayed.
    EXPECT_EQ(occurrences(r.out, std::string(" component=share found_candidate ") + candidate_cells(row) + " "), 2u)
        << r.out;
    const std::vector<std::string> summaries = lines_starting(r.out, "jackpot_debug block=(");
    ASSERT_EQ(summaries.size(), 2u) << r.out;
    for (const std::string& s : summaries) {
      EXPECT_TRUE(std::regex_search(s, std::regex(" global_block_linear=\\d+ steps=8 first_divergence=-1 reason=none "
                                                  "a_noise_seed=[0-9a-f]{64} b_noise_seed=[0-9a-f]{64} "
                                                  "secret_a0_first8=(-?\\d+,){7}-?\\d+ ")))
          << s;
    }
    EXPECT_EQ(lines_starting(r.out, "jackpot_debug_result all GPU per-step jackpot entries match CPU replay for the "
                                    "winning candidate")
                  .size(),
              2u);
    EXPECT_EQ(lines_starting(r.out, "jackpot_debug_divergence").size(), 0u);
  }
}

TEST(DebugModesBinary, DebugDumpOnHopperSkipsTheEmptyDumpInsteadOfReportingADivergence) {
  // The Hopper search keeps no per-step dump: its hits are not compared against
  // the untouched dump buffers.
  const BackendRow hopper{"hopper", "9.0", "hopper_sm90", 256, 256};
  const ChildResult r = run(hopper, {"--debug-dump", "--m", "256", "--n", "256", "--k", "1024", "--rank", "128",
                                     "--max-attempts", "2"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(occurrences(r.out, " component=share found_candidate rows=2 cols=64 "), 2u) << r.out;
  // The replay's own line, on standard output with its other lines, once per hit.
  EXPECT_EQ(lines_starting(r.out, "jackpot_debug"),
            std::vector<std::string>(2, "jackpot_debug skipped backend=hopper_sm90 reason=no_per_step_dump"))
      << r.out;
  EXPECT_EQ(r.err.find("jackpot_debug"), std::string::npos) << r.err;
}

TEST(DebugModesBinary, DebugDumpOnAnXkCardReadsTheHitsOfItsOwnSearch) {
  // On a card that mines with xk the dump's search is the card's backend's, in
  // the xk profile's shape; xk finds nothing there, so the hits are read from
  // that search's report: every attempt hits against the all-ones target.
  const ChildResult r = run_korvane({"--debug-dump", "--max-attempts", "2", "--status-interval", "1", "--debug-log"},
                                    {{"KORVANE_SIM_DEVICES", "8.6"}, {"TOVIN_XK_M", "256"}, {"TOVIN_XK_N", "256"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(occurrences(r.out, " component=xk xk_pipeline_gate xk_on=1 use_stratum=0 dry_run=1 env=0\n"), 1u) << r.out;
  EXPECT_EQ(occurrences(r.out, " component=miner backend=ampere_sm8x\n"), 1u) << r.out;
  EXPECT_EQ(occurrences(r.out, " component=share found_candidate rows=2 cols=64 "), 2u) << r.out;
  EXPECT_EQ(occurrences(r.out, " component=miner status attempts=2 hits=2 "), 1u) << r.out;
  const std::vector<std::string> summaries = lines_starting(r.out, "jackpot_debug block=(");
  ASSERT_EQ(summaries.size(), 2u) << r.out;
  for (const std::string& s : summaries) {
    EXPECT_NE(s.find(" steps=16 first_divergence=-1 reason=none "), std::string::npos) << s;
  }
  EXPECT_EQ(lines_starting(r.out, "jackpot_debug_result all GPU per-step jackpot entries match CPU replay").size(),
            2u);
}

TEST(DebugModesBinary, NativeExactRankTile) {
  // The three exact kernels, their owner sequence over k = 4096 and the
  // backend's debug GEMM agree with the CPU on every candidate.
  const BackendRow native{"blackwell-native", "12.0", "blackwell_native_sm120", 0};
  const ChildResult r = run(native, {"--dry-run", "--debug-native-exact-rank-tile"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> lines = lines_starting(r.out, "debug_native_exact_rank_tile ");
  ASSERT_EQ(lines.size(), 1u) << r.out << r.err;
  EXPECT_EQ(lines[0],
            "debug_native_exact_rank_tile candidates=256 hash_mismatches=0 transcript_mismatches=0 "
            "owner_hash_mismatches=0 owner_transcript_mismatches=0 backend_hash_mismatches=0 backend_bad_counts=0 "
            "full_rank_steps=32 full_owner_transcript_mismatches=0 full_tile_hash_mismatches=0 "
            "full_tile_transcript_mismatches=0");
}

#endif

}  // namespace
}  // namespace korvane
