// The hit-report check itself: it accepts a report built from the CPU's own
// candidate and refuses each single fault a kernel could make.

#include "hit_report_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "backends/default_candidate_map.h"
#include "csrc/tensor_hash/blake3_core.h"

namespace korvane::hit_check {
namespace {

struct CheckFixture : ::testing::Test {
  void SetUp() override {
    in.m = 256;
    in.n = 128;
    in.k = 64;
    in.rank = 16;
    in.a = test_operand(static_cast<size_t>(in.m) * in.k, 1);
    in.b = test_operand(static_cast<size_t>(in.n) * in.k, 2);
    for (int i = 0; i < 32; ++i) in.key[i] = static_cast<uint8_t>(0x40 + i);
  }

  // The report a correct kernel writes for candidate c.
  HostSignalHeader report_of(const Candidate& c) const {
    HostSignalHeader h;
    std::memset(&h, 0, sizeof(h));
    h.state = kSignalStateFound;
    h.tile_row = c.tile_row;
    h.tile_col = c.tile_col;
    h.candidate_thread = c.thread;
    h.cell_count = kDefaultCandidateCells;
    for (int i = 0; i < kDefaultCandidateCells; ++i) {
      h.rows[i] = static_cast<uint16_t>(default_candidate_row(c.thread, i, dump.tile_height));
      h.cols[i] = static_cast<uint16_t>(default_candidate_column(c.thread, i, dump.tile_height));
    }
    h.tile_height = dump.tile_height;
    h.tile_width = dump.tile_width;
    blake3::load_words_le(c.transcript.data(), h.transcript, 16);
    blake3::load_words_le(c.hash.data(), h.kernel_hash, 8);
    return h;
  }

  SearchInputs in;
  CoordDump dump = candidate_map_dump(128, 128);
};

TEST_F(CheckFixture, CandidateMapCoversTheTileOnceAndEveryCandidateIsHashed) {
  EXPECT_EQ(dump.threads, 128);
  EXPECT_EQ(dump.tile_height, 128);
  EXPECT_EQ(dump.tile_width, 128);
  EXPECT_EQ(hash_all_candidates(in, dump).size(), 2u * 128u);

  CoordDump overlapping = dump;
  overlapping.cols[5] = overlapping.cols[4];  // thread 0 lists a cell twice, one cell has no owner
  EXPECT_FALSE(finish_coord_dump(overlapping, 128));
}

TEST_F(CheckFixture, AcceptsTheCpuCandidateAndRefusesEachFault) {
  const auto candidates = hash_all_candidates(in, dump);
  const Candidate& c = candidates[128 + 77];  // tile (1, 0), thread 77
  ASSERT_EQ(c.tile_row, 1u);
  Hash32 all_ones;
  all_ones.fill(0xff);
  ASSERT_TRUE(check_hit_report(report_of(c), in, dump, all_ones));
  ASSERT_TRUE(check_hit_report(report_of(c), in, dump, c.hash));

  struct Fault {
    const char* name;
    std::function<void(HostSignalHeader&)> apply;
  };
  const Fault faults[] = {
      {"state not 1", [](HostSignalHeader& h) { h.state = 2; }},
      {"tile row outside the grid", [](HostSignalHeader& h) { h.tile_row = 2; }},
      {"other tile", [](HostSignalHeader& h) { h.tile_row = 0; }},
      {"tile height", [](HostSignalHeader& h) { h.tile_height = 64; }},
      {"thread outside the block", [](HostSignalHeader& h) { h.candidate_thread = 128; }},
      {"other thread", [](HostSignalHeader& h) { h.candidate_thread = 78; }},
      {"a cell of another thread", [](HostSignalHeader& h) { h.rows[3] ^= 1; }},
      {"a cell listed twice", [](HostSignalHeader& h) { h.cols[1] = h.cols[0]; }},
      {"a cell missing", [](HostSignalHeader& h) { h.cell_count = kDefaultCandidateCells - 1; }},
      {"transcript word", [](HostSignalHeader& h) { h.transcript[15] ^= 1u << 31; }},
      {"hash word", [](HostSignalHeader& h) { h.kernel_hash[0] ^= 1; }},
  };
  for (const Fault& f : faults) {
    HostSignalHeader h = report_of(c);
    f.apply(h);
    EXPECT_FALSE(check_hit_report(h, in, dump, all_ones)) << f.name;
  }
  EXPECT_FALSE(check_hit_report(report_of(c), in, dump, Hash32{})) << "hash above the target";
}

}  // namespace
}  // namespace korvane::hit_check
