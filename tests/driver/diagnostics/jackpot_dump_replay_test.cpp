// The jackpot debug-dump replay over host arrays: a small block tile (64 x 8,
// candidates of 2 rows x 4 columns, 64 threads) whose "GPU" dump the test
// writes from scratch-recomputed products, then breaks in the ways a kernel
// can: a doubled write, another thread's cells, a wrong word, bad geometry.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "driver/candidate_indices.h"
#include "driver/diagnostics/jackpot_dump_replay.h"
#include "proof/sm12_candidate_map.h"

namespace korvane {
namespace {

// With 64 rows each thread owns lane and lane + 32, and with kTileW = 8 in column groups of four
// the block has 2 x 32 = 64 threads, so candidate_thread runs 0 .. 63.
constexpr int32_t kTileH = 64;
constexpr int32_t kTileW = 8;
constexpr int32_t kCells = 8;  // 2 rows x 4 columns
// Columns per candidate: threads 0 .. 31 own tile columns 0 .. 3 and threads 32 .. 63 own columns
// 4 .. 7.
constexpr int32_t kGroup = 4;
constexpr int32_t kThread = 37;  // warp 1, lane 5: rows 5 and 37, columns 4 .. 7
// Every geometry refusal must carry exactly this text, since it is compared verbatim with what()
// and with the replay's caught error.
constexpr char kBadGeometry[] = "invalid jackpot debug transcript geometry";

// Chains a step's XOR into its transcript slot the way the dump does: word = x ^ rotl13(previous
// word in that slot).
uint32_t rotl13(uint32_t w) { return (w << 13) | (w >> 19); }

// Tile rows of the thread t of a 64-row tile: lane and lane + 32; columns (t / 32) * 4 ...
int32_t thread_row(int32_t t, int32_t pair) { return t % 32 + 32 * pair; }
int32_t thread_col(int32_t t, int32_t i) { return (t / 32) * kGroup + i; }

// k = 32 and rank = 8 give four steps with cumulative lengths 8, 16, 24 and 32; a test may change
// k or rank before inputs() to get another step count.
struct Fixture {
  int32_t k = 32;
  int32_t rank = 8;
  std::vector<int8_t> a_tile;  // (64, k)
  std::vector<int8_t> b_tile;  // (8, k)

  Fixture() {
    a_tile.resize(static_cast<size_t>(kTileH) * k);
    b_tile.resize(static_cast<size_t>(kTileW) * k);
    // Deterministic fill patterns; the modulus and offset keep every value in -125 .. 125 for A
    // and -120 .. 120 for B, so the int8 casts never wrap.
    for (size_t i = 0; i < a_tile.size(); ++i) a_tile[i] = static_cast<int8_t>((i * 7 + 3) % 251 - 125);
    for (size_t i = 0; i < b_tile.size(); ++i) b_tile[i] = static_cast<int8_t>((i * 13 + 1) % 241 - 120);
  }

  // Cell (r, c) of the tile summed from scratch over k positions [0, end).
  int32_t product(int32_t r, int32_t c, int32_t end) const {
    int64_t sum = 0;
    // Summed in 64 bits and then cut to the low 32 bits through uint32, the wrap a 32-bit
    // accumulator gives.
    for (int32_t t = 0; t < end; ++t) sum += a_tile[r * k + t] * b_tile[c * k + t];
    return static_cast<int32_t>(static_cast<uint32_t>(sum));
  }

  // Cell v sits on row pair v / 4 and column v % 4 of the thread, so cell 6 of thread 37 is tile
  // row 37, column 6; tile_row and tile_col stay 0 from value-initialisation, which names block
  // (0,0).
  HostSignalHeader header(int32_t thread = kThread) const {
    HostSignalHeader h{};
    h.state = 1;
    h.candidate_thread = thread;
    h.cell_count = kCells;
    for (int32_t v = 0; v < kCells; ++v) {
      h.rows[v] = static_cast<uint16_t>(thread_row(thread, v / kGroup));
      h.cols[v] = static_cast<uint16_t>(thread_col(thread, v % kGroup));
    }
    h.tile_height = kTileH;
    h.tile_width = kTileW;
    return h;
  }

  // What a correct kernel dumps for thread t: cumulative cells, their XOR and the word.
  void dump_thread(DumpReplayInputs& in, int32_t t) const {
    // Clearing first lets a test call this again with another thread and replace the dump instead
    // of appending to it.
    in.entries.clear();
    in.values.clear();
    in.counts.clear();
    uint32_t words[16] = {};
    // The step count is k / rank in integer division, so rank 64 with k 32 writes no entries at
    // all.
    for (int32_t s = 0; s < k / rank; ++s) {
      // Values are cumulative sums over k positions [0, ll), not per-slice sums; at step 1, ll =
      // 16.
      const int32_t ll = (s + 1) * rank;
      uint32_t x = 0;
      for (int32_t v = 0; v < kCells; ++v) {
        const int32_t value = product(thread_row(t, v / kGroup), thread_col(t, v % kGroup), ll);
        in.values.push_back(value);
        in.counts.push_back(1);
        x ^= static_cast<uint32_t>(value);
      }
      // With at most four steps here each slot starts at zero, and since rotl13(0) = 0 each word
      // equals that step's XOR.
      const uint32_t idx = static_cast<uint32_t>(s % 16);
      words[idx] = x ^ rotl13(words[idx]);
      // The entry holds the step, its slot, the XOR, the transcript word and ll; the Divergences
      // cases later corrupt the word and ll.
      in.entries.push_back({0, 0, static_cast<uint32_t>(s), idx, x, words[idx], static_cast<uint32_t>(ll)});
    }
  }

  DumpReplayInputs inputs() const {
    DumpReplayInputs in;
    in.header = header();
    in.k = k;
    in.rank = rank;
    // The flag is false for this 64-row layout; Sm12SubTiles passes true, and its geometry then
    // reports sm12.
    in.indices = opening_indices_from_header(in.header, false);
    in.geometry = jackpot_dump_geometry(in.header, in.indices, kTileH, kTileW, k, rank);
    // a_rows gathers the full k-length A rows named by the opening indices, in index order; b_rows
    // does the same for B rows.
    for (const uint64_t r : in.indices.rows) {
      in.a_rows.insert(in.a_rows.end(), a_tile.begin() + r * k, a_tile.begin() + (r + 1) * k);
    }
    for (const uint64_t c : in.indices.cols) {
      in.b_rows.insert(in.b_rows.end(), b_tile.begin() + c * k, b_tile.begin() + (c + 1) * k);
    }
    // Distinct ramps so the summary shows secret_a0_first8 as -4 .. 3 and secret_b0_first8 as 100
    // .. 107.
    in.raw_a_row.assign(k, 0);
    in.raw_b_row.assign(k, 0);
    for (int32_t i = 0; i < k; ++i) {
      in.raw_a_row[i] = static_cast<int8_t>(i - 4);
      in.raw_b_row[i] = static_cast<int8_t>(100 + i);
    }
    in.a_tile = a_tile;
    in.b_tile = b_tile;
    // The summary prints the seeds as hex: A's as 00 .. 1f, B's as f0 .. ff twice.
    for (int i = 0; i < 32; ++i) {
      in.a_noise_seed[i] = static_cast<uint8_t>(i);
      in.b_noise_seed[i] = static_cast<uint8_t>(0xf0 + i % 16);
    }
    // Dumping the reported thread itself makes an unedited inputs() a correct dump that replays
    // with no divergence.
    dump_thread(in, kThread);
    return in;
  }
};

// The debug GEMM of the rank tile computed on the host; `twice` is a cell it writes twice.
RankOracle host_oracle(int* calls, int32_t twice = -1) {
  // Gets rank tiles a (m x k) and b (n x k), both row-major with k innermost, and returns m * n
  // products with their counts; output index i * n + j equal to twice gets count 2, and calls
  // counts the invocations.
  return [calls, twice](const std::vector<int8_t>& a, const std::vector<int8_t>& b, int32_t m, int32_t n, int32_t k) {
    ++*calls;
    RankOracleResult out;
    for (int32_t i = 0; i < m; ++i) {
      for (int32_t j = 0; j < n; ++j) {
        int32_t sum = 0;
        for (int32_t t = 0; t < k; ++t) sum += a[i * k + t] * b[j * k + t];
        out.c.push_back(sum);
        out.counts.push_back(i * n + j == twice ? 2 : 1);
      }
    }
    return out;
  };
}

// Splits the replay's text into lines without their newlines, and checks that the output ends in a
// newline.
std::vector<std::string> report(const DumpReplayInputs& in, const RankOracle& oracle) {
  std::ostringstream out;
  report_jackpot_dump(in, oracle, out);
  std::vector<std::string> lines;
  std::istringstream text(out.str());
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  EXPECT_EQ(out.str().back(), '\n');
  return lines;
}

// The value of key= in a line ("" when absent).
std::string field(const std::string& line, const std::string& key) {
  // The leading space keeps a key from matching the tail of a longer one; for "a steps=4 x=1" and
  // "steps", at = 1, from = 1 + 5 + 2 = 8, giving "4", and the last field runs to the end because
  // find then returns npos.
  const size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  const size_t from = at + key.size() + 2;
  return line.substr(from, line.find(' ', from) - from);
}

TEST(JackpotDumpReplay, CorrectDumpPrintsTheSummaryAndTheResult) {
  const Fixture f;
  int calls = 0;
  const std::vector<std::string> lines = report(f.inputs(), host_oracle(&calls));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "jackpot_debug block=(0,0) candidate_thread=37 global_block_linear=0 steps=4 first_divergence=-1 "
            "reason=none a_noise_seed=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f "
            "b_noise_seed=f0f1f2f3f4f5f6f7f8f9fafbfcfdfefff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff "
            "secret_a0_first8=-4,-3,-2,-1,0,1,2,3 secret_b0_first8=100,101,102,103,104,105,106,107 "
            "noised_a0_first8=" + std::to_string(f.a_tile[5 * 32]) + "," + std::to_string(f.a_tile[5 * 32 + 1]) + "," +
                std::to_string(f.a_tile[5 * 32 + 2]) + "," + std::to_string(f.a_tile[5 * 32 + 3]) + "," +
                std::to_string(f.a_tile[5 * 32 + 4]) + "," + std::to_string(f.a_tile[5 * 32 + 5]) + "," +
                std::to_string(f.a_tile[5 * 32 + 6]) + "," + std::to_string(f.a_tile[5 * 32 + 7]) +
                " noised_b0_first8=" + std::to_string(f.b_tile[4 * 32]) + "," + std::to_string(f.b_tile[4 * 32 + 1]) +
                "," + std::to_string(f.b_tile[4 * 32 + 2]) + "," + std::to_string(f.b_tile[4 * 32 + 3]) + "," +
                std::to_string(f.b_tile[4 * 32 + 4]) + "," + std::to_string(f.b_tile[4 * 32 + 5]) + "," +
                std::to_string(f.b_tile[4 * 32 + 6]) + "," + std::to_string(f.b_tile[4 * 32 + 7]));
  EXPECT_EQ(lines[1], "jackpot_debug_result all GPU per-step jackpot entries match CPU replay for the winning "
                      "candidate");
  // The oracle is consulted only when the dump diverges.
  EXPECT_EQ(calls, 0);
}

TEST(JackpotDumpReplay, RankAboveKHasNoSteps) {
  Fixture f;
  // 32 / 64 = 0 steps, so the dump is empty, yet the report still prints its two lines.
  f.rank = 64;  // k = 32
  const DumpReplayInputs in = f.inputs();
  EXPECT_EQ(in.entries.size(), 0u);
  int calls = 0;
  const std::vector<std::string> lines = report(in, host_oracle(&calls));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(field(lines[0], "steps"), "0");
  EXPECT_EQ(field(lines[0], "first_divergence"), "-1");
  EXPECT_EQ(field(lines[0], "reason"), "none");
  EXPECT_EQ(lines[1].rfind("jackpot_debug_result ", 0), 0u);
}

// Each break of the dump: the step and reason of the first divergence, the
// first differing cell, the thread whose cells the values are, and the rank
// oracle's verdict on the dumped values of that step.
TEST(JackpotDumpReplay, Divergences) {
  struct Case {
    const char* name;
    void (*breakage)(const Fixture&, DumpReplayInputs&);
    int32_t oracle_twice;  // a cell of the rank tile the oracle writes twice (-1: none)
    std::string step, reason, first_cell_diff, matching, oracle_mismatches, oracle_bad_counts;
  };
  const Case cases[] = {
      {"a cell counted twice at step 1",
       [](const Fixture&, DumpReplayInputs& in) { in.counts[1 * kCells + 3] = 2; }, -1, "1", "gpu_value_count", "3",
       "37", "", ""},
      {"another thread's cells",
       [](const Fixture& f, DumpReplayInputs& in) { f.dump_thread(in, 6); }, -1, "0", "xored_tile", "0", "6", "8",
       "0"},
      {"two values wrong at step 0, entry right",
       [](const Fixture&, DumpReplayInputs& in) {
         // Cells 2 and 5 change while the entry keeps the XOR of the correct values, so the replay
         // stops at cell 2 of step 0, no thread's cells match (-1), and the oracle, whose slice
         // [0, 8) equals the cumulative value at step 0, disagrees in just these two cells.
         in.values[2] += 1;
         in.values[5] ^= 0x100;
       },
       -1, "0", "xored_tile", "2", "-1", "2", "0"},
      {"an entry's word wrong at step 2",
       [](const Fixture&, DumpReplayInputs& in) { in.entries[2].transcript_word ^= 1; }, 5 * 8 + 4, "2",
       "transcript_word", "-1", "37", "8", "1"},
      {"an entry's ll wrong at step 3",
       [](const Fixture&, DumpReplayInputs& in) { in.entries[3].ll = 31; }, -1, "3", "ll_or_transcript_idx", "-1",
       "37", "8", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fixture f;
    DumpReplayInputs in = f.inputs();
    c.breakage(f, in);
    int calls = 0;
    const std::vector<std::string> lines = report(in, host_oracle(&calls, c.oracle_twice));
    // The count depends on the case; the exact figure is checked once first_cell_diff is known.
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(field(lines[0], "first_divergence"), c.step);
    EXPECT_EQ(field(lines[0], "reason"), c.reason);
    const std::string& div = lines[1];
    EXPECT_EQ(div.rfind("jackpot_debug_divergence gpu_block=(0,0) gpu_k_tile=" + c.step + " ", 0), 0u) << div;
    EXPECT_EQ(field(div, "first_cell_diff"), c.first_cell_diff);
    EXPECT_EQ(field(div, "matching_candidate_in_tile"), c.matching);
    // A differing cell adds its first-cell line and products line before the oracle line, giving 8
    // lines instead of 6 and moving the oracle line from index 2 to index 4.
    const bool cell = c.first_cell_diff != "-1";
    ASSERT_EQ(lines.size(), cell ? 8u : 6u);
    const std::string& oracle = lines[cell ? 4 : 2];
    // row_offset=5 and column group 1 place thread 37's candidate: tile row 5, columns 4 .. 7.
    EXPECT_EQ(oracle.rfind("jackpot_debug_rank_oracle candidate_row_group=0 candidate_col_group=1 row_offset=5 ", 0),
              0u)
        << oracle;
    if (!c.oracle_mismatches.empty()) {
      // The oracle covers only the step's k slice: it agrees with cumulative values only at step 0.
      EXPECT_EQ(field(oracle, "oracle_vs_dump_mismatches"), c.oracle_mismatches);
      EXPECT_EQ(field(oracle, "oracle_bad_counts"), c.oracle_bad_counts);
    }
    // The last three lines are the accumulator dumps in every divergent report.
    EXPECT_EQ(lines[lines.size() - 3].rfind(" gpu_accum128=", 0), 0u);
    EXPECT_EQ(lines[lines.size() - 2].rfind(" gpu_accum128_counts=", 0), 0u);
    EXPECT_EQ(lines[lines.size() - 1].rfind(" cpu_accum128=", 0), 0u);
    // Exactly one oracle call per divergent report.
    EXPECT_EQ(calls, 1);
  }
}

// The first differing cell's own lines: its row and column in the candidate,
// both values and the count, then the rank products of that step.
TEST(JackpotDumpReplay, FirstCellLines) {
  const Fixture f;
  DumpReplayInputs in = f.inputs();
  // Index 1 * 8 + 6 is cell 6 of step 1's block of eight values; 6 / 4 = 1 and 6 % 4 = 2, which is
  // tile row 37 and column 4 + 2 = 6.
  in.counts[1 * kCells + 6] = 2;  // step 1, second row, column 2
  int calls = 0;
  const std::vector<std::string> lines = report(in, host_oracle(&calls));
  ASSERT_EQ(lines.size(), 8u);
  // Only the count was broken, so the GPU and CPU accumulators agree at step 1's cumulative length
  // of 16.
  const int32_t value = f.product(37, 6, 16);
  EXPECT_EQ(lines[2], "jackpot_debug_first_cell rr=1 col=2 gpu_accum=" + std::to_string(value) +
                          " cpu_accum=" + std::to_string(value) + " gpu_count=2");
  std::string products = " cpu_products128=";
  // The products cover only step 1's slice, k positions 8 .. 15, not the cumulative range.
  for (int32_t t = 0; t < 8; ++t) {
    products += (t ? "," : "") + std::to_string(f.a_tile[37 * 32 + 8 + t] * f.b_tile[6 * 32 + 8 + t]);
  }
  EXPECT_EQ(lines[3], products);
  std::string counts = " gpu_accum128_counts=";
  for (int32_t v = 0; v < kCells; ++v) counts += std::string(v ? "," : "") + (v == 6 ? "2" : "1");
  EXPECT_EQ(lines[6], counts);
}

TEST(JackpotDumpReplay, BadGeometryIsRefusedBeforeAnyIndexing) {
  struct Case {
    const char* name;
    void (*edit)(HostSignalHeader&);
    int32_t k = 32;
  };
  // With 64 threads, 64 is the first thread past the block; height 32 leaves no row lane + 32; 258
  // cells exceeds what a report holds.
  const Case cases[] = {
      {"no cells", [](HostSignalHeader& h) { h.cell_count = 0; }},
      {"one cell", [](HostSignalHeader& h) { h.cell_count = 1; }},
      {"odd cells", [](HostSignalHeader& h) { h.cell_count = 7; }},
      {"more cells than a report holds", [](HostSignalHeader& h) { h.cell_count = 258; }},
      {"width not a multiple of the group", [](HostSignalHeader& h) { h.tile_width = 6; }},
      {"height 32", [](HostSignalHeader& h) { h.tile_height = 32; }},
      {"height 0", [](HostSignalHeader& h) { h.tile_height = 0; }},
      {"thread past the block", [](HostSignalHeader& h) { h.candidate_thread = 64; }},
      {"negative thread", [](HostSignalHeader& h) { h.candidate_thread = -1; }},
      {"tile row past m", [](HostSignalHeader& h) { h.tile_row = 1; }},
      {"tile column past n", [](HostSignalHeader& h) { h.tile_col = 1; }},
      {"cells not the grid of their rows and columns", [](HostSignalHeader& h) { h.rows[7] = 9; }},
      {"one row", [](HostSignalHeader& h) { h.rows[4] = h.rows[5] = h.rows[6] = h.rows[7] = 5; }},
      {"k below 8", [](HostSignalHeader&) {}, 4},
  };
  const Fixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostSignalHeader h = f.header();
    c.edit(h);
    const OpeningIndices indices = opening_indices_from_header(h, false);
    try {
      // The shape passed is one tile of 64 x 8, so tile_row or tile_col 1 falls outside it.
      jackpot_dump_geometry(h, indices, kTileH, kTileW, c.k, 8);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), kBadGeometry);
    }
  }
  // The geometry of a good header: T = (8 / 4) * (64 / 64) * 32 threads.
  const HostSignalHeader h = f.header();
  const DumpGeometry geo = jackpot_dump_geometry(h, opening_indices_from_header(h, false), kTileH, kTileW, 32, 8);
  // 32 / 8 gives 4 steps; base for thread 37 is 37 * 4 = 148.
  EXPECT_EQ(geo.steps, 4);
  EXPECT_EQ(geo.threads, 64);
  EXPECT_EQ(geo.base, 37 * 4);
}

// Compute capability 12: a 128 x 256 tile of 8 x 16 sub-tiles. A dump of the
// reported candidate's cells matches; a dump of another candidate's names that
// candidate, and the rank oracle line places the reported one by (u, v).
TEST(JackpotDumpReplay, Sm12SubTiles) {
  constexpr int32_t kK = 16;
  constexpr int32_t kRank = 8;
  constexpr int32_t kReported = 0x83;  // u = 0, v = 22
  constexpr int32_t kOther = 0x5e;     // u = 7, v = 12
  // The same fill patterns as Fixture, over the sm12 tile sizes.
  std::vector<int8_t> a_tile(kSm12TileRows * kK), b_tile(kSm12TileColumns * kK);
  for (size_t i = 0; i < a_tile.size(); ++i) a_tile[i] = static_cast<int8_t>((i * 7 + 3) % 251 - 125);
  for (size_t i = 0; i < b_tile.size(); ++i) b_tile[i] = static_cast<int8_t>((i * 13 + 1) % 241 - 120);
  // Summed in int32 with no truncation step, unlike Fixture::product.
  auto product = [&](int32_t r, int32_t c, int32_t end) {
    int32_t sum = 0;
    for (int32_t t = 0; t < end; ++t) sum += a_tile[r * kK + t] * b_tile[c * kK + t];
    return sum;
  };
  HostSignalHeader h{};
  h.state = 1;
  h.candidate_thread = kReported;
  h.cell_count = kSm12CandidateCells;
  h.tile_height = kSm12TileRows;
  h.tile_width = kSm12TileColumns;
  DumpReplayInputs in;
  in.header = h;
  in.k = kK;
  in.rank = kRank;
  in.indices = opening_indices_from_header(h, true);
  in.geometry = jackpot_dump_geometry(h, in.indices, kSm12TileRows, kSm12TileColumns, kK, kRank);
  EXPECT_TRUE(in.geometry.sm12);
  EXPECT_EQ(in.geometry.threads, 256);
  for (const uint64_t r : in.indices.rows) in.a_rows.insert(in.a_rows.end(), &a_tile[r * kK], &a_tile[(r + 1) * kK]);
  for (const uint64_t c : in.indices.cols) in.b_rows.insert(in.b_rows.end(), &b_tile[c * kK], &b_tile[(c + 1) * kK]);
  // The raw rows stay zero; this test checks only the dumps.
  in.raw_a_row.assign(kK, 0);
  in.raw_b_row.assign(kK, 0);
  in.a_tile = a_tile;
  in.b_tile = b_tile;
  auto dump = [&](int32_t thread) {
    in.entries.clear();
    in.values.clear();
    in.counts.clear();
    uint32_t words[16] = {};
    for (int32_t s = 0; s < kK / kRank; ++s) {
      const int32_t ll = (s + 1) * kRank;
      uint32_t x = 0;
      for (int32_t c = 0; c < kSm12CandidateCells; ++c) {
        const int32_t v = product(sm12_candidate_row(thread, c), sm12_candidate_column(thread, c), ll);
        in.values.push_back(v);
        in.counts.push_back(1);
        x ^= static_cast<uint32_t>(v);
      }
      // The step indexes the slot directly; with 16 / 8 = 2 steps it stays in range and each word
      // equals its XOR.
      words[s] = x ^ rotl13(words[s]);
      in.entries.push_back({0, 0, static_cast<uint32_t>(s), static_cast<uint32_t>(s), x, words[s],
                            static_cast<uint32_t>(ll)});
    }
  };
  int calls = 0;
  dump(kReported);
  // The reported candidate's own dump matches, so this report makes no oracle call.
  std::vector<std::string> lines = report(in, host_oracle(&calls));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(field(lines[0], "first_divergence"), "-1");

  dump(kOther);
  // The other candidate's dump diverges at step 0; the replay names that candidate, while the
  // oracle line still places the reported one by its column group.
  lines = report(in, host_oracle(&calls));
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(field(lines[0], "first_divergence"), "0");
  EXPECT_EQ(field(lines[1], "matching_candidate_in_tile"), std::to_string(kOther));
  EXPECT_EQ(lines[4].rfind("jackpot_debug_rank_oracle candidate_row_group=0 candidate_col_group=11 row_offset=0 "
                           "oracle_vs_dump_mismatches=128 oracle_bad_counts=0",
                           0),
            0u)
      << lines[4];
  // One call in total across both reports, since only the second one diverged.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace korvane
