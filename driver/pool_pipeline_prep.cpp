// The preparation of one pool-pipeline slot: its PrepSteps on the run's
// mining stream (prep) and aux stream, ordered by the run's setup, hash-B,
// noise and sparse-B events, which both slots share: every preparation is
// issued on the same two streams in host order.

#include "app/log.h"
#include "backends/xk_gates.h"
#include "csrc/tensor_hash/tensor_hash_host.h"
#include "driver/device_copies.h"
#include "driver/mining_session.h"
#include "driver/operand_steps.h"
#include "driver/workspace_ops.h"
#include "driver/pool_pipeline.h"

#include <stdexcept>

namespace korvane {

void PoolPipeline::prepare_pool_pipeline_slot(int32_t s, uint64_t a, const MiningJob& job, int32_t from,
                                              int32_t to) {
  for (int32_t step = from; step < to; ++step) {
    switch (static_cast<PrepStep>(step)) {
      case PrepStep::Setup: setup(s, a, job); break;
      case PrepStep::Fill: fill(s, a); break;
      case PrepStep::Hash: hash(s); break;
      case PrepStep::Noise: noise(s); break;
      case PrepStep::Sparse: sparse(s); break;
    }
  }
}

void PoolPipeline::setup(int32_t s, uint64_t a, const MiningJob& job) {
  if (s_.link.submitter) s_.link.submitter->rethrow_if_failed();
  if (reusable_pending_[s]) {
    // A proof still reads this slot's operands and trees.
    check_cuda(cudaEventSynchronize(slot_reusable_[s].get()), "pool pipeline wait reusable slot");
    reusable_pending_[s] = false;
  }
  PipelineSlot& slot = slots_[s];
  slot.attempt = a;
  slot.job = job;
  const Config& c = s_.config;
  if (job.m != c.m || job.n != c.n || job.k != c.k || job.rank != c.rank) {
    throw std::runtime_error("pool pipeline profile changed; restart miner to rebuild pipeline");
  }
  slot.job_key = derive_job_key(job.header, static_cast<uint32_t>(c.k), static_cast<uint32_t>(c.rank),
                                s_.gpu.is_hopper, xk_enabled(), s_.gpu.properties.major);
  GpuWorkspace& w = *slot.workspace;
  const cudaStream_t prep = s_.gpu.mining_stream.get();
  check_cuda(cudaMemcpyAsync(w.job_key.data(), slot.job_key.data(), slot.job_key.size(), cudaMemcpyHostToDevice, prep),
             "pool pipeline copy key");
  check_cuda(cudaMemcpyAsync(w.target.data(), slot.job.target.data(), sizeof slot.job.target, cudaMemcpyHostToDevice,
                             prep),
             "pool pipeline copy target");
  clear_search_report(s_, w, prep, "pool pipeline clear signal header", "pool pipeline clear signal sync");
  check_cuda(cudaEventRecord(s_.gpu.setup_event.get(), prep), "pool pipeline record setup ready");
  check_cuda(cudaStreamWaitEvent(s_.gpu.aux_stream.get(), s_.gpu.setup_event.get(), 0),
             "pool pipeline aux wait setup ready");
}

// B, its root and its tree stay while the slot's key and the shape stay.
bool PoolPipeline::b_reused(const PipelineSlot& slot) const {
  return !s_.config.disable_b_reuse && slot.b_cache.holds(slot.job_key, s_.config);
}

// A's stored subroots hold every group but the first: only group 0 changes.
bool PoolPipeline::a_incremental(const GpuWorkspace& w) const { return incremental_ && w.stored_valid; }

void PoolPipeline::fill(int32_t s, uint64_t a) {
  PipelineSlot& slot = slots_[s];
  GpuWorkspace& w = *slot.workspace;
  const uint64_t seed = s_.config.matrix_seed + 2 * a;
  if (a_incremental(w)) {
    // The rest of A keeps the bytes of the slot's last full fill.
    fill_operand(s_, w, Operand::A, kSubrootGroupBytes, seed, s_.gpu.mining_stream.get(),
                 "pool pipeline fill_int8 A group0");
  } else {
    fill_operand(s_, w, Operand::A, w.a.size(), seed, s_.gpu.mining_stream.get(), "pool pipeline fill_int8 A");
  }
  if (!b_reused(slot)) {
    fill_operand(s_, w, Operand::B, w.b.size(), seed + 1, s_.gpu.aux_stream.get(), "pool pipeline fill_int8 B");
  }
}

void PoolPipeline::hash(int32_t s) {
  PipelineSlot& slot = slots_[s];
  GpuWorkspace& w = *slot.workspace;
  const cudaStream_t prep = s_.gpu.mining_stream.get();
  const cudaStream_t aux = s_.gpu.aux_stream.get();
  hash_a(s);
  const bool reused = b_reused(slot);
  if (!reused) hash_operand(s_, w, Operand::B, aux);
  check_cuda(cudaEventRecord(s_.gpu.hash_b_event.get(), aux), "pool pipeline record hash B done");
  check_cuda(cudaStreamWaitEvent(prep, s_.gpu.hash_b_event.get(), 0), "pool pipeline wait hash B done");
  if (!reused) {
    slot.b_cache.set(slot.job_key, s_.config);
    slot.b_tree_cache.valid = false;
  }
  commit_operands(w, prep);
}

// A's root: the full hash; with incremental hashing the full hash storing the
// group subroots when they are missing or of another key, else group 0's
// subroot refreshed and the root combined from the stored subroots.
void PoolPipeline::hash_a(int32_t s) {
  PipelineSlot& slot = slots_[s];
  GpuWorkspace& w = *slot.workspace;
  const cudaStream_t prep = s_.gpu.mining_stream.get();
  if (!incremental_) {
    hash_operand(s_, w, Operand::A, prep);
    return;
  }
  const uint8_t* key = w.job_key.as<const uint8_t>();
  const uint32_t groups = s_.buffers.groups_a;
  if (!w.stored_valid || w.stored_key != slot.job_key) {
    merkle_root_with_subroots(w.a.as<const uint8_t>(), w.a.size(), w.root_a.as<uint8_t>(), key, groups,
                              w.subroots_a.as<uint8_t>(), w.stored_subroots_a.as<uint8_t>(), &s_.gpu.properties, prep);
    w.stored_valid = true;
    w.stored_key = slot.job_key;
    return;
  }
  merkle_group_subroot(w.a.as<const uint8_t>(), kSubrootGroupBytes, w.group0_root.as<uint8_t>(), key,
                       &s_.gpu.properties, prep);
  check_cuda(cudaMemcpyAsync(w.stored_subroots_a.data(), w.group0_root.data(), w.group0_root.size(),
                             cudaMemcpyDeviceToDevice, prep),
             "pool pipeline copy group0 subroot");
  incremental_merkle_root(w.stored_subroots_a.as<const uint8_t>(), groups, w.root_a.as<uint8_t>(), key,
                          w.subroots_a.as<uint8_t>(), prep);
  if (s_.gpu.incremental.verify) verify_incremental_root(w, slot.attempt);
}

// The full root beside the incremental one; a mismatch is logged and counted,
// and the attempt goes on with the full root (a commitment to the wrong root
// gives shares no pool accepts). The stored subroots that gave the wrong root
// are dropped: the slot's next preparation fills and hashes all of A again.
void PoolPipeline::verify_incremental_root(GpuWorkspace& w, uint64_t a) {
  const cudaStream_t prep = s_.gpu.mining_stream.get();
  merkle_root(w.a.as<const uint8_t>(), w.a.size(), w.full_root_a.as<uint8_t>(), w.job_key.as<const uint8_t>(),
              s_.buffers.groups_a, s_.gpu.hash_tuning, w.subroots_a.as<uint8_t>(), &s_.gpu.properties, prep);
  check_cuda(cudaStreamSynchronize(prep), "incremental verify sync");
  const auto incremental = copy_hash32(w.root_a, "incremental verify copy incr");
  const auto full = copy_hash32(w.full_root_a, "incremental verify copy full");
  incr_verify_checks_ += 1;
  if (incremental == full) return;
  incr_verify_mismatches_ += 1;
  log_event(LogLevel::Error, "incremental_verify",
            "hash_a MISMATCH attempt=" + std::to_string(static_cast<int64_t>(a)) + " incr=" +
                hex32(incremental.data()) + " full=" + hex32(full.data()));
  check_cuda(cudaMemcpyAsync(w.root_a.data(), w.full_root_a.data(), w.root_a.size(), cudaMemcpyDeviceToDevice, prep),
             "incremental verify adopt full root");
  w.stored_valid = false;
}

void PoolPipeline::noise(int32_t s) {
  const cudaStream_t prep = s_.gpu.mining_stream.get();
  generate_noise(s_, *slots_[s].workspace, prep, "pool pipeline noise_gen");
  check_cuda(cudaEventRecord(s_.gpu.noise_event.get(), prep), "pool pipeline record noise done");
  check_cuda(cudaStreamWaitEvent(s_.gpu.aux_stream.get(), s_.gpu.noise_event.get(), 0),
             "pool pipeline aux wait noise done");
}

void PoolPipeline::sparse(int32_t s) {
  GpuWorkspace& w = *slots_[s].workspace;
  const cudaStream_t prep = s_.gpu.mining_stream.get();
  const cudaStream_t aux = s_.gpu.aux_stream.get();
  noise_operand(s_, w, Operand::B, false, aux, "pool pipeline sparse noise B");
  check_cuda(cudaEventRecord(s_.gpu.sparse_b_event.get(), aux), "pool pipeline record sparse B done");
  noise_operand(s_, w, Operand::A, false, prep, "pool pipeline sparse noise A");
  check_cuda(cudaStreamWaitEvent(prep, s_.gpu.sparse_b_event.get(), 0), "pool pipeline wait sparse B done");
  check_cuda(cudaEventRecord(prep_done_[s].get(), prep), "pool pipeline record prep done");
}

}  // namespace korvane
