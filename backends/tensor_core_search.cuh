#pragma once

// The jackpot search of the tensor-core backends: one block per tile of the
// noised product A'·B'ᵀ (the tile configuration's 128 x 128 or 128 x 256),
// multiplied by the configuration's main loop (tensor_core_mainloop.cuh).
//
// Candidates: every thread keeps the transcript of one candidate of the
// family (candidate_family.h): its cells are the family's, not the MMA's, so
// at every fold the threads trade partial XORs (candidate_exchange.cuh). A
// fold follows the k tile that completes `rank` k values (rank is a multiple
// of the tile depth); the XOR of a fold is read by its owner after the barrier
// that starts the next k tile, or after the loop. The transcript stays in
// registers, its 16 words rotating by one at every fold so that the word
// being folded is always the first (the order is restored once at the end),
// or, where the configuration says so, in shared memory.
// After the last k tile the owner hashes the transcript keyed with the search
// key, compares the hash with the target and, if it is at or below, tries to
// claim the launch's one report.
//
// Report: search_report.cuh's, one per launch.
//
// Blocks: the grid is one-dimensional over groups of RowGroup row tiles
// (search_grid.h); a block whose row tile lies beyond m does nothing.
//
// Debug dump (kMayDump, entries non-null and steps > 0): at fold step s <
// steps each owner writes its TovinHeadlessJackpotDumpEntry and, with values
// and value_counts non-null, every thread writes each of its accumulator
// values into its owner's cell of that step and counts the write.

#include <cstdint>
#include <cute/tensor.hpp>
#include <type_traits>

#include "backends/candidate_exchange.cuh"
#include "backends/candidate_family.h"
#include "backends/dynamic_shared.cuh"
#include "backends/host_signal.h"
#include "backends/jackpot_dump_index.h"
#include "backends/mining_backend.h"
#include "backends/search_grid.h"
#include "backends/search_report.cuh"
#include "backends/tensor_core_mainloop.cuh"
#include "proof/transcript.h"

namespace korvane::tc {

struct SearchParams {
  int m;
  int n;
  int k;
  int rank;
  const int8_t* a;  // (m, k) row-major, noised
  const int8_t* b;  // (n, k) row-major, noised; row j is column j of the product
  HostSignalHeader* header;
  HostSignalSync* sync;
  const uint32_t* target;  // eight words, word 0 least significant
  const uint32_t* key;     // eight words: a_noise_seed
  SearchDumpArgs dump;
};

// Static shared memory of Words words for the user Owner: one array per
// Owner, whichever search instances of a module use it.
template <class Owner, int Words>
CUTE_DEVICE uint32_t* block_words() {
  __shared__ uint32_t words[Words];
  return words;
}

// A TileTranscript in shared memory, one padded row per thread: for a
// configuration whose registers are better spent elsewhere.
template <int Threads>
struct SharedTranscript {
  static constexpr uint32_t kStride = kTranscriptWords + 1;  // padded: conflict-free folds
  uint32_t* row;
  uint32_t folds;

  CUTE_DEVICE void clear() {
    row = block_words<SharedTranscript, Threads * kStride>() + threadIdx.x * kStride;
    for (uint32_t i = 0; i < kTranscriptWords; ++i) row[i] = 0;
    folds = 0;
  }

  CUTE_DEVICE uint32_t fold(uint32_t x) {
    uint32_t& word = row[folds % kTranscriptWords];
    word = x ^ rotl32(word, kTranscriptFoldRotation);
    ++folds;
    return word;
  }

  CUTE_DEVICE void words(uint32_t out[kTranscriptWords]) const {
    CUTE_UNROLL
    for (uint32_t i = 0; i < kTranscriptWords; ++i) out[i] = row[i];
  }
};

template <class Tile>
using TranscriptOf =
    std::conditional_t<Tile::kTranscriptInShared, SharedTranscript<Tile::kThreads>, RollingTranscript>;

// One thread's side of the folds: its candidate's transcript, and the
// exchange of partial XORs (candidate_exchange.cuh) with the dump writes.
// Member functions, not lambdas, so that everything that reads the
// accumulators is forced inline and they stay in registers.
template <class Tile, class Family, bool kMayDump, class Cells>
struct CandidateFolds {
  using Groups = CandidateGroups<Tile, Family>;
  static constexpr int kThreads = Tile::kThreads;

  const SearchParams& p;
  SearchTile tile;
  Cells cells;                          // (MMA,MMA_M,MMA_N) -> (row, column) of the thread's values
  uint32_t (*exchange)[Tile::kThreads];  // (2, kThreads) words in shared memory
  int tiles_per_fold;
  int tiles_to_fold;
  int pending_tile;  // the k tile of a fold whose words are not read yet, or -1
  TranscriptOf<Tile> transcript;

  // After the MMAs of k tile kt (which began with a barrier).
  template <class Accumulators>
  CUTE_DEVICE void after_tile(int kt, const Accumulators& acc) {
    if (pending_tile >= 0) finish();
    if (--tiles_to_fold != 0) return;
    tiles_to_fold = tiles_per_fold;
    start(kt, acc);
  }

  // Every thread's half: its partial XORs into the owners' words, and with the
  // dump its values into the owners' cells.
  template <class Accumulators>
  CUTE_DEVICE void start(int kt, const Accumulators& acc) {
    const uint32_t fold = transcript.folds;  // this fold's number - 1, the same on every thread
    uint32_t part[Groups::kGroups];
    xor_by_group<Groups>(acc, part);
    for_each(make_int_sequence<Groups::kGroups>{}, [&](auto g) {
      constexpr int kGroup = decltype(g)::value;
      constexpr int kFirst = Groups::kTable.first[kGroup];
      const auto cell = cells(kFirst);  // the group's owner holds this cell
      const int owner = Family::owner(static_cast<int>(get<0>(cell)), static_cast<int>(get<1>(cell)));
      atomicXor(&exchange[fold % 2][owner], part[kGroup]);
    });
    if (dumping() && p.dump.values != nullptr && p.dump.value_counts != nullptr &&
        fold < static_cast<uint32_t>(p.dump.steps)) {
      write_values(fold, acc);
    }
    pending_tile = kt;
  }

  // The dump's facts are recomputed where they are used (from parameters and
  // block indices), not kept in registers across the main loop.
  CUTE_DEVICE bool dumping() const { return kMayDump && p.dump.entries != nullptr && p.dump.steps > 0; }
  CUTE_DEVICE int64_t dump_block() const { return dump_block_number(tile.row, tile.col, p.m, Tile::kTileM); }

  // Each value into its owner's cell of this step's entry, and a count of the
  // write (a reduction, so the dump path adds no loads to keep in registers).
  template <class Accumulators>
  CUTE_DEVICE void write_values(uint32_t fold, const Accumulators& acc) {
    for_each(make_int_sequence<Groups::kGroups>{}, [&](auto g) {
      constexpr int kGroup = decltype(g)::value;
      constexpr int kFirst = Groups::kTable.first[kGroup];
      const auto first = cells(kFirst);
      const int owner = Family::owner(static_cast<int>(get<0>(first)), static_cast<int>(get<1>(first)));
      const int64_t entry =
          dump_entry_number(dump_block(), kThreads, owner, p.dump.steps, static_cast<int32_t>(fold));
      const int first_cell = Family::cell(static_cast<int>(get<0>(first)), static_cast<int>(get<1>(first)));
      int32_t* values = p.dump.values + dump_value_index(entry, Family::kCells, first_cell);
      uint32_t* counts = p.dump.value_counts + dump_value_index(entry, Family::kCells, first_cell);
      // Unrolled at compile time: a register fragment is never indexed at run time.
      for_each(make_int_sequence<Tile::kValuesPerThread>{}, [&](auto v) {
        constexpr int kValue = decltype(v)::value;
        if constexpr (Groups::kTable.group[kValue] == kGroup) {
          constexpr int kOffset = Groups::kTable.cell_offset[kValue];
          values[kOffset] = acc(kValue);
          atomicAdd(&counts[kOffset], 1u);
        }
      });
    });
  }

  // The owner's half, after a barrier: read and clear its word, fold it.
  CUTE_DEVICE void finish() {
    const int t = static_cast<int>(threadIdx.x);
    uint32_t& word = exchange[transcript.folds % 2][t];
    const uint32_t x = word;
    word = 0;
    const uint32_t step = transcript.folds;
    const uint32_t value = transcript.fold(x);
    if (dumping() && step < static_cast<uint32_t>(p.dump.steps)) {
      TovinHeadlessJackpotDumpEntry& e =
          p.dump.entries[dump_entry_number(dump_block(), kThreads, t, p.dump.steps, static_cast<int32_t>(step))];
      e.block_x = blockIdx.x;
      e.block_y = blockIdx.y;
      e.k_tile = static_cast<uint32_t>(pending_tile);
      e.transcript_idx = step % kTranscriptWords;
      e.xored_tile = x;
      e.transcript_word = value;
      e.ll = (step + 1) * static_cast<uint32_t>(p.rank);
    }
    pending_tile = -1;
  }
};

// The main loop's after_tile: the folds of the accumulators.
template <class Folds, class Accumulators>
struct AfterTile {
  Folds& folds;
  const Accumulators& acc;
  CUTE_DEVICE void operator()(int kt) const { folds.after_tile(kt, acc); }
};

template <class Tile, class Family, int RowGroup, bool kMayDump>
CUTE_DEVICE void search_block(const SearchParams& p, char* shared) {
  static_assert(Family::kCells == Tile::kValuesPerThread);
  constexpr int kThreads = Tile::kThreads;

  const SearchTile tile = search_block_tile(blockIdx.x, static_cast<uint32_t>(p.n / Tile::kTileN), RowGroup);
  if (tile.row >= static_cast<uint32_t>(p.m / Tile::kTileM)) return;  // padding: the whole block leaves

  const int t = static_cast<int>(threadIdx.x);
  // (2, kThreads): the exchange words of consecutive folds alternate, so a
  // fold's words are read and cleared before the fold after next adds to them.
  auto* exchange = reinterpret_cast<uint32_t (*)[kThreads]>(block_words<Tile, 2 * kThreads>());
  exchange[0][t] = 0;
  exchange[1][t] = 0;

  Tensor mA = make_tensor(make_gmem_ptr(p.a), make_shape(p.m, p.k), make_stride(p.k, _1{}));  // (M,K)
  Tensor mB = make_tensor(make_gmem_ptr(p.b), make_shape(p.n, p.k), make_stride(p.k, _1{}));  // (N,K)
  const auto blk = typename Tile::BlockShape{};
  const auto at = make_coord(static_cast<int>(tile.row), static_cast<int>(tile.col), _);
  Tensor gA = local_tile(mA, blk, at, Step<_1, X, _1>{});  // (BLK_M,BLK_K,k)
  Tensor gB = local_tile(mB, blk, at, Step<X, _1, _1>{});  // (BLK_N,BLK_K,k)

  Tensor cells = owned_cells<Tile>(t);  // (MMA,MMA_M,MMA_N) -> (row, column) in the tile
  typename Tile::Mma mma;
  Tensor acc = mma.get_slice(t).make_fragment_C(cells);  // (MMA,MMA_M,MMA_N) int32
  clear(acc);

  using Folds = CandidateFolds<Tile, Family, kMayDump, decltype(cells)>;
  Folds folds{p, tile, cells, exchange, p.rank / Tile::kTileK, p.rank / Tile::kTileK, -1, {}};
  folds.transcript.clear();

  multiply_tiles<Tile>(gA, gB, p.k / Tile::kTileK, shared, acc, AfterTile<Folds, decltype(acc)>{folds, acc});
  __syncthreads();
  if (folds.pending_tile >= 0) folds.finish();

  uint32_t words[kTranscriptWords];
  folds.transcript.words(words);
  hash_and_report<Family>(p.key, p.target, words, p.header, p.sync, {tile.row, tile.col, Tile::kTileM, Tile::kTileN},
                          static_cast<int>(threadIdx.x));
}

}  // namespace korvane::tc

namespace korvane::tc {

using ProblemShape = Shape<int, int, int>;  // (m, n, k)

// A search kernel's body, called with the kernel's parameters (the CuTe
// objects carry the configuration in their types and are not read here).
template <class Tile, class Family, int RowGroup, bool kMayDump>
CUTE_DEVICE void search_kernel(ProblemShape shape, const int8_t* a, const int8_t* b, HostSignalHeader* header,
                               HostSignalSync* sync, const uint32_t* target, const uint32_t* key, int rank,
                               TovinHeadlessJackpotDumpEntry* entries, int32_t* values, uint32_t* value_counts,
                               int steps, char* shared) {
  search_block<Tile, Family, RowGroup, kMayDump>(
      {get<0>(shape), get<1>(shape), get<2>(shape), rank, a, b, header, sync, target, key,
       {entries, values, value_counts, steps}},
      shared);
}

}  // namespace korvane::tc

// The parameter list of every tensor-core search kernel, in order: the problem
// shape; the block tile; A, its stride (k, 1), its shared layout, its global
// to shared copy and its shared to register copy; the same five for B; the
// report, the sync word, the target and the key; the tiled MMA; the fold
// interval; the dump arrays and their step count. TILE is the module's tile
// configuration. The forwarding list below names the parameters the body reads.
#define KORVANE_TENSOR_CORE_SEARCH_PARAMETERS(TILE)                                                                 \
  ::korvane::tc::ProblemShape shape, TILE::BlockShape, const int8_t* a, TILE::OperandStride, TILE::SharedLayoutA,   \
      TILE::Load, TILE::ReadA, const int8_t* b, TILE::OperandStride, TILE::SharedLayoutB, TILE::Load, TILE::ReadB, \
      ::korvane::HostSignalHeader* header, ::korvane::HostSignalSync* sync, const uint32_t* target,                 \
      const uint32_t* key, TILE::Mma, int rank, ::korvane::TovinHeadlessJackpotDumpEntry* entries, int32_t* values, \
      uint32_t* value_counts, int steps
#define KORVANE_TENSOR_CORE_SEARCH_ARGUMENTS \
  shape, a, b, header, sync, target, key, rank, entries, values, value_counts, steps
