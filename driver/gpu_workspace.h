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

#include <cstdint>
#include <vector>

#include "app/config.h"
#include "driver/device_buffer.h"
#include "driver/pinned_host_buffer.h"
#include "proof/gpu_proof_assembly.h"
#include "proof/gpu_proof_template.h"
#include "proof/merkle_layout.h"

namespace korvane {

struct MiningBackend;

inline constexpr uint64_t kGpuProofBytes = 1048576;   // proof buffer, bytes
inline constexpr uint64_t kGpuProofChunkJobs = 1024;  // chunk-copy jobs
inline constexpr uint64_t kGpuProofNodeJobs = 4096;   // node-copy jobs

struct GpuWorkspace {
  // Allocates every buffer for the Config's shape on the current device; the
  // backend gives the sizes of the signal header and the sync word. The
  // snapshot members exist exactly when with_snapshots is set.
  GpuWorkspace(const Config& config, const MiningBackend* backend, bool with_snapshots);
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
  DeviceBuffer proof;       // the GpuProofTemplate being filled: 1 MiB, size in bytes
  DeviceBuffer chunk_jobs;  // GpuProofChunkCopy records: size = 1024 entries
  DeviceBuffer node_jobs;   // GpuProofNodeCopy records: size = 4096 entries
  DeviceBuffer job_key;           // the attempt's job key, 32 bytes
  DeviceBuffer job_key_snapshot;  // copy of the key kept for the proof (with snapshots)
  DeviceBuffer signal_sync;       // HostSignalSync, the backend's signal_sync_bytes (none when 0)
  PinnedHostBuffer signal_header;  // HostSignalHeader, the backend's signal_header_bytes, pinned host
};

// build_gpu_plain_proof on the workspace's operands, trees and proof buffers.
std::vector<uint8_t> build_gpu_plain_proof(const GpuWorkspace& workspace, const GpuProofTemplate& proof,
                                           cudaStream_t stream, double& copy_seconds);

}  // namespace korvane
