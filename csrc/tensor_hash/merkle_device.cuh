#pragma once

// Device helpers of the tensor-hash kernels: chunk values read from global
// memory, and the block-wide pairing of a group of nodes held in shared memory.
//
// A node (chaining value) is 8 words, kept in shared memory as 8 consecutive
// uint32 and in global memory as 32 little-endian bytes.

#include <cstdint>

#include "app/host_device.h"
#include "csrc/tensor_hash/blake3_core.h"

namespace tovin {

namespace b3 = korvane::blake3;

constexpr uint32_t kNodeWords = 8;
constexpr uint32_t kNodeBytes = 32;

// Chunks in len bytes, without the u32 overflow of (len + 1023) >> 10.
KV_HD uint32_t chunk_count(uint32_t len) { return (len >> 10) + ((len & 1023u) != 0u ? 1u : 0u); }

__device__ __forceinline__ void copy_node(const uint32_t* from, uint32_t* to) {
  for (uint32_t i = 0; i < kNodeWords; ++i) to[i] = from[i];
}

__device__ __forceinline__ void load_node(const uint8_t* bytes, uint32_t node[8]) {
  b3::load_words_le(bytes, node, kNodeWords);
}

__device__ __forceinline__ void store_node(const uint32_t node[8], uint8_t* bytes) {
  b3::store_words_le(node, bytes, kNodeWords);
}

// The 16 message words of one 64-byte block at p (16-byte aligned, little-endian).
__device__ __forceinline__ void load_block(const uint8_t* p, uint32_t m[16]) {
#if defined(__CUDA_ARCH__)
  const uint4* v = reinterpret_cast<const uint4*>(p);
  KV_UNROLL
  for (int q = 0; q < 4; ++q) {
    const uint4 x = __ldg(v + q);
    m[4 * q + 0] = x.x;
    m[4 * q + 1] = x.y;
    m[4 * q + 2] = x.z;
    m[4 * q + 3] = x.w;
  }
#else
  b3::load_words_le(p, m, 16);
#endif
}

KV_HD uint32_t chunk_block_flags(uint32_t block) {
  return b3::KEYED_HASH | (block == 0 ? b3::CHUNK_START : 0u) | (block == b3::kBlocksPerChunk - 1 ? b3::CHUNK_END : 0u);
}

// Keyed chunk value of a whole 1024-byte chunk in global memory (16-byte
// aligned). The next block is loaded before the current one is compressed so
// the load latency hides behind the compression.
__device__ __forceinline__ void hash_whole_chunk(const uint8_t* chunk, uint32_t counter, const uint32_t key[8],
                                                 uint32_t cv[8]) {
  uint32_t next[16];
  load_block(chunk, next);
  for (int i = 0; i < 8; ++i) cv[i] = key[i];
  KV_UNROLL_ONCE
  for (uint32_t b = 0; b < b3::kBlocksPerChunk; ++b) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = next[i];
    if (b + 1 < b3::kBlocksPerChunk) load_block(chunk + (b + 1) * b3::kBlockLen, next);
    b3::compress_cv(cv, m, b3::kBlockLen, counter, chunk_block_flags(b), cv);
  }
}

// Keyed chunk value of the last chunk of the data, of which only avail bytes
// (1..1023) exist: hashed as if zero-filled to 1024. Read byte by byte, since it
// is one chunk per hash and its end is not aligned.
__device__ __forceinline__ void hash_tail_chunk(const uint8_t* chunk, uint32_t avail, uint32_t counter,
                                                const uint32_t key[8], uint32_t cv[8]) {
  for (int i = 0; i < 8; ++i) cv[i] = key[i];
  KV_UNROLL_ONCE
  for (uint32_t b = 0; b < b3::kBlocksPerChunk; ++b) {
    uint32_t m[16];
    for (uint32_t w = 0; w < 16; ++w) {
      uint32_t word = 0;
      for (uint32_t k = 0; k < 4; ++k) {
        const uint32_t at = b * b3::kBlockLen + 4 * w + k;
        if (at < avail) word |= static_cast<uint32_t>(chunk[at]) << (8 * k);
      }
      m[w] = word;
    }
    b3::compress_cv(cv, m, b3::kBlockLen, counter, chunk_block_flags(b), cv);
  }
}

// Keyed chunk value of chunk index of data[0, len) (index < chunk_count(len)).
__device__ __forceinline__ void hash_chunk(const uint8_t* data, uint32_t len, uint32_t index, const uint32_t key[8],
                                           uint32_t cv[8]) {
  const uint32_t offset = index << 10;
  const uint32_t avail = len - offset;
  if (avail >= b3::kChunkLen) {
    hash_whole_chunk(data + offset, index, key, cv);
  } else {
    hash_tail_chunk(data + offset, avail, index, key, cv);
  }
}

// Pairs nodes[0, count) level by level (left to right, an odd last node carried
// up) until at most two remain, in nodes[0] and nodes[1]; returns how many (the
// top pair is left to the caller, who decides on ROOT). Called by every thread
// with tid < T, the threads that sync() joins; count <= T.
template <typename Sync>
__device__ __forceinline__ uint32_t reduce_to_top_pair(uint32_t* nodes, uint32_t count, uint32_t tid,
                                                       const uint32_t key[8], Sync sync) {
  while (count > 2) {
    const uint32_t pairs = count / 2;
    uint32_t parent[8];
    if (tid < pairs) {
      b3::parent_cv(key, nodes + 2 * tid * kNodeWords, nodes + (2 * tid + 1) * kNodeWords, b3::KEYED_HASH, parent);
    }
    sync();  // every read of this level is done before any node is overwritten
    if (tid < pairs) copy_node(parent, nodes + tid * kNodeWords);
    if ((count & 1u) != 0u && tid == pairs) copy_node(nodes + (count - 1) * kNodeWords, nodes + pairs * kNodeWords);
    sync();
    count = pairs + (count & 1u);
  }
  return count;
}

// The one node that nodes[0, top) stands for (top is 1 or 2): with two, their
// parent, with ROOT when root is set.
__device__ __forceinline__ void finish_top(const uint32_t* nodes, uint32_t top, const uint32_t key[8], bool root,
                                           uint32_t out[8]) {
  if (top < 2) {
    copy_node(nodes, out);
    return;
  }
  b3::parent_node(key, nodes, nodes + kNodeWords, b3::KEYED_HASH, root, out);
}

// The arguments both stage-1 kernels share (the head of their parameter blocks).
struct Stage1Args {
  const uint8_t* data;  // the bytes to hash
  uint32_t len;         // their length
  uint32_t flags;       // kFinishSingleGroup or 0
  uint8_t* roots;       // entry g receives the node of group g (root buffer)
  uint8_t* subroots;    // when not null, entry g also receives the plain node of group g
};

// With one group of two or more chunks, the group's top pair is compressed with
// ROOT, so the result is the root of the data (merkle_root). Without it the
// group node is left plain (a group subroot).
constexpr uint32_t kFinishSingleGroup = 1;

// Thread 0 of a stage-1 block, once the group's nodes are down to nodes[0, top).
__device__ __forceinline__ void write_group_node(const Stage1Args& args, const uint32_t* nodes, uint32_t top,
                                                 const uint32_t key[8], uint32_t group, uint32_t groups) {
  uint32_t node[8];
  finish_top(nodes, top, key, false, node);
  if (args.subroots != nullptr) store_node(node, args.subroots + group * kNodeBytes);
  if ((args.flags & kFinishSingleGroup) != 0u && groups == 1 && top == 2) finish_top(nodes, top, key, true, node);
  store_node(node, args.roots + group * kNodeBytes);
}

}  // namespace tovin
