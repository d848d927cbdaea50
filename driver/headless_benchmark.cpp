#include "driver/headless_benchmark.h"

#include "csrc/tensor_hash/tensor_hash_host.h"
#include "driver/mining_session.h"
#include "driver/xk_selftest.h"
#include "pool/steady_clock.h"

#include <array>

namespace korvane {

void prepare_benchmark_operands(MiningSession& s) {
  GpuWorkspace& w = *s.buffers.workspace;
  const MiningBackend& b = *s.gpu.backend;
  const Config& c = s.config;
  const cudaStream_t mining = s.gpu.mining_stream.get();
  const cudaStream_t aux = s.gpu.aux_stream.get();
  const auto fill = require_operation(b, b.fill_int8, "fill_int8");
  const auto noise = require_operation(b, b.noise_gen, "noise_gen");
  const auto sparse = require_operation(b, b.apply_sparse_noise, "apply_sparse_noise");
  check_cuda(static_cast<cudaError_t>(fill(w.a.as<int8_t>(), static_cast<int64_t>(w.a.size()), c.matrix_seed, mining)),
             "benchmark fill_int8 A");
  check_cuda(
      static_cast<cudaError_t>(fill(w.b.as<int8_t>(), static_cast<int64_t>(w.b.size()), c.matrix_seed + 1, aux)),
      "benchmark fill_int8 B");

  const uint8_t* key = w.job_key.as<const uint8_t>();
  merkle_root(w.a.as<const uint8_t>(), w.a.size(), w.root_a.as<uint8_t>(), key, s.buffers.groups_a, s.gpu.hash_tuning,
              w.subroots_a.as<uint8_t>(), &s.gpu.properties, mining);
  merkle_root(w.b.as<const uint8_t>(), w.b.size(), w.root_b.as<uint8_t>(), key, s.buffers.groups_b, s.gpu.hash_tuning,
              w.subroots_b.as<uint8_t>(), &s.gpu.properties, aux);
  check_cuda(cudaEventRecord(s.gpu.hash_b_event.get(), aux), "benchmark record hash B done");
  check_cuda(cudaStreamWaitEvent(mining, s.gpu.hash_b_event.get(), 0), "benchmark wait hash B done");
  commitment_hash(w.root_a.as<const uint8_t>(), w.root_b.as<const uint8_t>(), key, w.a_noise_seed.as<uint8_t>(),
                  w.b_noise_seed.as<uint8_t>(), mining);

  check_cuda(static_cast<cudaError_t>(noise(c.rank, c.m, c.n, c.k, w.a_left.as<int8_t>(), w.a_right.as<int8_t>(),
                                            w.b_right.as<int8_t>(), w.b_left.as<int8_t>(),
                                            w.a_noise_seed.as<const uint8_t>(), w.b_noise_seed.as<const uint8_t>(),
                                            mining)),
             "benchmark noise_gen");
  check_cuda(cudaEventRecord(s.gpu.noise_event.get(), mining), "benchmark record noise done");
  check_cuda(cudaStreamWaitEvent(aux, s.gpu.noise_event.get(), 0), "benchmark aux wait noise done");

  check_cuda(static_cast<cudaError_t>(sparse(w.b.as<const int8_t>(), w.b_left.as<const int8_t>(),
                                             w.b_right.as<const int8_t>(), w.b_noised.as<int8_t>(),
                                             w.b_sparse_index0.as<int16_t>(), w.b_sparse_index1.as<int16_t>(), c.n,
                                             c.k, c.rank, aux)),
             "benchmark sparse noise B");
  check_cuda(cudaEventRecord(s.gpu.sparse_b_event.get(), aux), "benchmark record sparse B done");
  check_cuda(static_cast<cudaError_t>(sparse(w.a.as<const int8_t>(), w.a_left.as<const int8_t>(),
                                             w.a_right.as<const int8_t>(), w.a_noised.as<int8_t>(),
                                             w.a_sparse_index0.as<int16_t>(), w.a_sparse_index1.as<int16_t>(), c.m,
                                             c.k, c.rank, mining)),
             "benchmark sparse noise A");
  check_cuda(cudaStreamWaitEvent(mining, s.gpu.sparse_b_event.get(), 0), "benchmark wait sparse B done");
}

int32_t run_headless_benchmark(MiningSession& s) {
  GpuWorkspace& w = *s.buffers.workspace;
  const cudaStream_t mining = s.gpu.mining_stream.get();
  const std::array<uint32_t, 8> zero_target{};
  check_cuda(cudaMemcpyAsync(w.job_key.data(), s.link.job_key.data(), s.link.job_key.size(), cudaMemcpyHostToDevice, mining),
             "benchmark copy key");
  check_cuda(cudaMemcpyAsync(w.target.data(), zero_target.data(), sizeof zero_target, cudaMemcpyHostToDevice, mining),
             "benchmark copy target");
  check_cuda(cudaDeviceSynchronize(), "pre-measure synchronize");
  prepare_benchmark_operands(s);
  check_cuda(cudaDeviceSynchronize(), "post-measure synchronize");
  return run_xk_selftest(s);
}

}  // namespace korvane
