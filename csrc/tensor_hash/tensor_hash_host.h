#pragma once

// The GPU tensor hash: keyed BLAKE3 Merkle roots of device buffers, the stored
// group subroots of incremental hashing, and the commitment of two roots.
//
// Root of len bytes under a 32-byte key: the keyed chunk values of the
// 1024-byte chunks (a short last chunk zero-filled, counter = chunk index),
// paired left to right with an odd last node carried up, the top pair with
// ROOT. This is the CPU proof tree's root: the keyed BLAKE3 hash of the data
// zero-extended to whole chunks for two or more chunks, the chunk value itself
// for one chunk.
//
// Work is split in groups of T = threads_per_block chunks: stage 1 reduces each
// group to its subroot (one block per group), stage 2 combines the subroots.
// Devices of compute capability 9.x, 10.x and 11.x run stage 1 with a TMA
// pipeline, all others with plain loads (on the CPU device too, by the
// compute capability of the simulated device).
//
// Every function only queues work on the stream; the caller synchronises (or
// records an event) before reading an output. The key is copied into one
// per-device constant on the stream before the first kernel: hashes with
// different keys must not overlap on different streams of one device.
// Invalid arguments throw std::runtime_error before anything is queued; a
// failed CUDA call throws through check_cuda with a label naming the step.

#include <cuda_runtime.h>

#include <cstdint>

#include "csrc/tensor_hash/tensor_hash_tuning.h"

namespace korvane {

// Chunks per group of the stored subroots of incremental hashing (and so the
// threads_per_block those operations use, with 4 stages and 256 leaves).
constexpr uint32_t kSubrootGroupChunks = 256;
constexpr uint64_t kSubrootGroupBytes = uint64_t{kSubrootGroupChunks} * 1024;  // 262144

// Largest length the hash accepts: lengths travel as 32-bit values.
constexpr uint64_t kTensorHashMaxBytes = 0xFFFFFFFFull;

// Group count n of len bytes: ceil(ceil(len / 1024) / threads_per_block).
uint32_t tensor_hash_group_count(uint64_t len, uint32_t threads_per_block);

// Bytes of a root buffer (or subroot array) for len bytes: group count × 32.
uint64_t tensor_hash_root_buffer_bytes(uint64_t len, uint32_t threads_per_block);

// True for compute capability major 9, 10 and 11 (the TMA path).
bool tensor_hash_uses_tma(int major);

// The root of data[0, len) under key into out (32 bytes), choosing the path by
// prop->major. n must be tensor_hash_group_count(len, T); root_buffer holds n × 32
// bytes of working memory; data is 16-byte aligned; 1 <= len <= kTensorHashMaxBytes.
void merkle_root(const uint8_t* data, uint64_t len, uint8_t* out, const uint8_t* key, uint32_t n,
                 const TensorHashTuning& tuning, uint8_t* root_buffer, const cudaDeviceProp* prop, cudaStream_t stream);

// The two paths of merkle_root. The TMA path needs a device of compute capability
// 9.0 (the module carries no TMA code for 10.x and 11.x); the direct path ignores
// num_stages.
void merkle_root_tma(const uint8_t* data, uint64_t len, uint8_t* out, const uint8_t* key, uint32_t n,
                     const TensorHashTuning& tuning, uint8_t* root_buffer, cudaStream_t stream);
void merkle_root_direct(const uint8_t* data, uint64_t len, uint8_t* out, const uint8_t* key, uint32_t n,
                        const TensorHashTuning& tuning, uint8_t* root_buffer, cudaStream_t stream);

// Copies the 32-byte device key into the tensor-hash key constant, on the stream.
void set_tensor_hash_key(const uint8_t* key, cudaStream_t stream);

// merkle_root with the subroot tuning (256, 4, 256), also writing the n group
// subroots (no ROOT flag) into subroots (n × 32 bytes). root_buffer: n × 32 bytes.
void merkle_root_with_subroots(const uint8_t* data, uint64_t len, uint8_t* out, const uint8_t* key, uint32_t n,
                               uint8_t* root_buffer, uint8_t* subroots, const cudaDeviceProp* prop,
                               cudaStream_t stream);

// The subroot of one group (len <= kSubrootGroupBytes) into out: the group's
// node without the ROOT step, what merkle_root_with_subroots stores for it.
// The group-0 refresh of incremental hashing; needs no root buffer.
void merkle_group_subroot(const uint8_t* data, uint64_t len, uint8_t* out, const uint8_t* key,
                          const cudaDeviceProp* prop, cudaStream_t stream);

// The root of the data whose n >= 2 group subroots subroots holds (only read),
// into out. root_buffer: n × 32 bytes. A single-group matrix cannot be finished
// from its subroot (the ROOT step needs the top pair): hash it with merkle_root.
void incremental_merkle_root(const uint8_t* subroots, uint32_t n, uint8_t* out, const uint8_t* key,
                             uint8_t* root_buffer, cudaStream_t stream);

// b_noise_seed = BLAKE3(job_key ‖ root_b), a_noise_seed = BLAKE3(b_noise_seed ‖ root_a):
// plain unkeyed BLAKE3 of 64-byte messages; all pointers are 32-byte device buffers.
void commitment_hash(const uint8_t* root_a, const uint8_t* root_b, const uint8_t* job_key, uint8_t* a_noise_seed,
                     uint8_t* b_noise_seed, cudaStream_t stream);

}  // namespace korvane
