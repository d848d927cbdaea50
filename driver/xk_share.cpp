#include "driver/xk_share.h"

#include "csrc/tensor_hash/tensor_hash_host.h"
#include "driver/device_rows.h"
#include "driver/mining_session.h"
#include "driver/workspace_ops.h"
#include "driver/xk_native_engine.h"
#include "proof/base64.h"
#include "proof/gpu_proof_template.h"
#include "proof/tile_transcript.h"

#include <cstdio>
#include <span>
#include <stdexcept>
#include <vector>

namespace korvane {
namespace {

ProofShape session_shape(const Config& c) {
  return {static_cast<uint64_t>(c.m), static_cast<uint64_t>(c.n), static_cast<uint64_t>(c.k),
          static_cast<uint64_t>(c.rank)};
}

std::string proof_text(MiningSession& s, const GpuWorkspace& w, const OpeningIndices& indices, cudaStream_t stream) {
  const GpuProofTemplate proof = build_gpu_proof_template(indices, session_shape(s.config), w.layout_a, w.layout_b);
  double copy_seconds = 0.0;
  return base64_encode(build_gpu_plain_proof(w, proof, stream, copy_seconds));
}

// The 16 bytes of a lane's tail into A's last 16 bytes.
void copy_tail(MiningSession& s, const uint8_t* tail, cudaStream_t stream, const char* label) {
  GpuWorkspace& w = *s.buffers.workspace;
  const uint64_t at = static_cast<uint64_t>(s.config.m) * static_cast<uint64_t>(s.config.k) - kXkTailBytes;
  check_cuda(cudaMemcpyAsync(w.a.as<uint8_t>() + at, tail, kXkTailBytes, cudaMemcpyHostToDevice, stream), label);
}

std::span<const uint8_t> bytes_of(const std::vector<int8_t>& rows) {
  return {reinterpret_cast<const uint8_t*>(rows.data()), rows.size()};
}

}  // namespace

bool xk_tile_in_range(const XkCandidate& c, int32_t m, int32_t n) {
  const uint64_t row_end = uint64_t{static_cast<uint32_t>(c.row)} + 16;
  const uint64_t col_end = uint64_t{static_cast<uint32_t>(c.col)} + 16;
  return m >= 0 && n >= 0 && row_end <= static_cast<uint64_t>(m) && col_end <= static_cast<uint64_t>(n);
}

bool xk_native_candidate_in_range(const XkCandidate& c, int32_t batch, int32_t m, int32_t n) {
  const auto lane = static_cast<int32_t>(c.lane);
  return lane >= 0 && lane < batch && xk_tile_in_range(c, m, n);
}

std::string xk_native_proof(MiningSession& s, const OpeningIndices& indices, const uint8_t* tail,
                            cudaStream_t stream) {
  GpuWorkspace& w = *s.buffers.workspace;
  copy_tail(s, tail, stream, "xk proof A-tail");
  build_operand_tree(w.a, w.job_key, w.nodes_a, w.layout_a, stream);
  return proof_text(s, w, indices, stream);
}

std::string xk_pipeline_proof(MiningSession& s, GpuWorkspace& w, const JobKey& key, const OpeningIndices& indices,
                              cudaStream_t stream) {
  check_cuda(cudaMemcpyAsync(w.job_key.data(), key.data(), key.size(), cudaMemcpyHostToDevice, stream),
             "wpipe proof key");
  build_operand_tree(w.a, w.job_key, w.nodes_a, w.layout_a, stream);
  build_operand_tree(w.b, w.job_key, w.nodes_b, w.layout_b, stream);
  return proof_text(s, w, indices, stream);
}

bool verify_xk_native_candidate(MiningSession& s, XkNativeEngine& engine, int32_t slot, const XkCandidate& c,
                                const OpeningIndices& indices, const uint8_t* tail, const MiningJob& job,
                                cudaStream_t stream) {
  GpuWorkspace& w = *s.buffers.workspace;
  const Config& cfg = s.config;
  copy_tail(s, tail, stream, "vfy A-tail");
  const uint8_t* key = w.job_key.as<const uint8_t>();
  merkle_root(w.a.as<const uint8_t>(), w.a.size(), w.root_a.as<uint8_t>(), key, s.buffers.groups_a, s.gpu.hash_tuning,
              w.subroots_a.as<uint8_t>(), &s.gpu.properties, stream);
  commitment_hash(w.root_a.as<const uint8_t>(), w.root_b.as<const uint8_t>(), key, w.a_noise_seed.as<uint8_t>(),
                  w.b_noise_seed.as<uint8_t>(), stream);
  generate_xk_noise(s, w, stream, "vfy ng");
  apply_noise_to_a(s, w, stream, "vfy sp");
  check_cuda(cudaStreamSynchronize(stream), "vfy sync");
  const std::vector<int8_t> a_rows = gather_device_rows(w.a_noised.data(), indices.rows, cfg.k, "vfy A");
  const std::vector<int8_t> b_rows = gather_device_rows(w.b_noised.data(), indices.cols, cfg.k, "vfy B");
  Hash32 lane_seed{};
  // A seed that cannot be read would fail a valid share without a reason.
  if (!engine.lane_seed(slot, static_cast<int32_t>(c.lane), lane_seed.data())) {
    throw std::runtime_error("xk native: lane seed read failed");
  }
  const Hash32 hash = compute_tile_transcript(bytes_of(a_rows), bytes_of(b_rows), indices, lane_seed, static_cast<uint32_t>(cfg.k),
                                              static_cast<uint32_t>(cfg.rank));
  Hash32 target{};
  for (size_t i = 0; i < job.target.size(); ++i) {
    for (size_t byte = 0; byte < 4; ++byte) target[4 * i + byte] = static_cast<uint8_t>(job.target[i] >> (8 * byte));
  }
  const bool valid = hash_meets_target(hash, target);
  std::fprintf(stderr, "[xk-verify] lane=%d arb=%zu bcb=%zu valid=%d\n", static_cast<int32_t>(c.lane),
               static_cast<size_t>(static_cast<uint32_t>(c.row)), static_cast<size_t>(static_cast<uint32_t>(c.col)),
               valid ? 1 : 0);
  return valid;
}

}  // namespace korvane
