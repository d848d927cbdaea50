// The GPU proof module: proof Merkle tree kernels and the proof fill kernel.
//
// Kernels first, host entry points at the bottom. The BLAKE3 arithmetic is the
// KV_HD core the CPU references use (csrc/tensor_hash/blake3_core.h).

#include "proof/gpu_plain_proof.h"

#include <cstdint>
#include <string>

#include "app/cuda_check.h"
#include "app/launch.h"
#include "csrc/tensor_hash/blake3_core.h"

namespace korvane {
// A named namespace: the sm_70 image is assembled from a second compile of this
// file, and an anonymous namespace would be named differently there.
namespace gpu_plain_proof_kernels {

namespace b3 = korvane::blake3;

// Tree kernels: one thread per node of the level being built.
constexpr uint32_t kTreeThreads = 128;
// Fill kernel: one thread per copied byte.
constexpr uint32_t kFillThreads = 256;
constexpr uint64_t kChunkBytes = b3::kChunkLen;
constexpr uint64_t kNodeBytes = 32;
static_assert(kChunkBytes == 1024 && kNodeBytes == 32);
static_assert(kChunkBytes % kFillThreads == 0, "a chunk job's bytes fill whole fill blocks");

__device__ uint64_t global_thread_index() {
  return static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
}

// Message words of block `block` of a chunk that starts at byte `chunk_begin`
// of data; bytes at or past length read as zero.
__device__ void load_chunk_block(const uint8_t* data, uint64_t length, uint64_t chunk_begin, uint32_t block,
                                 uint32_t words[16]) {
  const uint64_t begin = chunk_begin + static_cast<uint64_t>(block) * b3::kBlockLen;
  const uint8_t* p = data + begin;
  if (begin + b3::kBlockLen <= length) {
    b3::load_words_le(p, words, 16);
    return;
  }
  for (uint32_t w = 0; w < 16; ++w) {
    uint32_t word = 0;
    for (uint32_t i = 0; i < 4; ++i) {
      const uint64_t at = begin + 4 * w + i;
      if (at < length) word |= static_cast<uint32_t>(p[4 * w + i]) << (8 * i);
    }
    words[w] = word;
  }
}

__device__ void store_node(uint8_t* node, const uint32_t cv[8]) { b3::store_words_le(cv, node, 8); }

// Leaf i: keyed chunk chaining value of chunk i (counter i, CHUNK_START on the
// first block, CHUNK_END on the last, no ROOT), the bytes past length as zeros.
__global__ void hash_leaves_kernel(const uint8_t* __restrict__ data, uint64_t length, const uint8_t* __restrict__ key,
                                   uint8_t* __restrict__ nodes, uint64_t leaf_count) {
  const uint64_t leaf = global_thread_index();
  if (leaf >= leaf_count) return;
  uint32_t key_words[8];
  b3::load_words_le(key, key_words, 8);
  uint32_t cv[8];
  for (int i = 0; i < 8; ++i) cv[i] = key_words[i];
  const uint64_t chunk_begin = leaf * kChunkBytes;
  for (uint32_t block = 0; block < b3::kBlocksPerChunk; ++block) {
    uint32_t m[16];
    load_chunk_block(data, length, chunk_begin, block, m);
    uint32_t flags = b3::KEYED_HASH;
    if (block == 0) flags |= b3::CHUNK_START;
    if (block == b3::kBlocksPerChunk - 1) flags |= b3::CHUNK_END;
    b3::compress_cv(cv, m, b3::kBlockLen, leaf, flags, cv);
  }
  store_node(nodes + leaf * kNodeBytes, cv);
}

// Parent j of a level: children 2j || 2j + 1 compressed under the key with
// PARENT | KEYED_HASH (plus ROOT for the root); an odd last child is copied up.
__global__ void parent_level_kernel(const uint8_t* __restrict__ children, uint8_t* __restrict__ parents,
                                    const uint8_t* __restrict__ key, uint64_t child_count, bool is_root) {
  const uint64_t parent = global_thread_index();
  const uint64_t parent_count = (child_count + 1) / 2;
  if (parent >= parent_count) return;
  const uint8_t* left = children + 2 * parent * kNodeBytes;
  uint8_t* out = parents + parent * kNodeBytes;
  if (2 * parent + 1 >= child_count) {
    for (uint64_t i = 0; i < kNodeBytes; ++i) out[i] = left[i];
    return;
  }
  uint32_t key_words[8];
  uint32_t m[16];
  b3::load_words_le(key, key_words, 8);
  b3::load_words_le(left, m, 16);  // left || right: the two children are adjacent
  uint32_t cv[8];
  b3::compress_cv(key_words, m, b3::kBlockLen, 0, b3::PARENT | b3::KEYED_HASH | (is_root ? b3::ROOT : 0u), cv);
  store_node(out, cv);
}

// Threads [0, chunk_count * 1024) copy chunk bytes, the next node_count * 32
// threads node bytes; one byte each.
__global__ void fill_proof_kernel(const int8_t* __restrict__ a, const int8_t* __restrict__ b, uint64_t a_length,
                                  uint64_t b_length, const uint8_t* __restrict__ a_nodes,
                                  const uint8_t* __restrict__ b_nodes, const GpuProofChunkCopy* __restrict__ chunk_jobs,
                                  uint32_t chunk_count, const GpuProofNodeCopy* __restrict__ node_jobs,
                                  uint32_t node_count, uint8_t* __restrict__ out) {
  const uint64_t t = global_thread_index();
  const uint64_t chunk_threads = static_cast<uint64_t>(chunk_count) * kChunkBytes;
  if (t < chunk_threads) {
    const GpuProofChunkCopy& job = chunk_jobs[t / kChunkBytes];
    const uint64_t byte = t % kChunkBytes;
    const bool is_a = job.matrix == 0;
    const uint64_t at = job.chunk_index * kChunkBytes + byte;
    const uint64_t length = is_a ? a_length : b_length;
    out[job.out_offset + byte] = at < length ? static_cast<uint8_t>((is_a ? a : b)[at]) : 0;
    return;
  }
  const uint64_t n = t - chunk_threads;
  if (n >= static_cast<uint64_t>(node_count) * kNodeBytes) return;
  const GpuProofNodeCopy& job = node_jobs[n / kNodeBytes];
  const uint64_t byte = n % kNodeBytes;
  const uint8_t* nodes = job.matrix == 0 ? a_nodes : b_nodes;
  out[job.out_offset + byte] = nodes[job.node_index * kNodeBytes + byte];
}

uint32_t blocks_for(uint64_t threads, uint32_t block_threads) {
  return static_cast<uint32_t>((threads + block_threads - 1) / block_threads);
}

}  // namespace gpu_plain_proof_kernels

using namespace gpu_plain_proof_kernels;

void check_plain_proof_cuda(cudaError_t result, const char* label) { check_cuda(result, label); }

void check_plain_proof_launch(cudaError_t launched, const char* label) {
  const cudaError_t last = cudaGetLastError();
  check_plain_proof_cuda(launched != cudaSuccess ? launched : last, label);
}

void build_gpu_merkle_tree(const uint8_t* data, uint64_t length, const uint8_t* key, uint8_t* nodes,
                           const uint64_t* level_offsets, uint32_t level_count, const uint64_t* level_sizes,
                           cudaStream_t stream) {
  if (level_count == 0) return;
  const uint64_t leaves = level_sizes[0];
  check_plain_proof_launch(kv_launch(hash_leaves_kernel, dim3(blocks_for(leaves, kTreeThreads)), dim3(kTreeThreads),
                                     0, stream, data, length, key, nodes + level_offsets[0] * kNodeBytes, leaves),
                           "hash_leaves_kernel");
  for (uint32_t level = 0; level + 1 < level_count; ++level) {
    const uint64_t children = level_sizes[level];
    const uint64_t parents = level_sizes[level + 1];
    const bool is_root = children == 2 && parents == 1;
    check_plain_proof_launch(kv_launch(parent_level_kernel, dim3(blocks_for(parents, kTreeThreads)),
                                       dim3(kTreeThreads), 0, stream, nodes + level_offsets[level] * kNodeBytes,
                                       nodes + level_offsets[level + 1] * kNodeBytes, key, children, is_root),
                             "parent_level_kernel");
  }
}

void launch_fill_proof(const int8_t* a, const int8_t* b, uint64_t a_length, uint64_t b_length, const uint8_t* a_nodes,
                       const uint8_t* b_nodes, const GpuProofChunkCopy* chunk_jobs, uint32_t chunk_count,
                       const GpuProofNodeCopy* node_jobs, uint32_t node_count, uint8_t* out, cudaStream_t stream) {
  const uint64_t threads = (static_cast<uint64_t>(chunk_count) * (kChunkBytes / kNodeBytes) + node_count) * kNodeBytes;
  if (threads == 0) return;
  check_plain_proof_launch(kv_launch(fill_proof_kernel, dim3(blocks_for(threads, kFillThreads)), dim3(kFillThreads),
                                     0, stream, a, b, a_length, b_length, a_nodes, b_nodes, chunk_jobs, chunk_count,
                                     node_jobs, node_count, out),
                           "fill_proof_kernel");
}

}  // namespace korvane
