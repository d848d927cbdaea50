// The accumulator ownership of the tensor-core tile configurations and what
// the search kernels build on it, computed on the host from the same CuTe
// types the kernels use: the threads' fragments cover the tile once; the
// static candidate groups (candidate_exchange.cuh) hold for every thread, so
// each candidate's cells arrive exactly once; and each shared-memory read
// block fills exactly the registers of the MMA k blocks the main loop
// multiplies after it (tensor_core_mainloop.cuh).

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backends/candidate_exchange.cuh"
#include "backends/candidate_family.h"

namespace korvane {
namespace {

using namespace cute;

template <class Tile>
void expect_tile_covered_once(const char* name) {
  std::set<std::pair<int, int>> cells;
  for (int t = 0; t < Tile::kThreads; ++t) {
    auto owned = tc::owned_cells<Tile>(t);
    ASSERT_EQ(static_cast<int>(size(owned)), Tile::kValuesPerThread) << name;
    for (int v = 0; v < size(owned); ++v) {
      const int row = get<0>(owned(v)), col = get<1>(owned(v));
      ASSERT_TRUE(row >= 0 && row < Tile::kTileM && col >= 0 && col < Tile::kTileN) << name;
      cells.insert({row, col});
    }
  }
  EXPECT_EQ(cells.size(), static_cast<size_t>(Tile::kTileM) * Tile::kTileN) << name;
}

TEST(MmaOwnership, EachTileConfigurationCoversTheTileOnce) {
  expect_tile_covered_once<tc::TuringTile>("turing_sm75");
  expect_tile_covered_once<tc::AmpereTile>("ampere_sm8x");
  expect_tile_covered_once<tc::Cmp170hxTile>("cmp170hx_sm80");
  expect_tile_covered_once<tc::AdaTile>("ada_sm89 and blackwell_sm120");
}

// The atoms' documented layouts: thread 0 of the 8x8x16 atom holds (0,0) and
// (0,1); of the 16x8x32 atom (0,0), (0,1), (8,0), (8,1).
TEST(MmaOwnership, FirstValuesOfThreadZero) {
  auto turing = tc::owned_cells<tc::TuringTile>(0);
  EXPECT_EQ(get<1>(turing(1)), 1);
  auto ampere = tc::owned_cells<tc::AmpereTile>(0);
  EXPECT_EQ(get<0>(ampere(2)), 8);
  EXPECT_EQ(get<1>(ampere(3)), 1);
}

// For every thread: the values of one static group belong to one candidate
// (the owner the kernel computes from the group's first value), at the static
// cell offsets from the first value's cell, and over all threads every
// candidate receives each of its cells exactly once.
template <class Tile, class Family>
void expect_groups_hold(const char* name) {
  using Groups = tc::CandidateGroups<Tile, Family>;
  std::vector<std::vector<int>> received(Tile::kThreads, std::vector<int>(Family::kCells, 0));
  for (int t = 0; t < Tile::kThreads; ++t) {
    auto cells = tc::owned_cells<Tile>(t);
    std::set<int> owners;
    for (int g = 0; g < Groups::kGroups; ++g) {
      const auto first = cells(Groups::kTable.first[g]);
      owners.insert(Family::owner(get<0>(first), get<1>(first)));
    }
    EXPECT_EQ(static_cast<int>(owners.size()), Groups::kGroups) << name << ": thread " << t << " sends two groups to one owner";
    for (int v = 0; v < Tile::kValuesPerThread; ++v) {
      const int row = get<0>(cells(v)), col = get<1>(cells(v));
      const auto first = cells(Groups::kTable.first[Groups::kTable.group[v]]);
      const int owner = Family::owner(row, col);
      ASSERT_EQ(owner, Family::owner(get<0>(first), get<1>(first))) << name << ": thread " << t << " value " << v;
      const int cell = Family::cell(row, col);
      const int first_cell = Family::cell(get<0>(first), get<1>(first));
      ASSERT_EQ(cell - first_cell, Groups::kTable.cell_offset[v]) << name << ": thread " << t << " value " << v;
      ASSERT_EQ(Family::row(owner, cell), row) << name;
      ASSERT_EQ(Family::column(owner, cell), col) << name;
      ++received[owner][cell];
    }
  }
  for (int t = 0; t < Tile::kThreads; ++t) {
    for (int c = 0; c < Family::kCells; ++c) {
      ASSERT_EQ(received[t][c], 1) << name << ": candidate " << t << " cell " << c;
    }
  }
}

TEST(MmaOwnership, CandidateGroupsHoldForEveryThread) {
  expect_groups_hold<tc::TuringTile, DefaultCandidates<128>>("turing_sm75");
  expect_groups_hold<tc::AmpereTile, DefaultCandidates<128>>("ampere_sm8x");
  expect_groups_hold<tc::Cmp170hxTile, DefaultCandidates<128>>("cmp170hx_sm80");
  expect_groups_hold<tc::AdaTile, DefaultCandidates<128>>("ada_sm89");
  expect_groups_hold<tc::AdaTile, Sm12Candidates>("blackwell_sm120");
  // The group counts the kernels' comments state.
  EXPECT_EQ((tc::CandidateGroups<tc::AmpereTile, DefaultCandidates<128>>::kGroups), 8);
  EXPECT_EQ((tc::CandidateGroups<tc::AdaTile, DefaultCandidates<128>>::kGroups), 16);
  EXPECT_EQ((tc::CandidateGroups<tc::AdaTile, Sm12Candidates>::kGroups), 2);
}

// The registers read block rb of a read partition fills, as byte offsets into
// the thread's MMA fragment, and the registers of MMA k blocks
// rb * per ... rb * per + per - 1.
template <class ReadFragment, class MmaFragment>
void expect_read_blocks_feed_their_k_blocks(ReadFragment read, MmaFragment& frag, const std::string& name) {
  const int read_blocks = size<2>(read);
  const int mma_blocks = size<2>(frag);
  ASSERT_EQ(mma_blocks % read_blocks, 0) << name;
  const int per = mma_blocks / read_blocks;
  for (int rb = 0; rb < read_blocks; ++rb) {
    std::set<long> filled;
    std::set<long> used;
    for (int i = 0; i < size(read(_, _, rb)); ++i) filled.insert(&read(_, _, rb)(i) - &frag(0));
    for (int kb = rb * per; kb < (rb + 1) * per; ++kb) {
      for (int i = 0; i < size(frag(_, _, kb)); ++i) used.insert(&frag(_, _, kb)(i) - &frag(0));
    }
    EXPECT_EQ(filled, used) << name << ": read block " << rb;
  }
}

template <class Tile>
void expect_reads_match(const char* name) {
  alignas(128) static int8_t shared[Tile::kSharedBytes];
  Tensor sA = make_tensor(make_smem_ptr(shared), typename Tile::SharedLayoutA{});
  Tensor sB = make_tensor(make_smem_ptr(shared + cosize(typename Tile::SharedLayoutA{})), typename Tile::SharedLayoutB{});
  typename Tile::Mma mma;
  for (int t : {0, 5, 37, Tile::kThreads - 1}) {
    auto thread = mma.get_slice(t);
    Tensor frag_a = thread.partition_fragment_A(sA(_, _, 0));
    Tensor frag_b = thread.partition_fragment_B(sB(_, _, 0));
    auto read_a = make_tiled_copy_A(typename Tile::ReadA{}, mma).get_slice(t);
    auto read_b = make_tiled_copy_B(typename Tile::ReadB{}, mma).get_slice(t);
    expect_read_blocks_feed_their_k_blocks(read_a.retile_D(frag_a), frag_a, std::string(name) + " A");
    expect_read_blocks_feed_their_k_blocks(read_b.retile_D(frag_b), frag_b, std::string(name) + " B");
  }
}

TEST(MmaOwnership, SharedReadBlocksFeedTheirMmaBlocks) {
  expect_reads_match<tc::TuringTile>("turing_sm75");
  expect_reads_match<tc::AmpereTile>("ampere_sm8x");
  expect_reads_match<tc::Cmp170hxTile>("cmp170hx_sm80");
  expect_reads_match<tc::AdaTile>("ada_sm89");
}

}  // namespace
}  // namespace korvane
