#pragma once

// Stage 1 of the tensor hash on compute capability 9.0: the group's chunks are
// streamed into shared memory by TMA while the hashing threads compress them.
//
// Block: T hashing threads (thread t owns chunk g·T + t) and 128 producer
// threads, of which one issues the TMA loads. A stage is one 128-byte slice
// (two BLAKE3 blocks) of every chunk of the group, a (T, 128 B) tile loaded as
// boxes of up to 256 rows; a chunk takes 8 slices, streamed through a ring of S
// stages. Per stage a transaction barrier ("full") tells the hashers the bytes
// have landed, and an arrival barrier ("empty", one arrival per hashing warp)
// tells the producer the slot may be refilled.
//
// Shared memory, from the first 1024-byte boundary of the operator's buffer
// (a GPU aligns that buffer to 16 bytes only; kSharedBytes holds the slack):
//   [0, 1024)                      full[S], empty[S] barriers (8 bytes each)
//   [1024, 1024 + S·T·128)         ring: stage s is (T, 128 B), 128-byte swizzled
//   then T·32 bytes                group nodes, (T, 8) words
//
// With the 128-byte swizzle, 16-byte unit q of row t sits at unit q ^ (t & 7),
// so the 8 threads of a quarter warp reading unit q of 8 consecutive rows hit
// 8 different bank groups: conflict-free 16-byte loads.
//
// The descriptor covers only the C_whole = len / 1024 whole chunks; rows past
// it in the last group's boxes are zero-filled by TMA and not used. The thread
// of a short last chunk reads that chunk from global memory with bounds, so
// no byte from len on enters the hash. The host sends lengths below 1024 (no
// whole chunk) to the direct kernel.

#include <cuda.h>

#include <cstdint>

#include <cutlass/arch/barrier.h>

#include <cute/arch/copy_sm90_desc.hpp>

#include "app/launch.h"
#include "csrc/tensor_hash/tensor_hash_kernels.cuh"
#include "ptx/tma.cuh"

namespace tovin {

// The CPU device runs the kernel through its emulation of TMA and mbarriers.
#if defined(KORVANE_CPU_DEVICE) || \
    (defined(CUTE_ARCH_TMA_SM90_ENABLED) && defined(CUDA_BARRIER_ENABLED) && CUDA_BARRIER_ENABLED)
#define KV_TENSOR_HASH_TMA_ENABLED 1
#endif

constexpr uint32_t kTmaProducerThreads = 128;
constexpr uint32_t kTmaSliceBytes = 128;                         // bytes of each chunk per stage
constexpr uint32_t kTmaSliceWords = kTmaSliceBytes / 4;          // 32: two message blocks
constexpr uint32_t kTmaSlices = b3::kChunkLen / kTmaSliceBytes;  // 8 stages per chunk
constexpr uint32_t kTmaControlBytes = 1024;
constexpr uint32_t kTmaAlignSlack = 1024 - 16;  // the most a 16-byte aligned base is moved
constexpr uint32_t kTmaMaxBoxRows = 256;  // hardware limit of a TMA box dimension

template <uint32_t T, uint32_t S>
struct MerkleTreeRootsKernel {
  static_assert(T == 128 || T == 256 || T == 512, "threads_per_block");
  static_assert(S >= 2 && S <= 4, "num_stages");
  static_assert(2 * S * 8 <= kTmaControlBytes, "barriers fit the control area");

  static constexpr uint32_t kBoxRows = T < kTmaMaxBoxRows ? T : kTmaMaxBoxRows;
  static constexpr uint32_t kBoxes = T / kBoxRows;
  static constexpr uint32_t kBoxBytes = kBoxRows * kTmaSliceBytes;
  static constexpr uint32_t kStageBytes = T * kTmaSliceBytes;
  static constexpr uint32_t kHashWarps = T / 32;
  static constexpr int MaxThreadsPerBlock = T + kTmaProducerThreads;
  static constexpr int MinBlocksPerMultiprocessor = 1;
  static constexpr uint32_t kSharedBytes = kTmaAlignSlack + kTmaControlBytes + S * kStageBytes + T * kNodeBytes;

  struct Params {
    Stage1Args args;
    CUtensorMap tma;  // (256 words, C_whole rows) of the data, box (32, kBoxRows)
  };

  __device__ __forceinline__ void operator()(const Params& p, char* buffer) const {
#if defined(KV_TENSOR_HASH_TMA_ENABLED)
    // The 128-byte swizzle needs the ring 1024-byte aligned.
    const uint32_t shift = (1024u - (cute::cast_smem_ptr_to_uint(buffer) & 1023u)) & 1023u;
    char* const smem = buffer + shift;
    using cutlass::arch::ClusterBarrier;
    using cutlass::arch::ClusterTransactionBarrier;
    auto* full = reinterpret_cast<ClusterTransactionBarrier*>(smem);
    auto* empty = reinterpret_cast<ClusterBarrier*>(smem + S * sizeof(ClusterTransactionBarrier));
    uint8_t* ring = reinterpret_cast<uint8_t*>(smem) + kTmaControlBytes;
    uint32_t* nodes = reinterpret_cast<uint32_t*>(ring + S * kStageBytes);  // (T, 8) words

    const uint32_t tid = threadIdx.x;
    const uint32_t whole = p.args.len >> 10;
    const uint32_t first = blockIdx.x * T;
    const uint32_t count = min_u32(T, chunk_count(p.args.len) - first);

    if (tid == T) {
      for (uint32_t s = 0; s < S; ++s) {
        full[s].init(1);
        empty[s].init(kHashWarps);
      }
      cutlass::arch::fence_barrier_init();
    }
    __syncthreads();

    if (tid >= T) {
      if (tid == T) produce(p, full, empty, ring, whole, first);
      return;  // the hashing threads synchronise among themselves from here on
    }

    uint32_t key[8];
    load_key(key);
    uint32_t cv[8];
    for (int i = 0; i < 8; ++i) cv[i] = key[i];
    const uint32_t chunk = first + tid;
    const bool from_ring = chunk < whole;
    const uint32_t lane = tid & 31u;
    KV_UNROLL_ONCE
    for (uint32_t j = 0; j < kTmaSlices; ++j) {
      const uint32_t s = j % S;
      full[s].wait((j / S) & 1u);
      if (from_ring) {
        uint32_t m[kTmaSliceWords];
        const uint8_t* row = ring + s * kStageBytes + tid * kTmaSliceBytes;
        KV_UNROLL
        for (uint32_t q = 0; q < 8; ++q) {
          const uint4 v = *reinterpret_cast<const uint4*>(row + ((q ^ (tid & 7u)) << 4));
          m[4 * q + 0] = v.x;
          m[4 * q + 1] = v.y;
          m[4 * q + 2] = v.z;
          m[4 * q + 3] = v.w;
        }
        b3::compress_cv(cv, m, b3::kBlockLen, chunk, chunk_block_flags(2 * j), cv);
        b3::compress_cv(cv, m + 16, b3::kBlockLen, chunk, chunk_block_flags(2 * j + 1), cv);
      }
      __syncwarp();
      if (lane == 0) empty[s].arrive();
    }
    if (!from_ring && tid < count) hash_chunk(p.args.data, p.args.len, chunk, key, cv);  // the short last chunk
    if (tid < count) copy_node(cv, nodes + tid * kNodeWords);

    const cutlass::arch::NamedBarrier hashers(T, 0);
    hashers.sync();
    const uint32_t top = reduce_to_top_pair(nodes, count, tid, key, [&] { hashers.sync(); });
    if (tid == 0) write_group_node(p.args, nodes, top, key, blockIdx.x, gridDim.x);
#else
    (void)p;
    (void)buffer;
    __trap();  // no TMA on this architecture: the host sends it the direct kernel
#endif
  }

#if defined(KV_TENSOR_HASH_TMA_ENABLED)
  // Slice j of every whole chunk of the group into stage j % S, once the
  // hashers have released that stage's previous slice.
  __device__ __forceinline__ static void produce(const Params& p, cutlass::arch::ClusterTransactionBarrier* full,
                                                 cutlass::arch::ClusterBarrier* empty, uint8_t* ring, uint32_t whole,
                                                 uint32_t first) {
    const uint32_t rows = whole > first ? min_u32(T, whole - first) : 0u;
    const uint32_t boxes = (rows + kBoxRows - 1) / kBoxRows;
    const auto hint = static_cast<uint64_t>(cute::TMA::CacheHintSm90::EVICT_FIRST);  // every byte is read once
    KV_UNROLL_ONCE
    for (uint32_t j = 0; j < kTmaSlices; ++j) {
      const uint32_t s = j % S;
      if (j >= S) empty[s].wait(((j / S) - 1u) & 1u);
      full[s].arrive_and_expect_tx(boxes * kBoxBytes);
      for (uint32_t b = 0; b < boxes; ++b) {
        korvane::ptx::tma_load(&p.tma, reinterpret_cast<uint64_t*>(&full[s]), ring + s * kStageBytes + b * kBoxBytes,
                               hint, static_cast<int32_t>(j * kTmaSliceWords), static_cast<int32_t>(first + b * kBoxRows));
      }
    }
  }
#endif
};

}  // namespace tovin
