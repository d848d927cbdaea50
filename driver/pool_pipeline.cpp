#include "driver/pool_pipeline.h"

#include "app/log.h"
#include "app/stop_request.h"
#include "driver/candidate_path.h"
#include "driver/job_poll.h"
#include "driver/mining_session.h"
#include "driver/operand_steps.h"
#include "driver/workspace_preparation.h"
#include "pool/job_source.h"
#include "pool/steady_clock.h"

#include <stdexcept>

namespace korvane {

PoolPipeline::PoolPipeline(MiningSession& s) : s_(s) {}

void PoolPipeline::run() {
  check_incremental_switches(s_);
  start();
  const Config& c = s_.config;
  const int32_t overlap = s_.gpu.overlap.prep_overlap;
  uint64_t a = 0;
  // Attempts until the limit, or until a stop is requested (SIGINT, SIGTERM):
  // the attempt under way completes, then the end sequence runs as at the limit.
  auto more = [&](uint64_t done) {
    return (c.max_attempts < 1 || done < static_cast<uint64_t>(c.max_attempts)) && !stop_requested();
  };
  while (more(a)) {
    if (s_.link.submitter) s_.link.submitter->rethrow_if_failed();
    const int32_t slot = static_cast<int32_t>(a % 2);
    GpuWorkspace& w = *slots_[slot].workspace;
    check_cuda(cudaStreamWaitEvent(mine_.get(), prep_done_[slot].get(), 0), "pool pipeline mine waits for prep");
    search_operands(s_, w, false, mine_.get(), "pool pipeline headless mine");
    a += 1;
    counters_.attempts = static_cast<int64_t>(a);
    const bool next = more(a);
    const int32_t next_slot = static_cast<int32_t>(a % 2);
    if (overlap != 0 && next) prepare_pool_pipeline_slot(next_slot, a, s_.link.jobs.current_job, 0, overlap);
    check_cuda(cudaStreamSynchronize(mine_.get()), "pool pipeline attempt synchronize");
    if (next && overlap < kAllPrepSteps) {
      prepare_pool_pipeline_slot(next_slot, a, s_.link.jobs.current_job, overlap, kAllPrepSteps);
    }
    const bool replaced = poll_after_attempt(a, next);

    const bool hit = w.signal_header.as<const HostSignalHeader>()->state == kSignalStateFound;
    if (hit) counters_.hits += 1;
    counters_.macs += attempt_macs(c.m, c.n, c.k);
    s_.link.share_rate.record_attempt(steady_now_ns());
    PipelineSlot& searched = slots_[slot];
    if (hit && replaced) {
      log_event(LogLevel::Debug, "share",
                "dropped reason=obsolete_job stage=found_candidate job=" + log_value(searched.job.job_id) +
                    " generation=" + std::to_string(searched.job.generation) +
                    " active_generation=" + std::to_string(s_.link.jobs.current_job.generation));
    } else if (hit) {
      handle_pool_pipeline_candidate(s_, searched, prep_done_[slot].get(), slot_reusable_[slot].get(),
                                     reusable_pending_[slot]);
    }
    if (status_line_due(counters_.attempts, c.status_interval)) log_status();
  }
  finish();
}

void PoolPipeline::start() {
  const MiningJob first = refresh_job(s_.link.jobs);  // waits for the pool's first job
  Config profile = s_.config;
  profile.m = first.m;
  profile.n = first.n;
  profile.k = first.k;
  profile.rank = first.rank;
  prepare_workspace_for_profile(s_, profile);
  const Config& c = s_.config;
  second_ = std::make_unique<GpuWorkspace>(c, s_.gpu.backend, false, s_.gpu.hash_tuning.threads_per_block);
  if (s_.gpu.overlap.priority_overlap) {
    create_high_priority_stream(mine_.slot(), "create pool pipeline mine stream");
  } else {
    create_stream(mine_.slot(), "create pool pipeline mine stream");
  }
  create_blocking_event(prep_done_[0], "create pool pipeline prep 0 event");
  create_blocking_event(prep_done_[1], "create pool pipeline prep 1 event");
  create_blocking_event(slot_reusable_[0], "create pool pipeline slot 0 event");
  create_blocking_event(slot_reusable_[1], "create pool pipeline slot 1 event");
  handles_ = {s_.gpu.mining_stream.get(),
              s_.gpu.aux_stream.get(),
              mine_.get(),
              s_.gpu.setup_event.get(),
              s_.gpu.hash_b_event.get(),
              s_.gpu.noise_event.get(),
              s_.gpu.sparse_b_event.get(),
              {prep_done_[0].get(), prep_done_[1].get()},
              {slot_reusable_[0].get(), slot_reusable_[1].get()}};
  slots_[0].workspace = s_.buffers.workspace.get();
  slots_[1].workspace = second_.get();
  reusable_pending_[0] = reusable_pending_[1] = false;
  incremental_ = s_.gpu.incremental.hash &&
                 static_cast<uint64_t>(c.m) * static_cast<uint64_t>(c.k) > kIncrementalMinBytes;

  counters_.start_ns = steady_now_ns();
  prepare_pool_pipeline_slot(0, 0, s_.link.jobs.current_job, 0, kAllPrepSteps);
  check_cuda(cudaEventSynchronize(prep_done_[0].get()), "pool pipeline initial prepare synchronize");
}

bool PoolPipeline::poll_after_attempt(uint64_t a, bool next) {
  s_.link.jobs.refresh_counter += 1;
  const JobPoll poll = poll_pool_job(s_, "flush_pipeline");
  const int32_t next_slot = static_cast<int32_t>(a % 2);
  if (poll.retargeted && next) retarget_slot(next_slot);
  if (!poll.new_generation) return false;
  if (next) {
    // The next slot was prepared for the replaced job: prepare it again.
    check_cuda(cudaStreamSynchronize(s_.gpu.mining_stream.get()), "pool pipeline flush old prep stream");
    check_cuda(cudaStreamSynchronize(s_.gpu.aux_stream.get()), "pool pipeline flush old prep aux stream");
    prepare_pool_pipeline_slot(next_slot, a, s_.link.jobs.current_job, 0, kAllPrepSteps);
    check_cuda(cudaEventSynchronize(prep_done_[next_slot].get()), "pool pipeline synchronize flushed replacement prep");
  }
  return true;
}

// A new share target of the current job (mining.set_difficulty) reaches the
// next attempt, whose slot was already prepared with the old one.
void PoolPipeline::retarget_slot(int32_t s) {
  PipelineSlot& slot = slots_[s];
  const MiningJob& job = s_.link.jobs.current_job;
  if (slot.job.generation != job.generation) return;
  slot.job = job;
  const cudaStream_t prep = s_.gpu.mining_stream.get();
  check_cuda(cudaMemcpyAsync(slot.workspace->target.data(), slot.job.target.data(), sizeof slot.job.target,
                             cudaMemcpyHostToDevice, prep),
             "pool pipeline copy target");
  check_cuda(cudaEventRecord(prep_done_[s].get(), prep), "pool pipeline record prep done");
}

void PoolPipeline::log_status() {
  const int64_t now = steady_now_ns();
  StatusExtras extras;
  extras.share_total_work = s_.link.share_rate.total_work();
  if (extras.share_total_work > 0.0) extras.share_rate = s_.link.share_rate.rate(counters_.start_ns, now);
  if (s_.gpu.incremental.verify) {
    extras.incr_verify_checks = incr_verify_checks_;
    extras.incr_verify_mismatches = incr_verify_mismatches_;
  }
  log_info("miner", format_status_line(counters_, now, extras));
}

void PoolPipeline::finish() {
  check_cuda(cudaStreamSynchronize(s_.gpu.mining_stream.get()), "pool pipeline final prep synchronize");
  check_cuda(cudaStreamSynchronize(s_.gpu.aux_stream.get()), "pool pipeline final prep aux synchronize");
  check_cuda(cudaStreamSynchronize(mine_.get()), "pool pipeline final mine synchronize");
  static constexpr const char* kSlotLabels[2] = {"pool pipeline final slot 0 synchronize",
                                                 "pool pipeline final slot 1 synchronize"};
  for (int32_t s = 0; s < 2; ++s) {
    if (!reusable_pending_[s]) continue;
    check_cuda(cudaEventSynchronize(slot_reusable_[s].get()), kSlotLabels[s]);
    reusable_pending_[s] = false;
  }
  if (s_.link.submitter) {
    s_.link.submitter->stop();
    s_.link.submitter->rethrow_if_failed();
  }
  check_cuda(cudaStreamSynchronize(s_.gpu.proof_stream.get()), "pool pipeline final proof stream drain");
  mine_.reset();
  slots_[0].workspace = nullptr;
  slots_[1].workspace = nullptr;
  s_.buffers.workspace.reset();
  second_.reset();
  for (CudaEvent* event : {&prep_done_[0], &prep_done_[1], &slot_reusable_[0], &slot_reusable_[1]}) event->reset();
}

void run_pool_pipeline(MiningSession& session) { PoolPipeline(session).run(); }

void check_incremental_switches(const MiningSession& s) {
  if (s.gpu.incremental.hash && !s.gpu.incremental.keycheck) {
    throw std::runtime_error(
        "TOVIN_INCREMENTAL_KEYCHECK=0 is refused: A's stored group subroots would be combined under the next job's "
        "key and every share after a job change would be invalid; unset it");
  }
}

}  // namespace korvane
