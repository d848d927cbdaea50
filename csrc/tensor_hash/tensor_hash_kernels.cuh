#pragma once

// The portable kernels of the tensor-hash module: direct stage 1, the two
// combining kernels of stage 2 and the commitment. Each is an operator for
// cutlass::device_kernel: a Params block, the block size it is launched with as
// MaxThreadsPerBlock, and its dynamic shared memory as kSharedBytes.
//
// Include only from tensor_hash.cu: c_key is a per-module constant, and every
// kernel that reads it must live in that one translation unit.

#include <cstdint>

#include "csrc/tensor_hash/merkle_device.cuh"

namespace tovin {

// The key of the keyed hash, as eight little-endian words; written on the
// hash's stream by set_tensor_hash_key before the first kernel.
__constant__ uint32_t c_key[8];

__device__ __forceinline__ void load_key(uint32_t key[8]) {
  for (int i = 0; i < 8; ++i) key[i] = c_key[i];
}

struct BlockSync {
  __device__ __forceinline__ void operator()() const { __syncthreads(); }
};

__device__ __forceinline__ uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

// Stage 1, plain loads: block g hashes chunks [g·T, min((g+1)·T, C)), one
// chunk per thread read straight from global memory, and pairs their values in
// shared memory (T nodes, 32·T bytes) down to the group node.
template <uint32_t T>
struct MerkleTreeRootsKernelDirect {
  static constexpr int MaxThreadsPerBlock = T;
  static constexpr int MinBlocksPerMultiprocessor = 1;
  static constexpr uint32_t kSharedBytes = T * kNodeBytes;
  using Params = Stage1Args;

  __device__ __forceinline__ void operator()(const Params& p, char* smem) const {
    uint32_t* nodes = reinterpret_cast<uint32_t*>(smem);  // (T, 8) words
    const uint32_t tid = threadIdx.x;
    const uint32_t first = blockIdx.x * T;
    const uint32_t count = min_u32(T, chunk_count(p.len) - first);
    uint32_t key[8];
    load_key(key);
    if (tid < count) {
      uint32_t cv[8];
      hash_chunk(p.data, p.len, first + tid, key, cv);
      copy_node(cv, nodes + tid * kNodeWords);
    }
    __syncthreads();
    const uint32_t top = reduce_to_top_pair(nodes, count, tid, key, BlockSync{});
    if (tid == 0) write_group_node(p, nodes, top, key, blockIdx.x, gridDim.x);
  }
};

// Stage 2: block b combines root-buffer entries [b·L, min((b+1)·L, count)) and
// writes its node into entry b·L, the first entry of its own range, so no block
// writes an entry that another block reads, in any order of the blocks. With a
// single block (kSingleBlock) the node is the root: its top pair gets ROOT.
template <uint32_t L, bool kSingleBlock>
struct ComputeBlakeMTKernel {
  static constexpr int MaxThreadsPerBlock = L;
  static constexpr int MinBlocksPerMultiprocessor = 1;
  static constexpr uint32_t kSharedBytes = L * kNodeBytes;
  struct Params {
    uint8_t* roots;  // (count, 32) bytes
    uint32_t count;
  };

  __device__ __forceinline__ void operator()(const Params& p, char* smem) const {
    uint32_t* nodes = reinterpret_cast<uint32_t*>(smem);  // (L, 8) words
    const uint32_t tid = threadIdx.x;
    const uint32_t first = blockIdx.x * L;
    const uint32_t count = min_u32(L, p.count - first);
    uint32_t key[8];
    load_key(key);
    if (tid < count) load_node(p.roots + (first + tid) * kNodeBytes, nodes + tid * kNodeWords);
    __syncthreads();
    const uint32_t top = reduce_to_top_pair(nodes, count, tid, key, BlockSync{});
    if (tid == 0) {
      uint32_t node[8];
      finish_top(nodes, top, key, kSingleBlock, node);
      store_node(node, p.roots + first * kNodeBytes);
    }
  }
};

// The last combining step after several stage-2 blocks: the count >= 2 block
// nodes at entries 0, stride, 2·stride, ... become the root in entry 0. One
// node per thread: count <= T is checked by the host.
template <uint32_t T>
struct ReduceRootsKernel {
  static constexpr int MaxThreadsPerBlock = T;
  static constexpr int MinBlocksPerMultiprocessor = 1;
  static constexpr uint32_t kSharedBytes = T * kNodeBytes;
  struct Params {
    uint8_t* roots;
    uint32_t count;   // block nodes
    uint32_t stride;  // entries between two block nodes (the stage-2 L)
  };

  __device__ __forceinline__ void operator()(const Params& p, char* smem) const {
    uint32_t* nodes = reinterpret_cast<uint32_t*>(smem);  // (T, 8) words
    const uint32_t tid = threadIdx.x;
    uint32_t key[8];
    load_key(key);
    if (tid < p.count) load_node(p.roots + tid * p.stride * kNodeBytes, nodes + tid * kNodeWords);
    __syncthreads();
    const uint32_t top = reduce_to_top_pair(nodes, p.count, tid, key, BlockSync{});
    if (tid == 0) {
      uint32_t node[8];
      finish_top(nodes, top, key, true, node);
      store_node(node, p.roots);
    }
  }
};

// One thread: b_noise_seed = BLAKE3(job_key ‖ root_b), then
// a_noise_seed = BLAKE3(b_noise_seed ‖ root_a), plain BLAKE3 of 64-byte messages.
// All inputs are read before either seed is written.
struct CommitmentHashFromMerkleRootsKernel {
  static constexpr int MaxThreadsPerBlock = 1;
  static constexpr int MinBlocksPerMultiprocessor = 1;
  static constexpr uint32_t kSharedBytes = 0;
  struct Params {
    const uint8_t* root_a;
    const uint8_t* root_b;
    const uint8_t* job_key;
    uint8_t* a_noise_seed;
    uint8_t* b_noise_seed;
  };

  __device__ __forceinline__ void operator()(const Params& p, char*) const {
    uint32_t iv[8];
    b3::load_iv(iv);
    uint32_t message[16];
    uint32_t root_a[8];
    load_node(p.job_key, message);
    load_node(p.root_b, message + kNodeWords);
    load_node(p.root_a, root_a);
    uint32_t b_seed[8];
    b3::single_block_root(iv, message, b3::kBlockLen, 0, b_seed);
    copy_node(b_seed, message);
    copy_node(root_a, message + kNodeWords);
    uint32_t a_seed[8];
    b3::single_block_root(iv, message, b3::kBlockLen, 0, a_seed);
    store_node(b_seed, p.b_noise_seed);
    store_node(a_seed, p.a_noise_seed);
  }
};

}  // namespace tovin
