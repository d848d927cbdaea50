// The one-shot debug modes' host side over host arrays: the coordinate dump's
// analysis and limits, the GEMM tile comparison, the test operands and the
// native-exact geometry.

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/backend_tables.h"
#include "driver/diagnostics/coord_dump_report.h"
#include "driver/diagnostics/debug_tile.h"
#include "driver/diagnostics/gemm_tile_report.h"
#include "driver/diagnostics/native_exact_report.h"
#include "support/thrown_text.h"

namespace korvane {
namespace {

// A dump of T threads whose value v of thread t sits at (row, col) = (t + v, 2v + t % 3).
struct Dump {
  std::vector<uint16_t> rows, cols;
  explicit Dump(int32_t threads) {
    rows.resize(static_cast<size_t>(threads) * kCoordSlotsPerThread);
    cols.resize(rows.size());
    for (int32_t t = 0; t < threads; ++t) {
      for (int32_t v = 0; v < kCoordSlotsPerThread; ++v) {
        rows[t * kCoordSlotsPerThread + v] = static_cast<uint16_t>(t + v);
        cols[t * kCoordSlotsPerThread + v] = static_cast<uint16_t>(2 * v + t % 3);
      }
    }
  }
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(CoordDumpReport, FortyThreadsMakeOneWarpLineAndEightThreadLines) {
  const Dump d(40);
  const std::vector<std::string> lines = lines_of(coord_dump_report("volta_sm70", 40, 3, d.rows, d.cols));
  ASSERT_EQ(lines.size(), 1u + 1u + 8u);
  EXPECT_EQ(lines[0], "backend=volta_sm70 threads=40 values_per_thread=3");
  // Threads 0..31, values 0..2: rows t + v (0..33), columns 2v + t % 3; every
  // pair distinct except where t + v and 2v + t % 3 repeat.
  EXPECT_EQ(lines[1].rfind("warp=0 coords=", 0), 0u);
  EXPECT_NE(lines[1].find(" first=0,0 last=33,5 max_unique_candidates_per_thread=3"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], "thread=0 (0,0) (1,2) (2,4)");
  EXPECT_EQ(lines[9], "thread=7 (7,1) (8,3) (9,5)");
}

TEST(CoordDumpReport, ValueCounts) {
  const Dump d(32);
  const std::vector<std::string> none = lines_of(coord_dump_report("x", 32, 0, d.rows, d.cols));
  ASSERT_EQ(none.size(), 10u);
  EXPECT_EQ(none[1], "warp=0 coords=0 max_unique_candidates_per_thread=0");
  for (int t = 0; t < 8; ++t) EXPECT_EQ(none[2 + t], "thread=" + std::to_string(t));

  const std::vector<std::string> many = lines_of(coord_dump_report("x", 32, 100, d.rows, d.cols));
  const std::string& thread3 = many[5];
  EXPECT_EQ(std::count(thread3.begin(), thread3.end(), '('), 64);
  EXPECT_EQ(thread3.rfind("thread=3 (3,0) (4,2) ", 0), 0u) << thread3;
  EXPECT_EQ(thread3.substr(thread3.size() - 13), " (66,126) ...");
}

TEST(CoordDumpReport, CandidateKeys) {
  EXPECT_EQ(coord_candidate_key(5, 70), 69);
  EXPECT_EQ(coord_candidate_key(37, 127), 69);  // same row pair and column group
  EXPECT_EQ(coord_candidate_key(69, 70), 101);  // the next 64-row block
  // One thread holding rows 5 and 37 in columns 70 and 127 touches one candidate;
  // adding row 69 in column 70 makes two.
  Dump d(32);
  const uint16_t cells[][2] = {{5, 70}, {37, 127}, {5, 127}, {69, 70}};
  for (int v = 0; v < 4; ++v) {
    d.rows[v] = cells[v][0];
    d.cols[v] = cells[v][1];
  }
  for (int t = 1; t < 32; ++t) {
    for (int v = 0; v < 4; ++v) {
      d.rows[t * kCoordSlotsPerThread + v] = 5;
      d.cols[t * kCoordSlotsPerThread + v] = 70;
    }
  }
  EXPECT_NE(coord_dump_report("x", 32, 3, d.rows, d.cols).find(" max_unique_candidates_per_thread=1\n"),
            std::string::npos);
  EXPECT_NE(coord_dump_report("x", 32, 4, d.rows, d.cols).find(" max_unique_candidates_per_thread=2\n"),
            std::string::npos);
}

// The sub-tile key: rows u + 16t and the column pairs v + 32t, v + 32t + 1 of
// one 8 x 16 candidate are one key; the next column pair or row is another.
TEST(CoordDumpReport, SubTileKeys) {
  Dump d(32);
  const uint16_t cells[][2] = {{5, 70}, {21, 71}, {117, 230}, {5, 72}, {6, 70}};
  for (int t = 0; t < 32; ++t) {
    for (int v = 0; v < 5; ++v) {
      d.rows[t * kCoordSlotsPerThread + v] = t == 0 ? cells[v][0] : 5;
      d.cols[t * kCoordSlotsPerThread + v] = t == 0 ? cells[v][1] : 70;
    }
  }
  EXPECT_EQ(coord_sub_tile_key(5, 70), coord_sub_tile_key(117, 230));
  for (int v = 3; v <= 5; ++v) {
    const std::string report = coord_dump_report("x", 32, v, d.rows, d.cols, coord_sub_tile_key);
    EXPECT_NE(report.find(" max_unique_candidates_per_thread=" + std::to_string(v - 2) + "\n"), std::string::npos)
        << report;
  }
}

// The Hopper key: rows R and R + 8 in the column pairs 2q + 8p of one q.
TEST(CoordDumpReport, HopperKeys) {
  EXPECT_EQ(coord_hopper_key(3, 2), coord_hopper_key(11, 251));
  EXPECT_EQ(coord_hopper_key(3, 2), coord_hopper_key(3, 3));
  for (const auto& other : {std::pair{3, 4}, std::pair{19, 2}, std::pair{4, 2}, std::pair{67, 2}}) {
    EXPECT_NE(coord_hopper_key(3, 2), coord_hopper_key(other.first, other.second))
        << other.first << "," << other.second;
  }
}

TEST(CoordDumpReport, MetadataLimits) {
  EXPECT_EQ(checked_coord_threads("b", 128, 0, 256), 256);
  EXPECT_EQ(checked_coord_threads("b", 256, 1024, 128), 1024);
  EXPECT_EQ(checked_coord_threads("b", 0, -5, 128), 128);
  // V is checked before T is defaulted: V = 300 fails even with T = 0.
  EXPECT_EQ(test_support::thrown_text([] { checked_coord_threads("ada_sm89", 300, 0, 256); }),
            "dump_headless_coords returned invalid values_per_thread=300 for backend ada_sm89 (max supported by host "
            "dump is 256)");
  EXPECT_EQ(test_support::thrown_text([] { checked_coord_threads("b", -1, 128, 128); }),
            "dump_headless_coords returned invalid values_per_thread=-1 for backend b (max supported by host dump "
            "is 256)");
  EXPECT_EQ(test_support::thrown_text([] { checked_coord_threads("b", 128, 1025, 128); }),
            "dump_headless_coords returned invalid thread count=1025 for backend b (max supported by host dump is "
            "1024)");
}

TEST(DebugOperands, Patterns) {
  const std::vector<int8_t> a = debug_operand_a(2, 64);
  const std::vector<int8_t> b = debug_operand_b(2, 64);
  ASSERT_EQ(a.size(), 128u);
  // Element x counts over the whole buffer: A = (17x + 3) mod 127 - 63.
  EXPECT_EQ(a[0], 3 - 63);
  EXPECT_EQ(a[1], 20 - 63);
  EXPECT_EQ(a[8], (17 * 8 + 3) % 127 - 63);
  EXPECT_EQ(a[100], (17 * 100 + 3) % 127 - 63);
  EXPECT_EQ(b[0], 11 - 63);
  EXPECT_EQ(b[127], (29 * 127 + 11) % 127 - 63);
}

TEST(GemmTileReport, Lines) {
  constexpr int32_t kM = 2, kN = 3, kK = 64;
  const std::vector<int8_t> a = debug_operand_a(kM, kK);
  const std::vector<int8_t> b = debug_operand_b(kN, kK);
  std::vector<int32_t> c(kM * kN);
  for (int32_t i = 0; i < kM; ++i) {
    for (int32_t j = 0; j < kN; ++j) {
      int32_t sum = 0;
      for (int32_t t = 0; t < kK; ++t) sum += a[i * kK + t] * b[j * kK + t];
      c[i * kN + j] = sum;
    }
  }
  std::vector<int32_t> counts(kM * kN, 1);
  EXPECT_EQ(gemm_tile_report(kK, kM, kN, a, b, c, counts), "debug_gemm_tile k=64 mismatches=0 bad_counts=0\n");
  counts[4] = 2;  // right values, one cell counted twice
  EXPECT_EQ(gemm_tile_report(kK, kM, kN, a, b, c, counts),
            "debug_gemm_tile k=64 mismatches=0 bad_counts=1 first=(-1,-1) gpu=0 cpu=0 count=0\n");
  const int32_t right = c[5];
  c[5] += 7;
  c[2] -= 1;
  EXPECT_EQ(gemm_tile_report(kK, kM, kN, a, b, c, counts),
            "debug_gemm_tile k=64 mismatches=2 bad_counts=1 first=(0,2) gpu=" + std::to_string(c[2]) +
                " cpu=" + std::to_string(c[2] + 1) + " count=1\n");
  EXPECT_EQ(c[5], right + 7);
}

TEST(GemmTileReport, Depths) {
  for (const int32_t k : {64, 128, 4096}) EXPECT_NO_THROW(check_gemm_tile_depth(k));
  for (const int32_t k : {96, 0, -64, 1}) {
    EXPECT_EQ(test_support::thrown_text([k] { check_gemm_tile_depth(k); }), "--debug-gemm-tile requires --k multiple of 64");
  }
}

int geometry_n() { return 256; }
int geometry_group_48() { return 48; }
int geometry_m_96() { return 96; }
int geometry_zero() { return 0; }

TEST(NativeExactReport, Geometry) {
  // No geometry slots: 128 x 256, depth 128, column group 64.
  const NativeExactGeometry g = native_exact_geometry(volta_sm70_backend);
  EXPECT_EQ(g.candidates, 4 * 2 * 32);
  EXPECT_EQ(g.full_steps, 32);
  // The native tables answer the same.
  const NativeExactGeometry native = native_exact_geometry(blackwell_native_sm120_backend);
  EXPECT_EQ(native.candidates, 256);
  EXPECT_EQ(native.full_steps, 32);
  // Turing's 128 x 128 tile holds no 8 x 16 sub-tiles of the native search.
  EXPECT_EQ(test_support::thrown_text([] { native_exact_geometry(turing_sm75_backend); }),
            "blackwell-native exact debug received invalid tile geometry");

  const DebugGeometryFn bad[][4] = {
      {nullptr, geometry_n, nullptr, geometry_group_48},
      {geometry_m_96, nullptr, nullptr, nullptr},
      {nullptr, nullptr, geometry_zero, nullptr},
      {nullptr, nullptr, nullptr, geometry_zero},
  };
  for (const auto& slots : bad) {
    MiningBackend table = volta_sm70_backend;
    table.debug_tile_m = slots[0];
    table.debug_tile_n = slots[1];
    table.debug_tile_k = slots[2];
    table.debug_col_group = slots[3];
    EXPECT_EQ(test_support::thrown_text([&] { native_exact_geometry(table); }),
              "blackwell-native exact debug received invalid tile geometry");
  }
}

TEST(NativeExactReport, StartWords) {
  const std::vector<uint32_t> words = native_exact_start_words(256);
  ASSERT_EQ(words.size(), 4096u);
  EXPECT_EQ(words[0], static_cast<uint32_t>(-1640531527));
  EXPECT_EQ(words[1], 73244475u - 1640531527u);
  EXPECT_EQ(words[4095], static_cast<uint32_t>(73244475ull * 4095ull - 1640531527ull));
}

}  // namespace
}  // namespace korvane
