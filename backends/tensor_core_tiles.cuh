#pragma once

// Tile configurations of the tensor-core backends: turing_sm75, ampere_sm8x
// and cmp170hx_sm80 (128 x 128 output tiles over 128 threads, 2 x 2 warps)
// and ada_sm89 / blackwell_sm120 (128 x 256 over 256 threads, 2 x 4 warps).
// A backend's search kernel, debug tile and coordinate dump are built on the
// same configuration, so the debug tile runs the search's exact copy,
// shared-memory and MMA path.
//
// Every configuration: A and B row-major int8 (K-major, the "TN" product
// A * B^T), int32 accumulators, 128 values per thread, warps of the MMA atom
// permuted to 32 x 32 x 32.

#include <cstdint>
#include <cute/tensor.hpp>

#include "backends/tensor_core_tile_shapes.h"
#include "ptx/cute_atoms.cuh"

namespace korvane::tc {

using namespace cute;

template <class MmaAtom, int WarpsM, int WarpsN>
using TiledMmaOf = decltype(make_tiled_mma(MMA_Atom<MmaAtom>{}, Layout<Shape<Int<WarpsM>, Int<WarpsN>, _1>>{},
                                           Tile<_32, _32, _32>{}));

// Shared tile of one operand: Swizzle<2, 4, 3> over 8-row atoms of TileK
// bytes, tiled to (Rows, TileK, Stages). The swizzle XORs the 16-byte chunk
// index (address bits 4-5) with bits 7-8, so the eight rows an LDSM reads
// land in different banks when rows are 64 bytes long (with 128-byte rows, as
// in the depth-128 tiles, rows r and r + 4 share banks).
template <int Rows, int TileK, int Stages>
using SwizzledOperandLayout =
    decltype(tile_to_shape(composition(Swizzle<2, 4, 3>{}, Layout<Shape<_8, Int<TileK>>, Stride<Int<TileK>, _1>>{}),
                           Shape<Int<Rows>, Int<TileK>, Int<Stages>>{}));

// Global to shared: the block's threads as 32 rows x (Threads / 32) threads of
// 16 bytes, so 128 threads cover 32 rows x 64 bytes per step and 256 threads
// 32 rows x 128 bytes.
template <class CopyOp, int Threads>
using OperandLoad =
    decltype(make_tiled_copy(Copy_Atom<CopyOp, int8_t>{},
                             Layout<Shape<_32, Int<Threads / 32>>, Stride<Int<Threads / 32>, _1>>{},
                             Layout<Shape<_1, _16>>{}));

// TranscriptInShared: the search keeps its transcripts in shared memory
// rather than registers (tensor_core_search.cuh).
template <class MmaAtom, TensorCoreTileShape S, int WarpsM, int WarpsN, class LoadOp, class ReadOpA, class ReadOpB,
          bool TranscriptInShared = false>
struct TileConfig {
  static constexpr int kTileM = S.tile_m;
  static constexpr int kTileN = S.tile_n;
  static constexpr int kTileK = S.tile_k;
  static constexpr int kStages = S.stages;
  static constexpr int kThreads = S.threads;
  static constexpr int kValuesPerThread = kTileM * kTileN / kThreads;
  static constexpr int kSharedBytes = S.shared_bytes();
  static constexpr bool kTranscriptInShared = TranscriptInShared;

  using BlockShape = Shape<Int<kTileM>, Int<kTileN>, Int<kTileK>>;
  using OperandStride = Stride<int, _1>;  // (row stride k, 1)
  using Mma = TiledMmaOf<MmaAtom, WarpsM, WarpsN>;
  using SharedLayoutA = SwizzledOperandLayout<S.tile_m, S.tile_k, S.stages>;  // (BLK_M,BLK_K,PIPE)
  using SharedLayoutB = SwizzledOperandLayout<S.tile_n, S.tile_k, S.stages>;  // (BLK_N,BLK_K,PIPE)
  using Load = OperandLoad<LoadOp, S.threads>;  // A and B alike
  using ReadA = Copy_Atom<ReadOpA, int8_t>;
  using ReadB = Copy_Atom<ReadOpB, int8_t>;

  static_assert(size(Mma{}) == kThreads);
  static_assert(size(Load{}) == kThreads);
  static_assert((cosize(SharedLayoutA{}) + cosize(SharedLayoutB{})) == kSharedBytes);
  static_assert(kValuesPerThread == 128, "every thread holds as many accumulators as a candidate has cells");
};

using AutoCopy128 = AutoVectorizingCopyWithAssumedAlignment<128>;
using AsyncCopy16 = ptx::SM80_CP_ASYNC_CACHEGLOBAL<uint128_t>;

// turing_sm75: one stage, loaded through registers (which the tile in flight
// needs, so the transcripts go to shared memory: 8.5 KiB that leave two blocks
// per SM, as the registers do).
using TuringTile = TileConfig<ptx::SM75_8x8x16_S32S8S8S32_TN, kTuringTileShape, 2, 2, AutoCopy128,
                              ptx::SM75_U32x4_LDSM_N, ptx::SM75_U32x4_LDSM_N, true>;
// ampere_sm8x: three stages of asynchronous 16-byte copies.
using AmpereTile = TileConfig<ptx::SM80_16x8x32_S32S8S8S32_TN, kAmpereTileShape, 2, 2, AsyncCopy16,
                              ptx::SM75_U32x4_LDSM_N, ptx::SM75_U32x4_LDSM_N>;
// cmp170hx_sm80: two stages of depth 128; B read from shared memory by plain vector loads.
using Cmp170hxTile = TileConfig<ptx::SM80_16x8x32_S32S8S8S32_TN, kCmp170hxTileShape, 2, 2, AsyncCopy16,
                                ptx::SM75_U32x4_LDSM_N, AutoCopy128>;
// ada_sm89 and blackwell_sm120: 128 x 256 x 128, two stages, B read two matrices at a time.
using AdaTile = TileConfig<ptx::SM80_16x8x32_S32S8S8S32_TN, kAdaTileShape, 2, 4, AsyncCopy16,
                           ptx::SM75_U32x4_LDSM_N, ptx::SM75_U32x2_LDSM_N>;

// The cells a thread of the block owns in its accumulator fragment: (row,
// column) within the tile of each of its values, in fragment order.
template <class Mma, int TileM, int TileN>
CUTE_HOST_DEVICE auto owned_cells(Mma mma, int thread) {
  return mma.get_slice(thread).partition_C(make_identity_tensor(Shape<Int<TileM>, Int<TileN>>{}));  // (MMA,MMA_M,MMA_N)
}

template <class Tile>
CUTE_HOST_DEVICE auto owned_cells(int thread) {
  return owned_cells<typename Tile::Mma, Tile::kTileM, Tile::kTileN>(typename Tile::Mma{}, thread);
}

}  // namespace korvane::tc
