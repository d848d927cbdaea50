#pragma once

// The main loop every tensor-core kernel of a tile configuration shares (the
// search and its one-tile debug GEMM): the block's k tiles of A and B pass
// through the configuration's shared-memory stages into register fragments
// and the tiled MMA, and after the MMAs of each k tile the caller's
// after_tile(kt) runs, on every thread of the block.
//
// Staging:
//   one stage (turing_sm75): tile kt + 1 is loaded from global memory into
//     registers while tile kt is multiplied, then stored to the stage between
//     two barriers; after_tile(kt) runs after those barriers, before the
//     loads of tile kt + 2 are issued, so no loaded tile waits in registers
//     while it runs;
//   S >= 2 stages (cp.async): S - 1 tiles are in flight ahead of the one being
//     multiplied; the barrier after the wait for tile kt also frees the stage
//     tile kt - 1 used, which the copies of tile kt + S - 1 then fill.
// Either way a barrier separates consecutive after_tile calls, and one
// precedes the first, which after_tile may rely on.
//
// Fragments are read one shared-memory read block at a time, each followed by
// the MMAs of the k blocks it covers (an x4 ldmatrix of turing_sm75 covers two
// m8n8k16 k blocks); tests/backends checks that each read block fills exactly
// those k blocks' registers. Every function on the way to the register
// fragments is forced inline (CUTE_DEVICE), and only CuTe's compile-time loops
// hand them to (small) lambdas: a fragment the compiler cannot keep in
// registers lands in local memory.

#include <cstdint>
#include <cute/tensor.hpp>

#include "backends/tensor_core_tiles.cuh"

namespace korvane::tc {

// The MMAs of one shared stage, each shared read block just before the MMA k
// blocks it feeds.
template <class Mma, class ReadA, class ReadB, class SA, class RA, class SB, class RB, class FA, class FB, class Acc>
CUTE_DEVICE void multiply_stage_of(const Mma& mma, const ReadA& read_a, const ReadB& read_b, const SA& tXsA, RA& tXrA,
                                   const SB& tXsB, RB& tXrB, FA& tCrA, FB& tCrB, int stage, Acc& acc) {
  constexpr int kMmaBlocks = decltype(size<2>(tCrA))::value;
  constexpr int kPerReadA = kMmaBlocks / decltype(size<2>(tXrA))::value;  // MMA k blocks per read block
  constexpr int kPerReadB = kMmaBlocks / decltype(size<2>(tXrB))::value;
  static_assert(decltype(size<2>(tCrB))::value == kMmaBlocks);
  CUTE_UNROLL
  for (int kb = 0; kb < kMmaBlocks; ++kb) {
    if (kb % kPerReadA == 0) copy(read_a, tXsA(_, _, kb / kPerReadA, stage), tXrA(_, _, kb / kPerReadA));
    if (kb % kPerReadB == 0) copy(read_b, tXsB(_, _, kb / kPerReadB, stage), tXrB(_, _, kb / kPerReadB));
    gemm(mma, tCrA(_, _, kb), tCrB(_, _, kb), acc);
  }
}

// gA: (BLK_M,BLK_K,k) and gB: (BLK_N,BLK_K,k) tiles of global memory; acc the
// thread's accumulator fragment; shared holds Tile::kSharedBytes bytes.
template <class Tile, class TensorA, class TensorB, class Accumulators, class AfterTile>
CUTE_DEVICE void multiply_tiles(TensorA gA, TensorB gB, int k_tiles, char* shared, Accumulators& acc,
                                AfterTile&& after_tile) {
  using SharedA = typename Tile::SharedLayoutA;
  using SharedB = typename Tile::SharedLayoutB;
  const int t = static_cast<int>(threadIdx.x);

  int8_t* shared_a = reinterpret_cast<int8_t*>(shared);
  Tensor sA = make_tensor(make_smem_ptr(shared_a), SharedA{});                     // (BLK_M,BLK_K,PIPE)
  Tensor sB = make_tensor(make_smem_ptr(shared_a + cosize(SharedA{})), SharedB{});  // (BLK_N,BLK_K,PIPE)

  typename Tile::Load load;
  auto load_thread = load.get_slice(t);
  Tensor tAgA = load_thread.partition_S(gA);  // (CPY,CPY_M,CPY_K,k)
  Tensor tAsA = load_thread.partition_D(sA);  // (CPY,CPY_M,CPY_K,PIPE)
  Tensor tBgB = load_thread.partition_S(gB);  // (CPY,CPY_N,CPY_K,k)
  Tensor tBsB = load_thread.partition_D(sB);  // (CPY,CPY_N,CPY_K,PIPE)

  typename Tile::Mma mma;
  auto mma_thread = mma.get_slice(t);
  Tensor tCrA = mma_thread.partition_fragment_A(sA(_, _, 0));  // (MMA,MMA_M,MMA_K)
  Tensor tCrB = mma_thread.partition_fragment_B(sB(_, _, 0));  // (MMA,MMA_N,MMA_K)

  auto read_a = make_tiled_copy_A(typename Tile::ReadA{}, mma);
  auto read_a_thread = read_a.get_slice(t);
  Tensor tXsA = read_a_thread.partition_S(sA);  // (CPY,MMA_M,READ_K,PIPE)
  Tensor tXrA = read_a_thread.retile_D(tCrA);   // (CPY,MMA_M,READ_K)
  auto read_b = make_tiled_copy_B(typename Tile::ReadB{}, mma);
  auto read_b_thread = read_b.get_slice(t);
  Tensor tXsB = read_b_thread.partition_S(sB);  // (CPY,MMA_N,READ_K,PIPE)
  Tensor tXrB = read_b_thread.retile_D(tCrB);   // (CPY,MMA_N,READ_K)

  if constexpr (Tile::kStages == 1) {
    Tensor tArA = make_fragment_like(tAsA(_, _, _, 0));  // (CPY,CPY_M,CPY_K) in flight through registers
    Tensor tBrB = make_fragment_like(tBsB(_, _, _, 0));
    if (k_tiles > 0) {
      copy(load, tAgA(_, _, _, 0), tArA);
      copy(load, tBgB(_, _, _, 0), tBrB);
    }
    for (int kt = 0; kt < k_tiles; ++kt) {
      __syncthreads();  // the stage is no longer read
      copy(load, tArA, tAsA(_, _, _, 0));
      copy(load, tBrB, tBsB(_, _, _, 0));
      __syncthreads();
      // Tile kt - 1 is done while no loaded tile waits in registers.
      if (kt > 0) after_tile(kt - 1);
      if (kt + 1 < k_tiles) {
        copy(load, tAgA(_, _, _, kt + 1), tArA);
        copy(load, tBgB(_, _, _, kt + 1), tBrB);
      }
      multiply_stage_of(mma, read_a, read_b, tXsA, tXrA, tXsB, tXrB, tCrA, tCrB, 0, acc);
    }
    if (k_tiles > 0) {
      __syncthreads();
      after_tile(k_tiles - 1);
    }
  } else {
    constexpr int kStages = Tile::kStages;
    CUTE_UNROLL
    for (int s = 0; s < kStages - 1; ++s) {
      if (s < k_tiles) {
        copy(load, tAgA(_, _, _, s), tAsA(_, _, _, s));
        copy(load, tBgB(_, _, _, s), tBsB(_, _, _, s));
      }
      ptx::cp_async_fence();
    }
    for (int kt = 0; kt < k_tiles; ++kt) {
      ptx::cp_async_wait<kStages - 2>();  // tile kt has landed
      __syncthreads();                     // for every thread, and tile kt - 1 is no longer read
      const int ahead = kt + kStages - 1;
      if (ahead < k_tiles) {
        copy(load, tAgA(_, _, _, ahead), tAsA(_, _, _, ahead % kStages));
        copy(load, tBgB(_, _, _, ahead), tBsB(_, _, _, ahead % kStages));
      }
      ptx::cp_async_fence();
      multiply_stage_of(mma, read_a, read_b, tXsA, tXrA, tXsB, tXrB, tCrA, tCrB, kt % kStages, acc);
      after_tile(kt);
    }
  }
}

// The product of the tile at row 0, column 0: c (row stride tile_n) = a * b^T
// over k (a multiple of the tile depth), with counts[cell] incremented at each
// write. shared holds Tile::kSharedBytes bytes.
template <class Tile>
CUTE_DEVICE void tensor_core_tile_product(int tile_m, int tile_n, int k, const int8_t* a, const int8_t* b, int32_t* c,
                                          int32_t* counts, char* shared) {
  const auto blk = typename Tile::BlockShape{};
  Tensor mA = make_tensor(make_gmem_ptr(a), make_shape(tile_m, k), make_stride(k, _1{}));            // (M,K)
  Tensor mB = make_tensor(make_gmem_ptr(b), make_shape(tile_n, k), make_stride(k, _1{}));            // (N,K)
  Tensor mC = make_tensor(make_gmem_ptr(c), make_shape(tile_m, tile_n), make_stride(tile_n, _1{}));  // (M,N)
  Tensor mN = make_tensor(make_gmem_ptr(counts), make_shape(tile_m, tile_n), make_stride(tile_n, _1{}));
  const auto origin = make_coord(0, 0, _);
  Tensor gA = local_tile(mA, blk, origin, Step<_1, X, _1>{});  // (BLK_M,BLK_K,k)
  Tensor gB = local_tile(mB, blk, origin, Step<X, _1, _1>{});  // (BLK_N,BLK_K,k)
  Tensor gC = local_tile(mC, blk, origin, Step<_1, _1, X>{});  // (BLK_M,BLK_N)
  Tensor gN = local_tile(mN, blk, origin, Step<_1, _1, X>{});  // (BLK_M,BLK_N)

  typename Tile::Mma mma;
  auto mma_thread = mma.get_slice(static_cast<int>(threadIdx.x));
  Tensor tCgC = mma_thread.partition_C(gC);  // (MMA,MMA_M,MMA_N)
  Tensor tCgN = mma_thread.partition_C(gN);
  Tensor accumulators = mma_thread.make_fragment_C(tCgC);
  clear(accumulators);
  multiply_tiles<Tile>(gA, gB, k / Tile::kTileK, shared, accumulators, [](int) {});

  CUTE_UNROLL
  for (int i = 0; i < size(accumulators); ++i) {
    tCgC(i) = accumulators(i);
    atomicAdd(&tCgN(i), 1);
  }
}

}  // namespace korvane::tc
