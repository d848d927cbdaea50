#include "driver/workspace_ops.h"

#include "backends/xk_operand_noise.h"
#include "driver/mining_session.h"

namespace korvane {
namespace {

void check_slot(int result, const char* label) { check_cuda(static_cast<cudaError_t>(result), label); }

void run_noise_gen_step(const MiningSession& s, NoiseGenFn noise, GpuWorkspace& w, cudaStream_t stream,
                        const char* label) {
  const Config& c = s.config;
  check_slot(noise(c.rank, c.m, c.n, c.k, w.a_left.as<int8_t>(), w.a_right.as<int8_t>(), w.b_right.as<int8_t>(),
                   w.b_left.as<int8_t>(), w.a_noise_seed.as<const uint8_t>(), w.b_noise_seed.as<const uint8_t>(),
                   stream),
             label);
}

void apply_noise(const MiningSession& s, const DeviceBuffer& source, const DeviceBuffer& left,
                 const DeviceBuffer& right, DeviceBuffer& noised, DeviceBuffer& index0, DeviceBuffer& index1,
                 int32_t rows, cudaStream_t stream, const char* label) {
  const MiningBackend& b = *s.gpu.backend;
  const auto sparse = require_operation(b, xk_sparse_noise(b), "apply_sparse_noise");
  check_slot(sparse(source.as<const int8_t>(), left.as<const int8_t>(), right.as<const int8_t>(),
                    noised.as<int8_t>(), index0.as<int16_t>(), index1.as<int16_t>(), rows, s.config.k, s.config.rank,
                    stream),
             label);
}

}  // namespace

void generate_noise(const MiningSession& s, GpuWorkspace& w, cudaStream_t stream, const char* label) {
  const MiningBackend& b = *s.gpu.backend;
  run_noise_gen_step(s, require_operation(b, b.noise_gen, "noise_gen"), w, stream, label);
}

void generate_xk_noise(const MiningSession& s, GpuWorkspace& w, cudaStream_t stream, const char* label) {
  run_noise_gen_step(s, xk_noise_gen, w, stream, label);
}

void apply_noise_to_a(const MiningSession& s, GpuWorkspace& w, cudaStream_t stream, const char* label) {
  apply_noise(s, w.a, w.a_left, w.a_right, w.a_noised, w.a_sparse_index0, w.a_sparse_index1, s.config.m, stream,
              label);
}

void apply_noise_to_b(const MiningSession& s, GpuWorkspace& w, cudaStream_t stream, const char* label) {
  apply_noise(s, w.b, w.b_left, w.b_right, w.b_noised, w.b_sparse_index0, w.b_sparse_index1, s.config.n, stream,
              label);
}

}  // namespace korvane
