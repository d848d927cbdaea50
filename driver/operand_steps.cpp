#include "driver/operand_steps.h"

#include "csrc/tensor_hash/tensor_hash_host.h"
#include "driver/mining_session.h"

namespace korvane {
namespace {

// A backend slot's result (a CUDA error code as an int) through check_cuda.
void check_slot(int result, const char* label) { check_cuda(static_cast<cudaError_t>(result), label); }

}  // namespace

void fill_operand(const MiningSession& s, GpuWorkspace& w, Operand operand, uint64_t bytes, uint64_t seed,
                  cudaStream_t stream, const char* label) {
  const MiningBackend& b = *s.gpu.backend;
  const auto fill = require_operation(b, b.fill_int8, "fill_int8");
  DeviceBuffer& matrix = operand == Operand::A ? w.a : w.b;
  check_slot(fill(matrix.as<int8_t>(), static_cast<int64_t>(bytes), seed, stream), label);
}

void hash_operand(const MiningSession& s, GpuWorkspace& w, Operand operand, cudaStream_t stream) {
  const bool a = operand == Operand::A;
  const DeviceBuffer& matrix = a ? w.a : w.b;
  merkle_root(matrix.as<const uint8_t>(), matrix.size(), (a ? w.root_a : w.root_b).as<uint8_t>(),
              w.job_key.as<const uint8_t>(), a ? s.buffers.groups_a : s.buffers.groups_b, s.gpu.hash_tuning,
              (a ? w.subroots_a : w.subroots_b).as<uint8_t>(), &s.gpu.properties, stream);
}

void commit_operands(GpuWorkspace& w, cudaStream_t stream) {
  commitment_hash(w.root_a.as<const uint8_t>(), w.root_b.as<const uint8_t>(), w.job_key.as<const uint8_t>(),
                  w.a_noise_seed.as<uint8_t>(), w.b_noise_seed.as<uint8_t>(), stream);
}

void noise_operand(const MiningSession& s, GpuWorkspace& w, Operand operand, bool in_place, cudaStream_t stream,
                   const char* label) {
  const MiningBackend& b = *s.gpu.backend;
  const Config& c = s.config;
  const auto sparse = require_operation(b, b.apply_sparse_noise, "apply_sparse_noise");
  const bool a = operand == Operand::A;
  const DeviceBuffer& source = a ? w.a : w.b;
  const DeviceBuffer& noised = in_place ? source : (a ? w.a_noised : w.b_noised);
  check_slot(sparse(source.as<const int8_t>(), (a ? w.a_left : w.b_left).as<const int8_t>(),
                    (a ? w.a_right : w.b_right).as<const int8_t>(), noised.as<int8_t>(),
                    (a ? w.a_sparse_index0 : w.b_sparse_index0).as<int16_t>(),
                    (a ? w.a_sparse_index1 : w.b_sparse_index1).as<int16_t>(), a ? c.m : c.n, c.k, c.rank, stream),
             label);
}

void search_operands(const MiningSession& s, GpuWorkspace& w, bool in_place, cudaStream_t stream, const char* label) {
  const MiningBackend& b = *s.gpu.backend;
  const Config& c = s.config;
  const auto search = require_operation(b, b.headless_mine_raw, "headless_mine_raw");
  const DeviceBuffer& a = in_place ? w.a : w.a_noised;
  const DeviceBuffer& bm = in_place ? w.b : w.b_noised;
  check_slot(search(a.as<const int8_t>(), bm.as<const int8_t>(), c.m, c.n, c.k, w.signal_header.as<HostSignalHeader>(),
                    w.signal_sync.as<HostSignalSync>(), w.target.as<const uint32_t>(),
                    w.a_noise_seed.as<const uint32_t>(), c.rank, w.scratch.as<uint32_t>(), stream),
             label);
}

void clear_search_report(const MiningSession& s, GpuWorkspace& w, cudaStream_t stream, const char* header_label,
                         const char* sync_label) {
  check_cuda(cudaMemsetAsync(w.signal_header.data(), 0, s.gpu.backend->signal_header_bytes(), stream), header_label);
  check_cuda(cudaMemsetAsync(w.signal_sync.data(), 0, w.signal_sync.size(), stream), sync_label);
}

}  // namespace korvane
