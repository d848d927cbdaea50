#include "driver/gpu_workspace.h"

#include <algorithm>
#include <stdexcept>

#include "backends/host_signal.h"
#include "backends/mining_backend.h"
#include "proof/gpu_plain_proof.h"

namespace korvane {
namespace {

constexpr const char* kMalloc = "cudaMalloc";
constexpr uint64_t kNodeBytes = 32;
constexpr uint64_t kKeyBytes = 32;
constexpr uint64_t kStoredGroupChunks = 256;  // chunks per stored subroot of incremental hashing

uint64_t product(int32_t x, int32_t y) { return static_cast<uint64_t>(x) * static_cast<uint64_t>(y); }

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Groups of `chunks_per_group` 1024-byte chunks over the larger operand.
uint64_t group_count(const Config& config, uint64_t chunks_per_group) {
  const uint64_t larger = product(std::max(config.m, config.n), config.k);
  return ceil_div(ceil_div(larger, 1024), chunks_per_group == 0 ? 1 : chunks_per_group);
}

template <typename T>
DeviceBuffer typed(uint64_t count) {
  return DeviceBuffer(count * sizeof(T), count, kMalloc);
}

}  // namespace

ProofCapacity workspace_proof_capacity(const Config& config) {
  const ProofShape shape{static_cast<uint64_t>(config.m), static_cast<uint64_t>(config.n),
                         static_cast<uint64_t>(config.k), static_cast<uint64_t>(config.rank)};
  return max_proof_size(shape, kMaxCandidateCells, kMaxCandidateCells);
}

GpuWorkspace::GpuWorkspace(const Config& config, const MiningBackend* backend, bool with_snapshots,
                           uint32_t hash_threads_per_block)
    : layout_a(product(config.m, config.k)), layout_b(product(config.n, config.k)) {
  if (backend == nullptr) throw std::runtime_error("GpuWorkspace needs a mining backend");
  const uint64_t a_bytes = product(config.m, config.k);
  const uint64_t b_bytes = product(config.n, config.k);

  a = DeviceBuffer(a_bytes, kMalloc);
  b = DeviceBuffer(b_bytes, kMalloc);
  nodes_a = DeviceBuffer(layout_a.total_nodes * kNodeBytes, kMalloc);
  nodes_b = DeviceBuffer(layout_b.total_nodes * kNodeBytes, kMalloc);
  const ProofCapacity capacity = workspace_proof_capacity(config);
  proof = DeviceBuffer(capacity.bytes, kMalloc);
  chunk_jobs = typed<GpuProofChunkCopy>(capacity.chunk_jobs);
  node_jobs = typed<GpuProofNodeCopy>(capacity.node_jobs);
  a_left = DeviceBuffer(product(config.rank, config.m), kMalloc);
  b_left = DeviceBuffer(product(config.rank, config.n), kMalloc);
  a_right = DeviceBuffer(product(config.rank, config.k), kMalloc);
  b_right = DeviceBuffer(product(config.k, config.rank), kMalloc);
  a_noised = DeviceBuffer(a_bytes, kMalloc);
  b_noised = DeviceBuffer(b_bytes, kMalloc);
  const uint64_t k = static_cast<uint64_t>(config.k);
  a_sparse_index0 = typed<int16_t>(k);
  a_sparse_index1 = typed<int16_t>(k);
  b_sparse_index0 = typed<int16_t>(k);
  b_sparse_index1 = typed<int16_t>(k);
  job_key = DeviceBuffer(kKeyBytes, kMalloc);
  root_a = DeviceBuffer(kKeyBytes, kMalloc);
  root_b = DeviceBuffer(kKeyBytes, kMalloc);
  a_noise_seed = DeviceBuffer(kKeyBytes, kMalloc);
  b_noise_seed = DeviceBuffer(kKeyBytes, kMalloc);
  const uint64_t stored_groups = group_count(config, kStoredGroupChunks);
  const uint64_t hash_groups = std::max(group_count(config, hash_threads_per_block), stored_groups);
  subroots_a = DeviceBuffer(hash_groups * kNodeBytes, kMalloc);
  subroots_b = DeviceBuffer(hash_groups * kNodeBytes, kMalloc);
  stored_subroots_a = DeviceBuffer(stored_groups * kNodeBytes, kMalloc);
  group0_scratch = DeviceBuffer(2 * kNodeBytes, kMalloc);
  group0_root = DeviceBuffer(kKeyBytes, kMalloc);
  full_root_a = DeviceBuffer(kKeyBytes, kMalloc);
  target = typed<uint32_t>(8);
  scratch = typed<uint32_t>(1);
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

void build_operand_tree(const DeviceBuffer& matrix, const DeviceBuffer& key, const DeviceBuffer& nodes,
                        const MerkleLayout& layout, cudaStream_t stream) {
  build_gpu_merkle_tree(matrix.as<const uint8_t>(), matrix.size(), key.as<const uint8_t>(), nodes.as<uint8_t>(),
                        layout.level_offsets.data(), static_cast<uint32_t>(layout.level_offsets.size()),
                        layout.level_sizes.data(), stream);
}

std::vector<uint8_t> build_gpu_plain_proof(const GpuWorkspace& workspace, const GpuProofTemplate& proof,
                                           cudaStream_t stream, double& copy_seconds) {
  return build_gpu_plain_proof(workspace.proof_buffers(), proof, stream, copy_seconds);
}

}  // namespace korvane
