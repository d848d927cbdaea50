// The debug-transcript replay over host arrays: the cumulative and the
// rank-local transcripts, the verdict on the kernel's hash, the fragment
// search in both forms, and the TRANSCMP message.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/diagnostics/transcript_replay.h"
#include "proof/transcript.h"

namespace korvane {
namespace {

// A tile of noised rows and the replay's inputs for the fragment at rows
// `rows` and columns `cols` of it, reported as the kernel's candidate.
struct Tile {
  int32_t height, width, k, rank;
  std::vector<int8_t> a, b;

  Tile(int32_t h, int32_t w, int32_t depth, int32_t r) : height(h), width(w), k(depth), rank(r) {
    a.resize(static_cast<size_t>(h) * depth);
    b.resize(static_cast<size_t>(w) * depth);
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<int8_t>((i * 31 + 7) % 253 - 126);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<int8_t>((i * 17 + 5) % 249 - 124);
  }

  std::vector<int8_t> rows_of(const std::vector<int8_t>& m, const std::vector<uint64_t>& rows) const {
    std::vector<int8_t> out;
    for (const uint64_t r : rows) out.insert(out.end(), m.begin() + r * k, m.begin() + (r + 1) * k);
    return out;
  }

  TranscriptReplayInputs inputs(const std::vector<uint64_t>& rows, const std::vector<uint64_t>& cols) const {
    TranscriptReplayInputs in;
    in.indices.rows = rows;
    in.indices.cols = cols;
    in.a_rows = rows_of(a, rows);
    in.b_rows = rows_of(b, cols);
    in.a_tile = a;
    in.b_tile = b;
    in.tile_height = height;
    in.tile_width = width;
    in.k = k;
    in.rank = rank;
    for (int i = 0; i < 32; ++i) in.key[i] = static_cast<uint8_t>(0x90 + i);
    // What a correct kernel reports for these cells.
    in.kernel_hash = compute_tile_transcript(
        {reinterpret_cast<const uint8_t*>(in.a_rows.data()), in.a_rows.size()},
        {reinterpret_cast<const uint8_t*>(in.b_rows.data()), in.b_rows.size()}, in.indices, in.key,
        static_cast<uint32_t>(k), static_cast<uint32_t>(rank), &in.kernel_transcript);
    return in;
  }
};

std::vector<uint64_t> range(uint64_t first, uint64_t count, uint64_t step = 1) {
  std::vector<uint64_t> out;
  for (uint64_t i = 0; i < count; ++i) out.push_back(first + i * step);
  return out;
}

TEST(TranscriptReplay, CumulativeAndRankLocal) {
  // k = rank: one chunk, so both forms fold the same products into word 0.
  const Tile once(64, 64, 32, 32);
  const TranscriptReplayInputs in = once.inputs({3, 35}, range(0, 64));
  const TranscriptReplayResult r = replay_transcript(in);
  EXPECT_EQ(r.cpu_replay_hash, in.kernel_hash);
  EXPECT_EQ(r.cpu_rank_local_hash, r.cpu_replay_hash);
  EXPECT_EQ(r.kernel_transcript, in.kernel_transcript);
  EXPECT_EQ(r.kernel_transcript_hash, in.kernel_hash);
  // Several chunks: the rank-local form drops what earlier chunks added.
  const Tile four(64, 64, 128, 32);
  const TranscriptReplayResult r4 = replay_transcript(four.inputs({3, 35}, range(0, 64)));
  EXPECT_NE(r4.cpu_rank_local_hash, r4.cpu_replay_hash);
}

TEST(TranscriptReplay, RankLocalChunksStopAtK) {
  // One cell of all ones, k = 40, rank 16: chunks of 16, 16 and 8 products.
  TranscriptReplayInputs in;
  in.indices.rows = {0};
  in.indices.cols = {0};
  in.a_rows.assign(40, 1);
  in.b_rows.assign(40, 1);
  in.k = 40;
  in.rank = 16;
  in.key.fill(7);
  uint32_t words[16] = {16, 16, 8};
  TranscriptBytes bytes{};
  std::memcpy(bytes.data(), words, sizeof(words));
  EXPECT_EQ(rank_local_hash(in), transcript_hash(bytes, in.key));
  // No opened rows: every chunk contributes 0.
  in.indices.rows.clear();
  in.a_rows.clear();
  EXPECT_EQ(rank_local_hash(in), transcript_hash(TranscriptBytes{}, in.key));
}

TEST(TranscriptReplay, Verdict) {
  const Tile t(64, 64, 64, 16);
  TranscriptReplayInputs in = t.inputs({1, 33}, range(0, 64));
  const TranscriptVerdict ok = transcript_verdict(in.kernel_hash, replay_transcript(in).cpu_replay_hash);
  EXPECT_EQ(ok.level, LogLevel::Debug);
  EXPECT_EQ(ok.message, "ok");
  in.a_rows[17] ^= 0x40;  // one byte of a gathered row differs from what the kernel saw
  const TranscriptReplayResult r = replay_transcript(in);
  const TranscriptVerdict bad = transcript_verdict(in.kernel_hash, r.cpu_replay_hash);
  EXPECT_EQ(bad.level, LogLevel::Error);
  EXPECT_EQ(bad.message, "MISMATCH gpu=" + hex32(in.kernel_hash.data()) + " cpu_replay=" +
                             hex32(r.cpu_replay_hash.data()));
  EXPECT_NE(r.cpu_replay_hash, in.kernel_hash);
}

TEST(TranscriptReplay, FragmentSearch) {
  struct Case {
    const char* name;
    int32_t height, width;
    std::vector<uint64_t> rows, cols;
    std::string match;
  };
  const Case cases[] = {
      // The warpgroup form: t = 10 gives R = 16 + 2; column group 1 starts at column 2.
      {"warpgroup fragment", 64, 256, {18, 26}, range(2, 32, 8), "row_group=0 col_group=1 row_offset=10 "
                                                                 "local_rows=18,26 local_col0=2"},
      {"raw fragment", 128, 128, {69, 101}, range(64, 64), "raw row_group=1 col_group=1 row_offset=5 "
                                                            "local_rows=69,101 local_col0=64"},
      // A 128 x 256 tile's sub-tile (u, v) = (5, 12): rows 5, 21, ..., 117, columns 12, 13, 44, 45, ...
      {"compute-capability-12 sub-tile", 128, 256, range(5, 8, 16), {}, "sm12 row_group=0 col_group=6 row_offset=5 "
                                                                       "local_rows=5,21 local_col0=12"},
      {"no fragment holds it", 64, 64, {0, 1}, range(0, 64), "none"},
      {"tile height 32: no search", 32, 64, {0, 1}, range(0, 64), "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tile t(c.height, c.width, 64, 16);
    std::vector<uint64_t> cols = c.cols;
    if (c.match.rfind("sm12 ", 0) == 0) {
      for (uint64_t t = 0; t < 8; ++t) cols.insert(cols.end(), {12 + 32 * t, 13 + 32 * t});
    }
    if (c.match.rfind("row_group=", 0) == 0) {
      // The warpgroup fragment pairs columns 2 cg + 8p and 2 cg + 8p + 1.
      cols.clear();
      for (const uint64_t col : c.cols) {
        cols.push_back(col);
        cols.push_back(col + 1);
      }
    }
    EXPECT_EQ(find_transcript_fragment(t.inputs(c.rows, cols)), c.match);
  }
}

TEST(TranscriptReplay, TranscmpMessage) {
  const Tile t(64, 64, 64, 16);
  TranscriptReplayInputs in = t.inputs({2, 34}, range(0, 64));
  TranscriptReplayResult r = replay_transcript(in);
  r.match = "none";
  HitCommitment hit;
  hit.root_a.fill(0xa1);
  hit.root_b.fill(0xb2);
  hit.a_noise_seed = in.key;
  hit.b_noise_seed.fill(0x0c);
  const std::string m = transcmp_message(in, r, "job7", hit);
  std::string expected = "TRANSCMP gpu_found_hash=" + hex32(in.kernel_hash.data()) +
                         " cpu_cumulative=" + hex32(r.cpu_replay_hash.data()) +
                         " cpu_rank_local=" + hex32(r.cpu_rank_local_hash.data()) +
                         " kernel_transcript_hash=" + hex32(r.kernel_transcript_hash.data()) +
                         " match=none h=2 w=64 job=job7 a_rows=2,34 b_cols=0,1,2,3,4,5,6,7,8,9,10,11 gpu_noised_a0=";
  for (int i = 0; i < 8; ++i) expected += (i ? "," : "") + std::to_string(t.a[2 * 64 + i]);
  expected += " gpu_noised_b0=";
  for (int i = 0; i < 8; ++i) expected += (i ? "," : "") + std::to_string(t.b[i]);
  expected += " gpu_a_seed=" + hex32(in.key.data()) + " gpu_b_seed=" +
              hex32(hit.b_noise_seed.data()) + " gpu_a_root=" + hex32(hit.root_a.data()) +
              " gpu_b_root=" + hex32(hit.root_b.data());
  EXPECT_EQ(m, expected);

  // A report without opened rows has no first row to show.
  in.indices.rows.clear();
  in.a_rows.clear();
  const std::string empty = transcmp_message(in, r, "job7", hit);
  EXPECT_NE(empty.find(" h=0 w=64 job=job7 a_rows= b_cols="), std::string::npos) << empty;
  EXPECT_NE(empty.find(" gpu_noised_a0=- gpu_noised_b0="), std::string::npos) << empty;
}

}  // namespace
}  // namespace korvane
