#pragma once

// Assembly of one PlainProof on the device from its template: the template and
// its copy jobs go to the device, fill_proof_kernel completes the proof there,
// and only the proof's own bytes come back.

#include <cuda_runtime.h>

#include <cstdint>
#include <vector>

#include "proof/gpu_proof_template.h"

namespace korvane {

inline constexpr const char kGpuProofBufferTooSmall[] = "GPU proof buffer is too small";
inline constexpr const char kGpuProofChunkBufferTooSmall[] = "GPU proof chunk-copy buffer is too small";
inline constexpr const char kGpuProofNodeBufferTooSmall[] = "GPU proof node-copy buffer is too small";

// The device buffers one proof reads and writes (in mining, the workspace's).
struct GpuProofBuffers {
  const int8_t* a = nullptr;
  uint64_t a_length = 0;  // bytes of A (m * k)
  const int8_t* b = nullptr;
  uint64_t b_length = 0;  // bytes of B (n * k)
  const uint8_t* a_nodes = nullptr;  // A's proof tree, laid out by A's MerkleLayout
  const uint8_t* b_nodes = nullptr;
  uint8_t* proof = nullptr;
  uint64_t proof_capacity = 0;  // bytes
  GpuProofChunkCopy* chunk_jobs = nullptr;
  uint64_t chunk_job_capacity = 0;  // entries
  GpuProofNodeCopy* node_jobs = nullptr;
  uint64_t node_job_capacity = 0;  // entries
};

// Checks the template against the capacities (the three texts above, in that
// order, before anything is copied), copies the template and its jobs to the
// device on the stream, fills the proof, copies its bytes back and waits for
// the stream. copy_seconds receives the time of the copy-back and the wait.
// The trees in a_nodes and b_nodes must be built (or queued on the stream) first.
std::vector<uint8_t> build_gpu_plain_proof(const GpuProofBuffers& buffers, const GpuProofTemplate& proof,
                                           cudaStream_t stream, double& copy_seconds);

}  // namespace korvane
