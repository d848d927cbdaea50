// The GEMM replay check over fixtures in memory: meta parsing, the refusals
// (short or oversized files, no k, no rank), the three layouts' MATCH lines
// with their counts, NO MATCH, and B row 256 of layout 3; and over a fixture
// directory, which it reads only as far as it uses it.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "oracle.h"
#include "proof/gemm_replay_check.h"
#include "proof/opening_indices.h"
#include "proof/tile_transcript.h"

namespace korvane {
namespace {

constexpr int32_t kK = 16;
constexpr int32_t kRank = 8;

struct Output {
  std::vector<std::string> lines;
  int code = -1;
};

Output check(const ReplayFixture& f, int32_t rank = kRank) {
  Output out;
  out.code = check_replay_fixture(f, rank, [&](const std::string& line) { out.lines.push_back(line); });
  return out;
}

// 128 rows of A and 256 of B, k = 16, every byte zero; key 0x40.., target all 0xff.
ReplayFixture zero_fixture() {
  ReplayFixture f;
  f.meta = {256, 512, kK, 0, 1};
  f.a.assign(128 * kK, 0);
  f.b.assign(256 * kK, 0);
  f.key.assign(32, 0);
  for (int i = 0; i < 32; ++i) f.key[i] = static_cast<uint8_t>(0x40 + i);
  f.target.assign(32, 0xff);
  return f;
}

Hash32 key_of(const ReplayFixture& f) {
  Hash32 key{};
  std::copy_n(f.key.begin(), 32, key.begin());
  return key;
}

std::vector<uint8_t> pack_rows(const std::vector<uint8_t>& file, const std::vector<int32_t>& rows) {
  std::vector<uint8_t> out;
  for (const int32_t r : rows) out.insert(out.end(), file.begin() + r * kK, file.begin() + (r + 1) * kK);
  return out;
}

// The hash of the cells of the given rows. When these are a candidate's only
// non-zero rows, every other cell's accumulators are zero and drop out of the
// XOR, so this is the candidate's hash whatever its size.
Hash32 cells_hash(const ReplayFixture& f, const std::vector<int32_t>& a_rows, const std::vector<int32_t>& b_rows) {
  OpeningIndices counts;
  counts.rows.resize(a_rows.size());
  counts.cols.resize(b_rows.size());
  return compute_tile_transcript(pack_rows(f.a, a_rows), pack_rows(f.b, b_rows), counts, key_of(f), kK, kRank);
}

Hash32 zero_hash(const ReplayFixture& f) { return cells_hash(f, {}, {}); }

void set_row(std::vector<uint8_t>& bytes, int32_t row, uint8_t seed) {
  for (int32_t i = 0; i < kK; ++i) bytes[row * kK + i] = static_cast<uint8_t>(seed + 37 * i);
}

TEST(GemmReplayCheck, MetaValues) {
  using enum ReplayMetaStop;
  struct Case {
    const char* text;
    ReplayMeta expected;
  };
  const Case cases[] = {
      {"m 256 n 256 k 4096 tm 0 tn 1", {256, 256, 4096, 0, 1, Complete, 0}},
      {"any\t-1\nthing 2 at 3 all 4 x 5 extra 6", {-1, 2, 3, 4, 5, Complete, 0}},
      {"m 1 n two k 3 a 4 b 5", {1, 0, 0, 0, 0, Unreadable, 1}},  // an unreadable value ends the reading
      {"m 1 n 99999999999 k 3", {1, 0, 0, 0, 0, Unreadable, 1}},   // so does one beyond 32 bits
      {"m 99999999999", {0, 0, 0, 0, 0, Unreadable, 0}},           // also at the end of the text
      {"m 7 n", {7, 0, 0, 0, 0, Ended, 1}},
      {"m 7 n 8 k 9 tm 1 tn  \n", {7, 8, 9, 1, 0, Ended, 4}},
      {"m", {0, 0, 0, 0, 0, Ended, 0}},
      {" \n", {0, 0, 0, 0, 0, Ended, 0}},
      {"", {0, 0, 0, 0, 0, Ended, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ReplayMeta meta = parse_replay_meta(c.text);
    EXPECT_EQ(meta.m, c.expected.m);
    EXPECT_EQ(meta.n, c.expected.n);
    EXPECT_EQ(meta.k, c.expected.k);
    EXPECT_EQ(meta.tile1, c.expected.tile1);
    EXPECT_EQ(meta.tile2, c.expected.tile2);
    EXPECT_EQ(meta.stop, c.expected.stop);
    EXPECT_EQ(meta.stopped_at, c.expected.stopped_at);
  }
}

// Fixtures that cannot be checked end with result 2 after the first line, which
// always comes first and reports the sizes as read.
TEST(GemmReplayCheck, Refusals) {
  struct Case {
    const char* name;
    void (*edit)(ReplayFixture&);
    int32_t rank;
    int code;
    std::string last;
  };
  const Case cases[] = {
      {"A of 127 rows", [](ReplayFixture& f) { f.a.resize(127 * kK); }, kRank, 2, "[replaychk] short files\n"},
      {"B of 255 rows", [](ReplayFixture& f) { f.b.resize(255 * kK); }, kRank, 2, "[replaychk] short files\n"},
      {"key of 31 bytes", [](ReplayFixture& f) { f.key.resize(31); }, kRank, 2, "[replaychk] short files\n"},
      {"target of 31 bytes", [](ReplayFixture& f) { f.target.resize(31); }, kRank, 2, "[replaychk] short files\n"},
      {"no meta_0", [](ReplayFixture& f) { f.meta = parse_replay_meta(""); }, kRank, 2,
       "[replaychk] bad k=0: meta_0 is missing or ends before its m, so k is not read\n"},
      {"negative k", [](ReplayFixture& f) { f.meta.k = -16; }, kRank, 2,
       "[replaychk] bad k=-16: meta_0's k is not positive\n"},
      {"rank 0", [](ReplayFixture&) {}, 0, 2, "[replaychk] bad rank=0: the rank must be at least 1\n"},
      {"everything empty", [](ReplayFixture& f) { f = ReplayFixture{}; }, kRank, 2,
       "[replaychk] bad k=0: meta_0's k is not positive\n"},
      // More rows than the shape has (m = 256, n = 512): refused before they are read.
      {"A of 257 rows", [](ReplayFixture& f) { f.a.resize(257 * kK); }, kRank, 2,
       "[replaychk] A_0 is 4112 bytes, more than the 4096 that m=256 needs (256 rows of k=16)\n"},
      {"B of 513 rows", [](ReplayFixture& f) { f.b.resize(513 * kK); }, kRank, 2,
       "[replaychk] Btile_0 is 8208 bytes, more than the 8192 that n=512 needs (512 rows of k=16)\n"},
      {"B of 258 rows under n = 0", [](ReplayFixture& f) {
         f.b.resize(258 * kK);
         f.meta.n = 0;
       }, kRank, 2,
       "[replaychk] Btile_0 is 4128 bytes, more than the 4112 that n=0 needs (257 rows of k=16)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayFixture f = zero_fixture();
    c.edit(f);
    const Output out = check(f, c.rank);
    EXPECT_EQ(out.code, c.code);
    ASSERT_EQ(out.lines.size(), 2u);
    EXPECT_EQ(out.lines[0], "[replaychk] m=" + std::to_string(f.meta.m) + " n=" + std::to_string(f.meta.n) +
                                " k=" + std::to_string(f.meta.k) + " tile=(" + std::to_string(f.meta.tile1) + "," +
                                std::to_string(f.meta.tile2) + ") A=" + std::to_string(f.a.size()) +
                                " B=" + std::to_string(f.b.size()) + " key=" + std::to_string(f.key.size()) +
                                " tgt=" + std::to_string(f.target.size()) + " rank=" + std::to_string(c.rank) + "\n");
    EXPECT_EQ(out.lines[1], c.last);
  }
}

TEST(GemmReplayCheck, AllOnesTargetMatchesTheFirstCandidate) {
  ReplayFixture f = zero_fixture();
  f.key.resize(40, 0xee);  // only the first 32 bytes are the key
  const Output out = check(f);
  EXPECT_EQ(out.code, 0);
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_EQ(out.lines[0], "[replaychk] m=256 n=512 k=16 tile=(0,1) A=2048 B=4096 key=40 tgt=32 rank=8\n");
  EXPECT_EQ(out.lines[1], "[replaychk] *** MATCH imma row_group=0 col_group=0 row_offset=0 rows=0,8 col0=0 after 1 ***\n");
}

TEST(GemmReplayCheck, ZeroTargetTestsEveryCandidate) {
  ReplayFixture f = zero_fixture();
  f.a.resize(200 * kK, 0);  // 200 / 64 = 3 row groups; the rest of a group is ignored
  f.target.assign(32, 0);
  const Output out = check(f);
  EXPECT_EQ(out.code, 1);
  ASSERT_EQ(out.lines.size(), 4u);
  // 3 row groups x 4 column groups x 32 per layout, then 512 of layout 3; every
  // candidate is all zeros, so the best word is that hash's word 7.
  const Hash32 z = zero_hash(f);
  char best[9];
  std::snprintf(best, sizeof(best), "%02x%02x%02x%02x", z[31], z[30], z[29], z[28]);
  EXPECT_EQ(out.lines[1], std::string("[replaychk] layout1(imma) done tested=384 best=") + best + "\n");
  EXPECT_EQ(out.lines[2], std::string("[replaychk] layout2(raw) done tested=768 best=") + best + "\n");
  EXPECT_EQ(out.lines[3], std::string("[replaychk] NO MATCH tested=1280 best_hash_hi=") + best +
                              " target_hi=00000000\n");
}

// One non-zero A row and two equal B rows, 0 and 8. A candidate holding both B
// rows XORs their equal accumulators to zero and hashes like an all-zero one;
// every imma and raw candidate that holds row 0 holds row 8 too, but the
// gemm8x16 candidate (ro, 0) holds only row 0. The target is that candidate's
// hash, chosen below the all-zero hash so that nothing else meets it.
TEST(GemmReplayCheck, PlantedGemm8x16Candidate) {
  for (int32_t a_row : {5, 21}) {
    SCOPED_TRACE(a_row);
    ReplayFixture f = zero_fixture();
    Hash32 planted{};
    for (uint8_t seed = 1;; ++seed) {
      set_row(f.a, a_row, seed);
      set_row(f.b, 0, static_cast<uint8_t>(seed * 3));
      set_row(f.b, 8, static_cast<uint8_t>(seed * 3));
      planted = cells_hash(f, {a_row}, {0});
      if (hash_meets_target(planted, zero_hash(f)) && planted != zero_hash(f)) break;
      ASSERT_LT(seed, 64) << "no seed puts the planted hash below the zero hash";
    }
    f.target.assign(planted.begin(), planted.end());
    const Output out = check(f);
    EXPECT_EQ(out.code, 0);
    ASSERT_EQ(out.lines.size(), 4u);
    const int32_t ro = a_row % 16;
    const int after = 512 + ro * 32 + 1;
    EXPECT_EQ(out.lines[3], "[replaychk] *** MATCH gemm8x16 ro=" + std::to_string(ro) + " co=0 rows0=" +
                                std::to_string(ro) + " col0=0 after " + std::to_string(after) + " ***\n");
  }
}

// A raw candidate: rows 69 and 101 (row group 1, offset 5) with B row 130
// (column group 2) as the only non-zero rows. The raw candidate XORs both
// cells; an imma candidate never holds rows 69 and 101 together, so it sees one
// cell or none. The target is the pair's hash, chosen below the others.
TEST(GemmReplayCheck, PlantedRawCandidate) {
  ReplayFixture f = zero_fixture();
  Hash32 pair{};
  for (uint8_t seed = 1;; ++seed) {
    set_row(f.a, 69, seed);
    set_row(f.a, 101, static_cast<uint8_t>(seed + 100));
    set_row(f.b, 130, static_cast<uint8_t>(seed * 5));
    pair = cells_hash(f, {69, 101}, {130});
    const Hash32 others[] = {zero_hash(f), cells_hash(f, {69}, {130}), cells_hash(f, {101}, {130})};
    bool lowest = true;
    for (const Hash32& h : others) lowest = lowest && h != pair && hash_meets_target(pair, h);
    if (lowest) break;
    ASSERT_LT(seed, 200) << "no seed puts the pair's hash below the others";
  }
  f.target.assign(pair.begin(), pair.end());
  const Output out = check(f);
  EXPECT_EQ(out.code, 0);
  ASSERT_EQ(out.lines.size(), 3u);
  EXPECT_EQ(out.lines[1].rfind("[replaychk] layout1(imma) done tested=256 best=", 0), 0u) << out.lines[1];
  // 256 imma candidates, then (1 * 4 + 2) * 32 + 5 raw ones before it.
  EXPECT_EQ(out.lines[2],
            "[replaychk] *** MATCH raw row_group=1 col_group=2 row_offset=5 rows=69,101 col0=128 after 454 ***\n");
}

// Layout 3's candidate (ro, 31) names B row 256, one past a 256-row file: it
// reads as zeros, so a target planted on that row matches only when the file
// holds it.
TEST(GemmReplayCheck, BRow256ReadsAsZerosUnlessTheFileHoldsIt) {
  ReplayFixture f = zero_fixture();
  f.b.resize(257 * kK, 0);
  Hash32 planted{};
  for (uint8_t seed = 1;; ++seed) {
    set_row(f.a, 3, seed);
    set_row(f.b, 256, static_cast<uint8_t>(seed + 5));
    planted = cells_hash(f, {3}, {256});
    if (hash_meets_target(planted, zero_hash(f)) && planted != zero_hash(f)) break;
    ASSERT_LT(seed, 64);
  }
  f.target.assign(planted.begin(), planted.end());
  const Output held = check(f);
  EXPECT_EQ(held.code, 0);
  EXPECT_EQ(held.lines.back(), "[replaychk] *** MATCH gemm8x16 ro=3 co=31 rows0=3 col0=31 after " +
                                   std::to_string(512 + 3 * 32 + 32) + " ***\n");
  f.b.resize(256 * kK);
  const Output missing = check(f);
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.lines.back().rfind("[replaychk] NO MATCH tested=1024 ", 0), 0u) << missing.lines.back();
}

// The fixture's five files in dir; meta_0 as "m M n N k K tm T1 tn T2".
void write_fixture(const test::TempDir& dir, const ReplayFixture& f) {
  const ReplayMeta& m = f.meta;
  const std::string meta = "m " + std::to_string(m.m) + " n " + std::to_string(m.n) + " k " + std::to_string(m.k) +
                           " tm " + std::to_string(m.tile1) + " tn " + std::to_string(m.tile2);
  dir.write_file("A_0", f.a);
  dir.write_file("Btile_0", f.b);
  dir.write_file("key_0", f.key);
  dir.write_file("target_0", f.target);
  dir.write_file("meta_0", std::span(reinterpret_cast<const uint8_t*>(meta.data()), meta.size()));
}

long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Sparse files far larger than the fixture needs, made with truncate (no disk
// used): the check reads 32 bytes of key_0 and target_0, and refuses an A_0,
// a Btile_0 or a meta_0 beyond the shape before reading it. Its memory does
// not grow by the files' sizes.
TEST(GemmReplayCheck, DirectoryReadsOnlyWhatItUses) {
  constexpr off_t kHuge = off_t{64} << 30;
  struct Case {
    const char* name;
    const char* file;
    off_t size;
    int code;
    std::string last;
  };
  const Case cases[] = {
      {"key_0 of 2 GiB", "key_0", off_t{2} << 30, 0,
       "[replaychk] *** MATCH imma row_group=0 col_group=0 row_offset=0 rows=0,8 col0=0 after 1 ***\n"},
      {"target_0 of 2 GiB", "target_0", off_t{2} << 30, 0,
       "[replaychk] *** MATCH imma row_group=0 col_group=0 row_offset=0 rows=0,8 col0=0 after 1 ***\n"},
      {"A_0 of 64 GiB", "A_0", kHuge, 2,
       "[replaychk] A_0 is 68719476736 bytes, more than the 4096 that m=256 needs (256 rows of k=16)\n"},
      {"Btile_0 of 64 GiB", "Btile_0", kHuge, 2,
       "[replaychk] Btile_0 is 68719476736 bytes, more than the 8192 that n=512 needs (512 rows of k=16)\n"},
      {"meta_0 of 64 GiB", "meta_0", kHuge, 2,
       "[replaychk] unusable fixture: meta_0 is 68719476736 bytes, more than the 4096 a shape's text may take\n"},
      {"meta_0 of 4097 bytes", "meta_0", 4097, 2,
       "[replaychk] unusable fixture: meta_0 is 4097 bytes, more than the 4096 a shape's text may take\n"},
  };
  const long rss_before = max_rss_kib();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const ReplayFixture f = zero_fixture();
    write_fixture(dir, f);
    ASSERT_EQ(truncate((dir.path() + "/" + c.file).c_str(), c.size), 0);
    Output out;
    out.code = check_replay_directory(dir.path(), kRank, [&](const std::string& line) { out.lines.push_back(line); });
    EXPECT_EQ(out.code, c.code);
    ASSERT_EQ(out.lines.size(), 2u);
    EXPECT_EQ(out.lines.back(), c.last);
    // The first line gives each file's size on disk.
    const std::string size = std::to_string(c.size);
    const std::string a = c.file == std::string("A_0") ? size : "2048";
    const std::string b = c.file == std::string("Btile_0") ? size : "4096";
    const std::string key = c.file == std::string("key_0") ? size : "32";
    const std::string tgt = c.file == std::string("target_0") ? size : "32";
    const std::string meta = c.file != std::string("meta_0") ? "256 n=512 k=16 tile=(0,1)" : "0 n=0 k=0 tile=(0,0)";
    EXPECT_EQ(out.lines[0], "[replaychk] m=" + meta + " A=" + a + " B=" + b + " key=" + key + " tgt=" + tgt +
                                " rank=8\n");
  }
  // A whole read of the smallest of these files alone would add 2 GiB.
  EXPECT_LT(max_rss_kib() - rss_before, 256 * 1024);
}

}  // namespace
}  // namespace korvane
