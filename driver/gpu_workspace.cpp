#include "driver/gpu_workspace.h"

#include <stdexcept>

#include "backends/mining_backend.h"

namespace korvane {
namespace {

constexpr const char* kMalloc = "cudaMalloc";
constexpr uint64_t kNodeBytes = 32;
constexpr uint64_t kKeyBytes = 32;

uint64_t product(int32_t x, int32_t y) { return static_cast<uint64_t>(x) * static_cast<uint64_t>(y); }

}  // namespace

GpuWorkspace::GpuWorkspace(const Config& config, const MiningBackend* backend, bool with_snapshots)
    : layout_a(product(config.m, config.k)), layout_b(product(config.n, config.k)) {
  if (backend == nullptr) throw std::runtime_error("GpuWorkspace needs a mining backend");
  const uint64_t a_bytes = product(config.m, config.k);
  const uint64_t b_bytes = product(config.n, config.k);

  a = DeviceBuffer(a_bytes, kMalloc);
  b = DeviceBuffer(b_bytes, kMalloc);
  nodes_a = DeviceBuffer(layout_a.total_nodes * kNodeBytes, kMalloc);
  nodes_b = DeviceBuffer(layout_b.total_nodes * kNodeBytes, kMalloc);
  proof = DeviceBuffer(kGpuProofBytes, kMalloc);
  chunk_jobs = DeviceBuffer(kGpuProofChunkJobs * sizeof(GpuProofChunkCopy), kGpuProofChunkJobs, kMalloc);
  node_jobs = DeviceBuffer(kGpuProofNodeJobs * sizeof(GpuProofNodeCopy), kGpuProofNodeJobs, kMalloc);
  job_key = DeviceBuffer(kKeyBytes, kMalloc);
  signal_sync = DeviceBuffer(backend->signal_sync_bytes(), kMalloc);
  if (with_snapshots) {
    a_snapshot = DeviceBuffer(a_bytes, kMalloc);
    b_snapshot = DeviceBuffer(b_bytes, kMalloc);
    job_key_snapshot = DeviceBuffer(kKeyBytes, kMalloc);
  }
  signal_header = PinnedHostBuffer(backend->signal_header_bytes(), "cudaHostAlloc signal header");
}

GpuProofBuffers GpuWorkspace::proof_buffers() const {
  GpuProofBuffers buffers;
  buffers.a = a.as<const int8_t>();
  buffers.a_length = a.size();
  buffers.b = b.as<const int8_t>();
  buffers.b_length = b.size();
  buffers.a_nodes = nodes_a.as<const uint8_t>();
  buffers.b_nodes = nodes_b.as<const uint8_t>();
  buffers.proof = proof.as<uint8_t>();
  buffers.proof_capacity = proof.size();
  buffers.chunk_jobs = chunk_jobs.as<GpuProofChunkCopy>();
  buffers.chunk_job_capacity = chunk_jobs.size();
  buffers.node_jobs = node_jobs.as<GpuProofNodeCopy>();
  buffers.node_job_capacity = node_jobs.size();
  return buffers;
}

std::vector<uint8_t> build_gpu_plain_proof(const GpuWorkspace& workspace, const GpuProofTemplate& proof,
                                           cudaStream_t stream, double& copy_seconds) {
  return build_gpu_plain_proof(workspace.proof_buffers(), proof, stream, copy_seconds);
}

}  // namespace korvane
