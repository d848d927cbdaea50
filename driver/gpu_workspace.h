#pragma once

// GpuWorkspace: the device buffers of one mining shape (m, n, k, rank), built
// whole for the shape and freed whole; no buffer is resized in place. The GPU
// operations read and write them through raw device pointers.
//
// Members are declared in their fixed order; construction allocates the device
// members in that order (snapshots after the sync word), then the pinned signal
// header. Release runs the other way: the header first, then every member from
// the last to the first (C++ member destruction order). A failed allocation
// releases what was allocated and throws ("cudaMalloc: ..." or
// "cudaHostAlloc signal header: ...").

#include <cuda_runtime.h>

#include <array>
#include <cstdint>
#include <vector>

#include "app/config.h"
#include "app/cuda_owners.h"
#include "proof/gpu_proof_assembly.h"
#include "proof/gpu_proof_template.h"
#include "proof/merkle_layout.h"
#include "proof/proof_capacity.h"

namespace korvane {

struct MiningBackend;

// The proof buffers hold the largest proof of the shape (proof_capacity.h)
// that opens at most the rows a search report can list.
ProofCapacity workspace_proof_capacity(const Config& config);

struct GpuWorkspace {
  // Allocates every buffer for the Config's shape on the current device; the
  // backend gives the sizes of the signal header and the sync word. The
  // snapshot members exist exactly when with_snapshots is set.
  // hash_threads_per_block: T of the run's tensor-hash tuning; the hash writes
  // ceil(leaves / T) subroots, so the subroot scratch is sized by T (and never
  // below the 256-chunk groups of the stored subroots).
  GpuWorkspace(const Config& config, const MiningBackend* backend, bool with_snapshots,
               uint32_t hash_threads_per_block = 256);
  GpuWorkspace(const GpuWorkspace&) = delete;
  GpuWorkspace& operator=(const GpuWorkspace&) = delete;

  // The buffers of one GPU proof: A, B, their trees and the proof buffers.
  GpuProofBuffers proof_buffers() const;

  DeviceBuffer a;           // operand A, int8, m*k bytes
  DeviceBuffer b;           // operand B, int8, n*k bytes
  DeviceBuffer a_snapshot;  // copy of A kept for the proof (with snapshots)
  DeviceBuffer b_snapshot;  // copy of B kept for the proof (with snapshots)
  MerkleLayout layout_a;    // tree shape over m*k bytes
  MerkleLayout layout_b;    // tree shape over n*k bytes
  DeviceBuffer nodes_a;     // A's proof Merkle tree: layout_a.total_nodes x 32 bytes
  DeviceBuffer nodes_b;     // B's proof Merkle tree: layout_b.total_nodes x 32 bytes
  DeviceBuffer proof;       // the GpuProofTemplate being filled: capacity bytes, size in bytes
  DeviceBuffer chunk_jobs;  // GpuProofChunkCopy records: size = capacity entries
  DeviceBuffer node_jobs;   // GpuProofNodeCopy records: size = capacity entries
  DeviceBuffer a_left;      // (m, rank) left noise factor of A, int8
  DeviceBuffer b_left;      // (n, rank) left noise factor of B
  DeviceBuffer a_right;     // (rank, k) right noise factor of A
  DeviceBuffer b_right;     // (rank, k) right noise factor of B
  DeviceBuffer a_noised;    // (m, k) noised A
  DeviceBuffer b_noised;    // (n, k) noised B
  DeviceBuffer a_sparse_index0, a_sparse_index1;  // A's sparse-noise indices: k int16 entries each
  DeviceBuffer b_sparse_index0, b_sparse_index1;  // B's
  DeviceBuffer job_key;           // the attempt's job key, 32 bytes
  DeviceBuffer job_key_snapshot;  // copy of the key kept for the proof (with snapshots)
  DeviceBuffer root_a, root_b;    // keyed Merkle roots, 32 bytes each
  DeviceBuffer a_noise_seed, b_noise_seed;  // the attempt's commitment seeds, 32 bytes each
  DeviceBuffer subroots_a;         // group subroots while hashing A (mining stream)
  DeviceBuffer subroots_b;         // group subroots while hashing B (aux stream)
  DeviceBuffer stored_subroots_a;  // A's 256-chunk group subroots kept for incremental hashing
  DeviceBuffer group0_scratch;     // 64 bytes: scratch of the group-0 root
  DeviceBuffer group0_root;        // root of A's first 262144 bytes
  DeviceBuffer full_root_a;        // A's full root for the incremental verification
  bool stored_valid = false;       // stored_subroots_a hold the subroots of stored_key's A
  std::array<uint8_t, 32> stored_key{};
  DeviceBuffer target;             // the 256-bit share target: 8 uint32 entries
  DeviceBuffer scratch;            // the search kernels' scratch word: 1 uint32 entry
  DeviceBuffer signal_sync;       // HostSignalSync, the backend's signal_sync_bytes (none when 0)
  PinnedHostBuffer signal_header;  // HostSignalHeader, the backend's signal_header_bytes, pinned host
};

// build_gpu_merkle_tree of one operand: its bytes, the key, its node buffer and layout.
void build_operand_tree(const DeviceBuffer& matrix, const DeviceBuffer& key, const DeviceBuffer& nodes,
                        const MerkleLayout& layout, cudaStream_t stream);

// build_gpu_plain_proof on the workspace's operands, trees and proof buffers.
std::vector<uint8_t> build_gpu_plain_proof(const GpuWorkspace& workspace, const GpuProofTemplate& proof,
                                           cudaStream_t stream, double& copy_seconds);

}  // namespace korvane
