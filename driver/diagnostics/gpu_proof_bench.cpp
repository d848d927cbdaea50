#include "driver/diagnostics/gpu_proof_bench.h"

#include <chrono>
#include <iostream>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include "app/cuda_check.h"
#include "app/log.h"
#include "backends/backend_selection.h"
#include "driver/gpu_workspace.h"
#include "driver/primary_contexts.h"
#include "proof/gpu_plain_proof.h"
#include "proof/gpu_proof_template.h"
#include "proof/plain_proof.h"
#include "proof/proof_tools.h"
#include "proof/test_operands.h"

namespace korvane {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// 0 on a match; else the first differing index, or the shorter length when
// one is a prefix of the other.
uint64_t first_mismatch(const std::vector<uint8_t>& cpu, const std::vector<uint8_t>& gpu) {
  const uint64_t common = std::min(cpu.size(), gpu.size());
  for (uint64_t i = 0; i < common; ++i) {
    if (cpu[i] != gpu[i]) return i;
  }
  return cpu.size() == gpu.size() ? 0 : common;
}

void build_tree(const DeviceBuffer& matrix, const DeviceBuffer& key, const DeviceBuffer& nodes,
                const MerkleLayout& layout) {
  build_gpu_merkle_tree(matrix.as<const uint8_t>(), matrix.size(), key.as<const uint8_t>(), nodes.as<uint8_t>(),
                        layout.level_offsets.data(), static_cast<uint32_t>(layout.level_sizes.size()),
                        layout.level_sizes.data(), cudaStream_t{});
}

void copy_to_device(const DeviceBuffer& device, const void* host, uint64_t bytes, const char* label) {
  check_cuda(cudaMemcpyAsync(device.data(), host, bytes, cudaMemcpyHostToDevice, cudaStream_t{}), label);
}

}  // namespace

int gpu_proof_bench(Config& config) {
  const ProofShape shape{static_cast<uint64_t>(config.m), static_cast<uint64_t>(config.n),
                         static_cast<uint64_t>(config.k), static_cast<uint64_t>(config.rank)};
  check_proof_bench_shape("gpu_proof_bench", shape.m, shape.n, shape.k);
  if (config.devices.empty()) config.devices.push_back(0);
  const int32_t device = config.devices.front();
  configure_primary_contexts(config);

  const Config copy = config;
  check_cuda(cudaSetDevice(device), "cudaSetDevice");
  cudaDeviceProp properties{};
  check_cuda(cudaGetDeviceProperties(&properties, device), "cudaGetDeviceProperties");
  const MiningBackend* backend = select_mining_backend(copy, properties);
  std::cout << "mining_backend=" << backend->name << "\n" << std::flush;

  GpuWorkspace workspace(copy, backend, false);
  const OpeningIndices indices = proof_bench_indices();
  const Hash32 key = proof_bench_key();
  const uint64_t a_bytes = shape.m * shape.k;
  const uint64_t b_bytes = shape.n * shape.k;
  auto a = std::make_unique_for_overwrite<uint8_t[]>(a_bytes);
  auto b = std::make_unique_for_overwrite<uint8_t[]>(b_bytes);
  fill_test_operand_a(a.get(), a_bytes);
  fill_test_operand_b(b.get(), b_bytes);

  const auto t0 = Clock::now();
  const std::vector<uint8_t> cpu =
      encode_plain_proof(std::span<const uint8_t>(a.get(), a_bytes), std::span<const uint8_t>(b.get(), b_bytes),
                         indices, key, shape);
  const auto t1 = Clock::now();

  const auto t2 = Clock::now();
  copy_to_device(workspace.a, a.get(), a_bytes, "copy bench A to GPU");
  copy_to_device(workspace.b, b.get(), b_bytes, "copy bench B to GPU");
  copy_to_device(workspace.job_key, key.data(), key.size(), "copy bench key to GPU");
  build_tree(workspace.a, workspace.job_key, workspace.nodes_a, workspace.layout_a);
  build_tree(workspace.b, workspace.job_key, workspace.nodes_b, workspace.layout_b);
  const GpuProofTemplate proof = build_gpu_proof_template(indices, shape, workspace.layout_a, workspace.layout_b);
  double copy_seconds = 0;
  const std::vector<uint8_t> gpu = build_gpu_plain_proof(workspace, proof, cudaStream_t{}, copy_seconds);
  const auto t3 = Clock::now();

  const Hash32 cpu_hash = proof_hash(cpu);
  const Hash32 gpu_hash = proof_hash(gpu);
  const bool match = cpu == gpu;
  std::cout << "gpu_proof_bench raw_bytes=" << gpu.size() << " cpu_raw_bytes=" << cpu.size()
            << " bytes_match=" << (match ? "true" : "false") << " first_mismatch=" << first_mismatch(cpu, gpu)
            << " cpu_proof_hash=" << hex32(cpu_hash.data()) << " gpu_proof_hash=" << hex32(gpu_hash.data())
            << " cpu_seconds=" << seconds_between(t0, t1) << " gpu_seconds=" << seconds_between(t2, t3)
            << " compact_d2h_seconds=" << copy_seconds << "\n"
            << std::flush;
  if (!match) throw std::runtime_error("GPU proof bytes differ from CPU proof bytes");
  return 0;
}

}  // namespace korvane
