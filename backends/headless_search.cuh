#pragma once

// The plain SIMT jackpot search of the volta_sm70, cmp170hx_dp2a_int and
// cmp170hx_scalar_int backends: one block per 128 x 128 tile of A'·B'ᵀ, 128
// threads, each owning one default-family candidate (2 rows x 64 columns,
// default_candidate_map.h) whose 128 int32 accumulators live in registers.
//
// Per block: k runs in slices of kSliceK values staged in shared memory (the
// next slice's global words are fetched into registers while the current one
// is multiplied); inside a slice the k values go four at a time (one packed
// operand word). After every `rank` k values the thread folds the XOR of its
// 128 accumulators into its TileTranscript; at the end it hashes the
// transcript keyed with a_noise_seed, compares the hash with the target and,
// if it is at or below, tries to claim the launch's one report.
//
// The three backends differ only in how four k values of a cell are
// multiplied (the Math policies below) and so in how the operands sit in
// shared memory. Everything else, including the fold, hash and share test
// (proof/transcript.h) and the report, is this one body.
//
// Report: search_report.cuh's, one per launch.
//
// Debug dump (entries non-null, steps > 0): at every fold step s < steps the
// thread writes its TovinHeadlessJackpotDumpEntry and, when values and
// value_counts are non-null, its 128 cell values and adds 1 to their counts.

#include <cstdint>

#include "app/host_device.h"
#include "backends/candidate_family.h"
#include "backends/default_candidate_map.h"
#include "backends/host_signal.h"
#include "backends/jackpot_dump_index.h"
#include "backends/mining_backend.h"
#include "backends/plain_search_shape.h"
#include "backends/search_report.cuh"
#include "proof/transcript.h"

namespace korvane::headless_search {

constexpr int kThreads = kDefaultTileThreads;
constexpr int kCandidateRows = kDefaultCandidateRows;
constexpr int kCandidateCols = kDefaultCandidateColumns;
constexpr int kCandidateCells = kDefaultCandidateCells;
constexpr int kSliceK = 32;                     // k values staged per slice
constexpr int kGroups = kSliceK / kGroupK;      // packed words per tile row per slice
constexpr int kWordsPerThread = kTileRows * kGroups / kThreads;  // of A, and of B, per slice
constexpr int kTranscriptStride = kTranscriptWords + 1;          // padded: conflict-free folds

static_assert(kTileRows == kTileCols, "A and B slices are staged by the same loop");
static_assert(kThreads * kCandidateCells == kTileRows * kTileCols, "every thread owns exactly one candidate");
static_assert(kTileRows * kGroups % kThreads == 0);
static_assert(kCandidateCols % 4 == 0, "B is read four columns per shared-memory load");

__device__ __forceinline__ int32_t sbyte(uint32_t word, int i) {
  return static_cast<int8_t>(static_cast<uint8_t>(word >> (8 * i)));
}

__device__ __forceinline__ uint32_t quad_part(const uint4& q, int j) {
  return j == 0 ? q.x : j == 1 ? q.y : j == 2 ? q.z : q.w;
}

// Scalar integer arithmetic: every byte widened to an int32 once, when it is
// staged, so a cell costs exactly one multiply-add per k value.
struct ScalarMath {
  static constexpr int kAWords = 4;  // shared words per row of A per packed word
  static constexpr int kBWords = 4;  // shared words per row of B per packed word
  __device__ static void widen_a(uint32_t packed, uint32_t out[kAWords]) {
    KV_UNROLL for (int i = 0; i < 4; ++i) out[i] = static_cast<uint32_t>(sbyte(packed, i));
  }
  __device__ static void widen_b(uint32_t packed, uint32_t out[kBWords]) { widen_a(packed, out); }
  // Wrapping int32 arithmetic, written unsigned.
  __device__ static uint32_t mac(uint32_t acc, const uint32_t a[kAWords], const uint32_t b[kBWords]) {
    KV_UNROLL for (int i = 0; i < 4; ++i) acc += a[i] * b[i];
    return acc;
  }
};

// Two-way dot products: A as two int16 pairs (k0,k1) and (k2,k3), B packed as
// four int8; __dp2a_lo takes B's bytes 0-1, __dp2a_hi bytes 2-3.
struct Dp2aMath {
  static constexpr int kAWords = 2;
  static constexpr int kBWords = 1;
  __device__ static uint32_t pair16(int32_t lo, int32_t hi) {
    return (static_cast<uint32_t>(lo) & 0xffffu) | (static_cast<uint32_t>(hi) << 16);
  }
  __device__ static void widen_a(uint32_t packed, uint32_t out[kAWords]) {
    out[0] = pair16(sbyte(packed, 0), sbyte(packed, 1));
    out[1] = pair16(sbyte(packed, 2), sbyte(packed, 3));
  }
  __device__ static void widen_b(uint32_t packed, uint32_t out[kBWords]) { out[0] = packed; }
  __device__ static uint32_t mac(uint32_t acc, const uint32_t a[kAWords], const uint32_t b[kBWords]) {
    int32_t c = __dp2a_lo(static_cast<int32_t>(a[0]), static_cast<int32_t>(b[0]), static_cast<int32_t>(acc));
    c = __dp2a_hi(static_cast<int32_t>(a[1]), static_cast<int32_t>(b[0]), c);
    return static_cast<uint32_t>(c);
  }
};

// Four-way dot products on the packed words as they come from memory.
struct Dp4aMath {
  static constexpr int kAWords = 1;
  static constexpr int kBWords = 1;
  __device__ static void widen_a(uint32_t packed, uint32_t out[kAWords]) { out[0] = packed; }
  __device__ static void widen_b(uint32_t packed, uint32_t out[kBWords]) { out[0] = packed; }
  __device__ static uint32_t mac(uint32_t acc, const uint32_t a[kAWords], const uint32_t b[kBWords]) {
    return static_cast<uint32_t>(
        __dp4a(static_cast<int32_t>(a[0]), static_cast<int32_t>(b[0]), static_cast<int32_t>(acc)));
  }
};

struct SearchArgs {
  const int8_t* a;  // (m, k) row-major, noised
  const int8_t* b;  // (n, k) row-major, noised; row j is column j of the product
  int m;
  int n;
  int k;
  int rank;
  HostSignalHeader* header;
  HostSignalSync* sync;
  const uint32_t* target;  // eight words, word 0 least significant
  const uint32_t* key;     // eight words: a_noise_seed
  SearchDumpArgs dump;
};

// Fetches this thread's packed words of one slice: word q = thread + kThreads * i
// is packed word q % kGroups of tile row q / kGroups, so eight neighbouring
// threads read 32 contiguous bytes of one row. Words past k read as 0.
__device__ __forceinline__ void fetch_slice(const int8_t* tile_rows, int k, int k0, uint32_t words[kWordsPerThread]) {
  KV_UNROLL for (int i = 0; i < kWordsPerThread; ++i) {
    const int q = static_cast<int>(threadIdx.x) + kThreads * i;
    const int kk = k0 + kGroupK * (q % kGroups);
    words[i] = kk < k ? *reinterpret_cast<const uint32_t*>(tile_rows + static_cast<int64_t>(q / kGroups) * k + kk)
                      : 0u;
  }
}

template <class Math>
__device__ __forceinline__ void search_tile(const SearchArgs& p) {
  constexpr int kAW = Math::kAWords;
  constexpr int kBW = Math::kBWords;
  // (kGroups, kAW, kTileRows) and (kGroups, kBW, kTileCols): a packed word of
  // tile row r widened into kAW (kBW) words, row index fastest so that lanes
  // read neighbouring words of A and a warp reads B by broadcast.
  __shared__ __align__(16) uint32_t a_s[kGroups][kAW][kTileRows];
  __shared__ __align__(16) uint32_t b_s[kGroups][kBW][kTileCols];
  // (kThreads, kTranscriptStride): each thread's TileTranscript.
  __shared__ uint32_t transcript_s[kThreads][kTranscriptStride];

  const int t = static_cast<int>(threadIdx.x);
  // Cell v of the candidate is (row v / 64, column v % 64) of rows {row0, row1} x columns col0 ...
  const int row0 = default_candidate_row(t, 0, kTileRows);
  const int row1 = default_candidate_row(t, kCandidateCols, kTileRows);
  const int col0 = default_candidate_column(t, 0, kTileRows);
  uint32_t* transcript = transcript_s[t];
  KV_UNROLL for (int w = 0; w < static_cast<int>(kTranscriptWords); ++w) transcript[w] = 0;

  const int8_t* a_tile = p.a + static_cast<int64_t>(blockIdx.x) * kTileRows * p.k;
  const int8_t* b_tile = p.b + static_cast<int64_t>(blockIdx.y) * kTileCols * p.k;
  const bool dumping = p.dump.entries != nullptr && p.dump.steps > 0;
  const int64_t dump_block = dump_block_number(blockIdx.x, blockIdx.y, p.m, kTileRows);

  uint32_t acc[kCandidateRows][kCandidateCols];
  KV_UNROLL for (int r = 0; r < kCandidateRows; ++r) {
    KV_UNROLL for (int c = 0; c < kCandidateCols; ++c) acc[r][c] = 0;
  }

  uint32_t a_next[kWordsPerThread];
  uint32_t b_next[kWordsPerThread];
  fetch_slice(a_tile, p.k, 0, a_next);
  fetch_slice(b_tile, p.k, 0, b_next);

  const int groups_per_fold = p.rank / kGroupK;
  int groups_to_fold = groups_per_fold;
  uint32_t fold = 0;
  const int slices = (p.k + kSliceK - 1) / kSliceK;

  KV_UNROLL_ONCE for (int slice = 0; slice < slices; ++slice) {
    const int k0 = slice * kSliceK;
    __syncthreads();  // the previous slice is no longer read
    KV_UNROLL for (int i = 0; i < kWordsPerThread; ++i) {
      const int q = t + kThreads * i;
      uint32_t wa[kAW];
      uint32_t wb[kBW];
      Math::widen_a(a_next[i], wa);
      Math::widen_b(b_next[i], wb);
      KV_UNROLL for (int w = 0; w < kAW; ++w) a_s[q % kGroups][w][q / kGroups] = wa[w];
      KV_UNROLL for (int w = 0; w < kBW; ++w) b_s[q % kGroups][w][q / kGroups] = wb[w];
    }
    __syncthreads();
    if (slice + 1 < slices) {
      fetch_slice(a_tile, p.k, k0 + kSliceK, a_next);
      fetch_slice(b_tile, p.k, k0 + kSliceK, b_next);
    }

    const int groups = (p.k - k0) < kSliceK ? (p.k - k0) / kGroupK : kGroups;
    KV_UNROLL_ONCE for (int g = 0; g < groups; ++g) {
      uint32_t a0[kAW];
      uint32_t a1[kAW];
      KV_UNROLL for (int w = 0; w < kAW; ++w) {
        a0[w] = a_s[g][w][row0];
        a1[w] = a_s[g][w][row1];
      }
      KV_UNROLL for (int c = 0; c < kCandidateCols; c += 4) {
        uint4 quads[kBW];
        KV_UNROLL for (int w = 0; w < kBW; ++w) quads[w] = *reinterpret_cast<const uint4*>(&b_s[g][w][col0 + c]);
        KV_UNROLL for (int j = 0; j < 4; ++j) {
          uint32_t bj[kBW];
          KV_UNROLL for (int w = 0; w < kBW; ++w) bj[w] = quad_part(quads[w], j);
          acc[0][c + j] = Math::mac(acc[0][c + j], a0, bj);
          acc[1][c + j] = Math::mac(acc[1][c + j], a1, bj);
        }
      }

      if (--groups_to_fold != 0) continue;
      groups_to_fold = groups_per_fold;
      ++fold;
      uint32_t x = 0;
      KV_UNROLL for (int r = 0; r < kCandidateRows; ++r) {
        KV_UNROLL for (int c = 0; c < kCandidateCols; ++c) x ^= acc[r][c];
      }
      fold_transcript(transcript, fold, x);
      const int step = static_cast<int>(fold) - 1;
      if (dumping && step < p.dump.steps) {
        const int64_t entry = dump_entry_number(dump_block, kThreads, t, p.dump.steps, step);
        const uint32_t word = transcript_word_index(fold);
        TovinHeadlessJackpotDumpEntry& e = p.dump.entries[entry];
        e.block_x = blockIdx.x;
        e.block_y = blockIdx.y;
        e.k_tile = static_cast<uint32_t>(slice);
        e.transcript_idx = word;
        e.xored_tile = x;
        e.transcript_word = transcript[word];
        e.ll = fold * static_cast<uint32_t>(p.rank);
        if (p.dump.values != nullptr && p.dump.value_counts != nullptr) {
          KV_UNROLL for (int r = 0; r < kCandidateRows; ++r) {
            KV_UNROLL for (int c = 0; c < kCandidateCols; ++c) {
              const int64_t v = dump_value_index(entry, kCandidateCells, r * kCandidateCols + c);
              p.dump.values[v] = static_cast<int32_t>(acc[r][c]);
              p.dump.value_counts[v] += 1;
            }
          }
        }
      }
    }
  }

  hash_and_report<DefaultCandidates<kTileRows>>(p.key, p.target, transcript, p.header, p.sync,
                                                {blockIdx.x, blockIdx.y, kTileRows, kTileCols},
                                                static_cast<int>(threadIdx.x));
}

}  // namespace korvane::headless_search
