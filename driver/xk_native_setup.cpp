#include "driver/xk_native_setup.h"

#include "csrc/tensor_hash/tensor_hash_host.h"
#include "driver/mining_session.h"
#include "driver/workspace_ops.h"
#include "proof/gpu_plain_proof.h"
#include "xk/xk_native.h"

#include <stdexcept>

namespace korvane {

void xk_native_setup_job(MiningSession& s, const JobKey& job_key, const MiningJob& job, cudaStream_t stream) {
  GpuWorkspace& w = *s.buffers.workspace;
  const Config& c = s.config;
  check_cuda(cudaMemcpyAsync(w.job_key.data(), job_key.data(), job_key.size(), cudaMemcpyHostToDevice, stream),
             "nat key");
  check_cuda(cudaMemcpyAsync(w.target.data(), job.target.data(), sizeof job.target, cudaMemcpyHostToDevice, stream),
             "nat target");
  check_cuda(cudaMemsetAsync(w.a.data(), 0, w.a.size(), stream), "nat zeroA");
  check_cuda(cudaMemsetAsync(w.b.data(), 0, w.b.size(), stream), "nat zeroB");

  const uint8_t* key = w.job_key.as<const uint8_t>();
  merkle_root(w.a.as<const uint8_t>(), w.a.size(), w.root_a.as<uint8_t>(), key, s.buffers.groups_a, s.gpu.hash_tuning,
              w.subroots_a.as<uint8_t>(), &s.gpu.properties, stream);
  merkle_root(w.b.as<const uint8_t>(), w.b.size(), w.root_b.as<uint8_t>(), key, s.buffers.groups_b, s.gpu.hash_tuning,
              w.subroots_b.as<uint8_t>(), &s.gpu.properties, stream);
  commitment_hash(w.root_a.as<const uint8_t>(), w.root_b.as<const uint8_t>(), key, w.a_noise_seed.as<uint8_t>(),
                  w.b_noise_seed.as<uint8_t>(), stream);

  generate_xk_noise(s, w, stream, "nat noise_gen");
  apply_noise_to_b(s, w, stream, "nat sparse B");
  build_operand_tree(w.b, w.job_key, w.nodes_b, w.layout_b, stream);

  JobKey b_noise_seed{};
  check_cuda(cudaMemcpyAsync(b_noise_seed.data(), w.b_noise_seed.data(), b_noise_seed.size(), cudaMemcpyDeviceToHost,
                             stream),
             "nat commit_b");
  check_cuda(cudaStreamSynchronize(stream), "nat setup sync");
  if (xk_native_set_job(job_key.data(), b_noise_seed.data(), w.b_noised.as<const int8_t>(), c.m, c.n, c.k, stream) !=
      1) {
    throw std::runtime_error("xk native: set_job failed");
  }
  if (xk_native_set_target(w.target.as<const uint32_t>(), stream) != 1) {
    throw std::runtime_error("xk native: set_target failed");
  }
}

}  // namespace korvane
