#pragma once

// The GPU proof module: the proof Merkle trees of the operands built where the
// data lies, and the kernel that fills a GpuProofTemplate on the device. All
// pointers are device pointers; every operation enqueues on the given stream.

#include <cuda_runtime.h>

#include <cstdint>

#include "proof/gpu_proof_jobs.h"

namespace korvane {

// The check of CUDA results in the GPU proof module: nothing on success, else
// std::runtime_error("<label>: <CUDA error string>").
void check_plain_proof_cuda(cudaError_t result, const char* label);

// The same check for a kernel launch: the launch's own result, else the
// runtime's last error (which this clears).
void check_plain_proof_launch(cudaError_t launched, const char* label);

// Hashes every node of a matrix's proof Merkle tree into nodes (32 bytes per
// node, laid out by the matrix's MerkleLayout): leaf i is the keyed chunk value
// of chunk i (bytes past length read as zeros), each parent the keyed parent of
// its two children, an odd last child carried up, the top pair ROOT-flagged.
// The arrays and the count come from the layout; a level count of 0 does nothing.
// A failed launch throws "hash_leaves_kernel: ..." or "parent_level_kernel: ...".
void build_gpu_merkle_tree(const uint8_t* data, uint64_t length, const uint8_t* key, uint8_t* nodes,
                           const uint64_t* level_offsets, uint32_t level_count, const uint64_t* level_sizes,
                           cudaStream_t stream);

// Copies the opened chunks and the tree nodes into the proof's placeholders:
// chunk job j gets bytes [1024 * index, +1024) of A (matrix 0) or B (matrix 1),
// the bytes at or past the matrix's length as zeros (a partial last chunk, as
// the CPU encoder writes it); node job j gets its node of A's or B's node array.
// One thread per copied byte; nothing is launched when both counts are 0.
// A failed launch throws "fill_proof_kernel: ...".
void launch_fill_proof(const int8_t* a, const int8_t* b, uint64_t a_length, uint64_t b_length, const uint8_t* a_nodes,
                       const uint8_t* b_nodes, const GpuProofChunkCopy* chunk_jobs, uint32_t chunk_count,
                       const GpuProofNodeCopy* node_jobs, uint32_t node_count, uint8_t* out, cudaStream_t stream);

}  // namespace korvane
