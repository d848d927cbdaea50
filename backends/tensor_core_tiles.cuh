#pragma once

// Tile configurations of the tensor-core backends of compute capability 7.5
// and 8.x (turing_sm75, ampere_sm8x, cmp170hx_sm80), and the two kernel bodies
// built on them here: the one-tile debug GEMM and the accumulator-coordinate
// dump. A backend's search kernel uses the same configuration, so the debug
// tile runs its exact copy, shared-memory and MMA path, and the dump describes
// its exact accumulator ownership.
//
// Every configuration: a 128 x 128 output tile over 128 threads (2 x 2 warps of
// the MMA atom, permuted to 32 x 32 x 32), A and B row-major int8 (K-major,
// the "TN" product A * B^T), int32 accumulators, 128 values per thread.

#include <cstdint>
#include <cute/tensor.hpp>

#include "backends/tensor_core_tile_shapes.h"
#include "ptx/cute_atoms.cuh"

namespace korvane::tc {

using namespace cute;

template <class MmaAtom>
using TiledMma2x2 = decltype(make_tiled_mma(MMA_Atom<MmaAtom>{}, Layout<Shape<_2, _2, _1>>{}, Tile<_32, _32, _32>{}));

// Shared tile of one operand: Swizzle<2, 4, 3> over 8-row atoms of TileK
// bytes, tiled to (128, TileK, Stages). The swizzle XORs the 16-byte chunk
// index (address bits 4-5) with bits 7-8, so the eight rows an LDSM reads
// land in different banks.
template <int TileK, int Stages>
using SwizzledOperandLayout =
    decltype(tile_to_shape(composition(Swizzle<2, 4, 3>{}, Layout<Shape<_8, Int<TileK>>, Stride<Int<TileK>, _1>>{}),
                           Shape<_128, Int<TileK>, Int<Stages>>{}));

// Global to shared: 128 threads as 32 rows x 4 threads of 16 bytes, covering
// 32 rows x 64 bytes per step.
template <class CopyOp>
using OperandLoad = decltype(make_tiled_copy(Copy_Atom<CopyOp, int8_t>{}, Layout<Shape<_32, _4>, Stride<_4, _1>>{},
                                             Layout<Shape<_1, _16>>{}));

template <class MmaAtom, TensorCoreTileShape S, class LoadOp, class ReadOpA, class ReadOpB>
struct TileConfig {
  static constexpr int kTileM = S.tile_m;
  static constexpr int kTileN = S.tile_n;
  static constexpr int kTileK = S.tile_k;
  static constexpr int kStages = S.stages;
  static constexpr int kThreads = S.threads;
  static constexpr int kValuesPerThread = kTileM * kTileN / kThreads;
  static constexpr int kSharedBytes = S.shared_bytes();
  static_assert(kTileM == 128 && kTileN == 128, "the shared layouts below are 128 rows");

  using Mma = TiledMma2x2<MmaAtom>;
  using SharedLayout = SwizzledOperandLayout<S.tile_k, S.stages>;  // (128, TileK, Stages), A and B alike
  using Load = OperandLoad<LoadOp>;
  using ReadA = Copy_Atom<ReadOpA, int8_t>;
  using ReadB = Copy_Atom<ReadOpB, int8_t>;

  static_assert(size(Mma{}) == kThreads);
  static_assert(size(Load{}) == kThreads);
  static_assert(cosize(SharedLayout{}) * 2 == kSharedBytes);
};

using AutoCopy128 = AutoVectorizingCopyWithAssumedAlignment<128>;

// turing_sm75: one stage, loaded through registers.
using TuringTile = TileConfig<ptx::SM75_8x8x16_S32S8S8S32_TN, kTuringTileShape, AutoCopy128, ptx::SM75_U32x4_LDSM_N,
                              ptx::SM75_U32x4_LDSM_N>;
// ampere_sm8x: three stages of asynchronous 16-byte copies.
using AmpereTile = TileConfig<ptx::SM80_16x8x32_S32S8S8S32_TN, kAmpereTileShape,
                              ptx::SM80_CP_ASYNC_CACHEGLOBAL<uint128_t>, ptx::SM75_U32x4_LDSM_N, ptx::SM75_U32x4_LDSM_N>;
// cmp170hx_sm80: two stages of depth 128; B read from shared memory by plain vector loads.
using Cmp170hxTile = TileConfig<ptx::SM80_16x8x32_S32S8S8S32_TN, kCmp170hxTileShape,
                                ptx::SM80_CP_ASYNC_CACHEGLOBAL<uint128_t>, ptx::SM75_U32x4_LDSM_N, AutoCopy128>;

static_assert(TuringTile::kValuesPerThread == 128);

// The cells a thread of the search block owns: (row, column) within the tile
// of each of its accumulator values, in the order of its accumulator fragment.
template <class Mma>
CUTE_HOST_DEVICE auto owned_cells(Mma mma, int thread) {
  return mma.get_slice(thread).partition_C(make_identity_tensor(Shape<_128, _128>{}));  // (MMA,MMA_M,MMA_N)
}

// The coordinate dump, one thread of the search block's size each.
template <class Mma>
CUTE_DEVICE void coordinate_dump_thread(uint16_t* rows, uint16_t* cols, int32_t* meta, Mma mma) {
  const int t = static_cast<int>(threadIdx.x);
  Tensor owned = owned_cells(mma, t);
  CUTE_UNROLL
  for (int v = 0; v < size(owned); ++v) {
    rows[t * 256 + v] = static_cast<uint16_t>(get<0>(owned(v)));
    cols[t * 256 + v] = static_cast<uint16_t>(get<1>(owned(v)));
  }
  if (t == 0) {
    meta[0] = static_cast<int32_t>(size(owned));
    meta[1] = static_cast<int32_t>(size(mma));
  }
}

// The product of the tile at row 0, column 0: c (row stride tile_n) = a * b^T
// over k (a multiple of TileK), with counts[cell] incremented at each write.
// shared holds Tile::kSharedBytes bytes.
template <class Tile>
CUTE_DEVICE void tensor_core_tile_product(int tile_m, int tile_n, int k, const int8_t* a, const int8_t* b, int32_t* c,
                                          int32_t* counts, char* shared) {
  using Shared = typename Tile::SharedLayout;
  const int t = static_cast<int>(threadIdx.x);
  const auto blk = Shape<Int<Tile::kTileM>, Int<Tile::kTileN>, Int<Tile::kTileK>>{};

  Tensor mA = make_tensor(make_gmem_ptr(a), make_shape(tile_m, k), make_stride(k, _1{}));            // (M,K)
  Tensor mB = make_tensor(make_gmem_ptr(b), make_shape(tile_n, k), make_stride(k, _1{}));            // (N,K)
  Tensor mC = make_tensor(make_gmem_ptr(c), make_shape(tile_m, tile_n), make_stride(tile_n, _1{}));  // (M,N)
  Tensor mN = make_tensor(make_gmem_ptr(counts), make_shape(tile_m, tile_n), make_stride(tile_n, _1{}));
  const auto origin = make_coord(0, 0, _);
  Tensor gA = local_tile(mA, blk, origin, Step<_1, X, _1>{});  // (BLK_M,BLK_K,k)
  Tensor gB = local_tile(mB, blk, origin, Step<X, _1, _1>{});  // (BLK_N,BLK_K,k)
  Tensor gC = local_tile(mC, blk, origin, Step<_1, _1, X>{});  // (BLK_M,BLK_N)
  Tensor gN = local_tile(mN, blk, origin, Step<_1, _1, X>{});  // (BLK_M,BLK_N)

  int8_t* shared_a = reinterpret_cast<int8_t*>(shared);
  Tensor sA = make_tensor(make_smem_ptr(shared_a), Shared{});                     // (BLK_M,BLK_K,PIPE)
  Tensor sB = make_tensor(make_smem_ptr(shared_a + cosize(Shared{})), Shared{});  // (BLK_N,BLK_K,PIPE)

  typename Tile::Load load;
  auto load_thread = load.get_slice(t);
  Tensor tAgA = load_thread.partition_S(gA);  // (CPY,CPY_M,CPY_K,k)
  Tensor tAsA = load_thread.partition_D(sA);  // (CPY,CPY_M,CPY_K,PIPE)
  Tensor tBgB = load_thread.partition_S(gB);
  Tensor tBsB = load_thread.partition_D(sB);

  typename Tile::Mma mma;
  auto mma_thread = mma.get_slice(t);
  Tensor tCrA = mma_thread.partition_fragment_A(sA(_, _, 0));  // (MMA,MMA_M,MMA_K)
  Tensor tCrB = mma_thread.partition_fragment_B(sB(_, _, 0));  // (MMA,MMA_N,MMA_K)
  Tensor tCgC = mma_thread.partition_C(gC);                    // (MMA,MMA_M,MMA_N)
  Tensor tCgN = mma_thread.partition_C(gN);
  Tensor accumulators = mma_thread.make_fragment_C(tCgC);
  clear(accumulators);

  auto read_a = make_tiled_copy_A(typename Tile::ReadA{}, mma);
  auto read_a_thread = read_a.get_slice(t);
  Tensor tXsA = read_a_thread.partition_S(sA);  // (CPY,MMA_M,MMA_K,PIPE)
  Tensor tXrA = read_a_thread.retile_D(tCrA);   // (CPY,MMA_M,MMA_K)
  auto read_b = make_tiled_copy_B(typename Tile::ReadB{}, mma);
  auto read_b_thread = read_b.get_slice(t);
  Tensor tXsB = read_b_thread.partition_S(sB);
  Tensor tXrB = read_b_thread.retile_D(tCrB);

  // The shared-memory reads of k block kb feed the MMAs of k block kb when
  // both cut the stage's k the same way (ampere_sm8x, cmp170hx_sm80). On
  // turing_sm75 one x4 ldmatrix spans two m8n8k16 k blocks, so the read
  // partition has half the MMA's k blocks: the whole stage is read first.
  constexpr bool kReadsMatchMmaK = decltype(size<2>(tXrA))::value == decltype(size<2>(tCrA))::value &&
                                   decltype(size<2>(tXrB))::value == decltype(size<2>(tCrB))::value;

  // Stage s of tile kt is kt mod Stages; Stages - 1 tiles are in flight ahead
  // of the one being multiplied. With one stage the loop loads, waits and
  // multiplies in turn.
  constexpr int kStages = Tile::kStages;
  const int k_tiles = k / Tile::kTileK;
  for (int s = 0; s < kStages - 1; ++s) {
    if (s < k_tiles) {
      copy(load, tAgA(_, _, _, s), tAsA(_, _, _, s));
      copy(load, tBgB(_, _, _, s), tBsB(_, _, _, s));
    }
    ptx::cp_async_fence();
  }
  for (int kt = 0; kt < k_tiles; ++kt) {
    const int ahead = kt + kStages - 1;
    if (ahead < k_tiles) {
      copy(load, tAgA(_, _, _, ahead), tAsA(_, _, _, ahead % kStages));
      copy(load, tBgB(_, _, _, ahead), tBsB(_, _, _, ahead % kStages));
    }
    ptx::cp_async_fence();
    ptx::cp_async_wait<kStages - 1>();
    __syncthreads();
    const int stage = kt % kStages;
    if constexpr (kReadsMatchMmaK) {
      CUTE_UNROLL
      for (int kb = 0; kb < size<2>(tCrA); ++kb) {
        copy(read_a, tXsA(_, _, kb, stage), tXrA(_, _, kb));
        copy(read_b, tXsB(_, _, kb, stage), tXrB(_, _, kb));
        gemm(mma, tCrA(_, _, kb), tCrB(_, _, kb), accumulators);
      }
    } else {
      copy(read_a, tXsA(_, _, _, stage), tXrA);
      copy(read_b, tXsB(_, _, _, stage), tXrB);
      gemm(mma, tCrA, tCrB, accumulators);
    }
    __syncthreads();
  }

  CUTE_UNROLL
  for (int i = 0; i < size(accumulators); ++i) {
    tCgC(i) = accumulators(i);
    atomicAdd(&tCgN(i), 1);
  }
}

}  // namespace korvane::tc
