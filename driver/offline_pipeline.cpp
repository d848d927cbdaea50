#include "driver/offline_pipeline.h"

#include "app/log.h"
#include "app/stop_request.h"
#include "driver/candidate_path.h"
#include "driver/mining_session.h"
#include "driver/operand_steps.h"
#include "driver/workspace_ops.h"
#include "driver/pipeline_slot.h"
#include "pool/steady_clock.h"

namespace korvane {
namespace {

// The prep profile line follows every tenth status line.
constexpr int64_t kStatusLinesPerPrepProfile = 10;

float elapsed_ms(const CudaEvent& from, const CudaEvent& to) {
  float ms = 0.0f;
  check_cuda(cudaEventElapsedTime(&ms, from.get(), to.get()), "pipe profile elapsed");
  return ms;
}

}  // namespace

OfflinePipeline::OfflinePipeline(MiningSession& s)
    : s_(s), timing_(s.config.profile), overlap_(s.gpu.overlap.prep_overlap) {
  second_ = std::make_unique<GpuWorkspace>(s.config, s.gpu.backend, false, s.gpu.hash_tuning.threads_per_block);
  slots_[0] = s.buffers.workspace.get();
  slots_[1] = second_.get();
  if (s.gpu.overlap.priority_overlap) {
    create_low_priority_stream(prep_.slot(), "create pipeline prep stream");
    create_low_priority_stream(prep_aux_.slot(), "create pipeline prep aux stream");
    create_high_priority_stream(mine_.slot(), "create pipeline mine stream");
  } else {
    create_stream(prep_.slot(), "create pipeline prep stream");
    create_stream(prep_aux_.slot(), "create pipeline prep aux stream");
    create_stream(mine_.slot(), "create pipeline mine stream");
  }
  create_blocking_event(setup_event_, "create pipeline setup event");
  create_blocking_event(hash_b_event_, "create pipeline hash B event");
  create_blocking_event(noise_event_, "create pipeline noise event");
  create_blocking_event(sparse_b_event_, "create pipeline sparse B event");
  create_blocking_event(prep_done_[0], "create pipeline prep 0 event");
  create_blocking_event(prep_done_[1], "create pipeline prep 1 event");
  create_event(t_start_, "create pipe t_start");
  create_event(t_fill_, "create pipe t_fill");
  create_event(t_hash_, "create pipe t_hash");
  create_event(t_noise_, "create pipe t_noise");
  create_event(t_sparse_, "create pipe t_sparse");
  handles_ = {prep_.get(),          prep_aux_.get(),         mine_.get(),
              setup_event_.get(),   hash_b_event_.get(),     noise_event_.get(),
              sparse_b_event_.get(), {prep_done_[0].get(), prep_done_[1].get()}, {}};
}

void OfflinePipeline::run() {
  const Config& c = s_.config;
  counters_.start_ns = steady_now_ns();
  prepare_pipeline_slot(0, 0, 0, kAllPrepSteps);
  check_cuda(cudaEventSynchronize(prep_done_[0].get()), "pipeline initial prepare synchronize");

  uint64_t a = 0;
  // Attempts until the limit, or until a stop is requested (SIGINT, SIGTERM):
  // the attempt under way completes, then the end sequence runs as at the limit.
  auto more = [&](uint64_t done) {
    return (c.max_attempts < 1 || done < static_cast<uint64_t>(c.max_attempts)) && !stop_requested();
  };
  while (more(a)) {
    const int32_t slot = static_cast<int32_t>(a % 2);
    GpuWorkspace& w = *slots_[slot];
    check_cuda(cudaStreamWaitEvent(mine_.get(), prep_done_[slot].get(), 0), "pipeline mine wait prep");
    search_operands(s_, w, true, mine_.get(), "pipeline headless mine");
    a += 1;
    const bool next = more(a);
    const int32_t next_slot = static_cast<int32_t>(a % 2);
    if (overlap_ != 0 && next) prepare_pipeline_slot(next_slot, a, 0, overlap_);
    check_cuda(cudaStreamSynchronize(mine_.get()), "pipeline attempt synchronize");
    if (next && overlap_ < kAllPrepSteps) prepare_pipeline_slot(next_slot, a, overlap_, kAllPrepSteps);
    counters_.attempts = static_cast<int64_t>(a);
    attempt_done(w);
  }
  check_cuda(cudaStreamSynchronize(prep_.get()), "pipeline final prep synchronize");
  check_cuda(cudaStreamSynchronize(prep_aux_.get()), "pipeline final prep aux synchronize");
}

// The header of the attempt just synchronised, the counters and the lines.
void OfflinePipeline::attempt_done(GpuWorkspace& w) {
  const Config& c = s_.config;
  counters_.macs += attempt_macs(c.m, c.n, c.k);
  const HostSignalHeader& header = *w.signal_header.as<const HostSignalHeader>();
  if (header.state == kSignalStateFound) {
    counters_.hits += 1;
    report_dry_run_candidate(header, s_.link.jobs.offline_job);
  }
  if (!status_line_due(counters_.attempts, c.status_interval)) return;
  log_info("miner", format_status_line(counters_, steady_now_ns(), StatusExtras{}));
  status_lines_ += 1;
  if (timing_ && status_lines_ % kStatusLinesPerPrepProfile == 0) log_prep_profile();
}

void OfflinePipeline::prepare_pipeline_slot(int32_t s, uint64_t a, int32_t from, int32_t to) {
  for (int32_t step = from; step < to; ++step) {
    switch (static_cast<PrepStep>(step)) {
      case PrepStep::Setup: setup(s); break;
      case PrepStep::Fill: fill(s, a); break;
      case PrepStep::Hash: hash(s); break;
      case PrepStep::Noise: noise(s); break;
      case PrepStep::Sparse: sparse(s); break;
    }
  }
}

void OfflinePipeline::setup(int32_t s) {
  GpuWorkspace& w = *slots_[s];
  const cudaStream_t prep = prep_.get();
  if (!uploaded_[s]) {
    // The offline job never changes: its key and (zero) target stay in the slot.
    const JobKey& key = s_.link.job_key;
    const MiningJob& job = s_.link.jobs.offline_job;
    check_cuda(cudaMemcpyAsync(w.job_key.data(), key.data(), key.size(), cudaMemcpyHostToDevice, prep),
               "pipeline copy key");
    check_cuda(cudaMemcpyAsync(w.target.data(), job.target.data(), sizeof job.target, cudaMemcpyHostToDevice, prep),
               "pipeline copy target");
    uploaded_[s] = true;
  }
  clear_search_report(s_, w, prep, "pipeline clear signal header", "pipeline clear signal sync");
  check_cuda(cudaEventRecord(setup_event_.get(), prep), "pipeline record setup ready");
  check_cuda(cudaStreamWaitEvent(prep_aux_.get(), setup_event_.get(), 0), "pipeline aux wait setup ready");
  time(t_start_, "pipe t_start");
}

void OfflinePipeline::fill(int32_t s, uint64_t a) {
  GpuWorkspace& w = *slots_[s];
  const uint64_t seed = s_.config.matrix_seed + 2 * a;
  fill_operand(s_, w, Operand::A, w.a.size(), seed, prep_.get(), "pipeline fill_int8 A");
  fill_operand(s_, w, Operand::B, w.b.size(), seed + 1, prep_aux_.get(), "pipeline fill_int8 B");
  time(t_fill_, "pipe t_fill");
}

void OfflinePipeline::hash(int32_t s) {
  GpuWorkspace& w = *slots_[s];
  hash_operand(s_, w, Operand::A, prep_.get());
  hash_operand(s_, w, Operand::B, prep_aux_.get());
  check_cuda(cudaEventRecord(hash_b_event_.get(), prep_aux_.get()), "pipeline record hash B done");
  check_cuda(cudaStreamWaitEvent(prep_.get(), hash_b_event_.get(), 0), "pipeline wait hash B done");
  commit_operands(w, prep_.get());
  time(t_hash_, "pipe t_hash");
}

void OfflinePipeline::noise(int32_t s) {
  generate_noise(s_, *slots_[s], prep_.get(), "pipeline noise_gen");
  time(t_noise_, "pipe t_noise");
  check_cuda(cudaEventRecord(noise_event_.get(), prep_.get()), "pipeline record noise done");
  check_cuda(cudaStreamWaitEvent(prep_aux_.get(), noise_event_.get(), 0), "pipeline aux wait noise done");
}

void OfflinePipeline::sparse(int32_t s) {
  GpuWorkspace& w = *slots_[s];
  noise_operand(s_, w, Operand::B, true, prep_aux_.get(), "pipeline sparse noise B");
  check_cuda(cudaEventRecord(sparse_b_event_.get(), prep_aux_.get()), "pipeline record sparse B done");
  noise_operand(s_, w, Operand::A, true, prep_.get(), "pipeline sparse noise A");
  time(t_sparse_, "pipe t_sparse");
  check_cuda(cudaStreamWaitEvent(prep_.get(), sparse_b_event_.get(), 0), "pipeline wait sparse B done");
  check_cuda(cudaEventRecord(prep_done_[s].get(), prep_.get()), "pipeline record prep done");
}

// With --profile each step's end is timed on the prep stream.
void OfflinePipeline::time(const CudaEvent& event, const char* label) {
  if (timing_) check_cuda(cudaEventRecord(event.get(), prep_.get()), label);
}

// The latest preparation's steps in milliseconds, A's side: B's fill and
// sparse noise on the aux stream count only where prep waits for them.
void OfflinePipeline::log_prep_profile() {
  check_cuda(cudaEventSynchronize(t_sparse_.get()), "pipe profile sync");
  log_info("miner", "prep_profile fill_a_ms=" + format_fixed(2, elapsed_ms(t_start_, t_fill_)) +
                        " hashA+commit_ms=" + format_fixed(2, elapsed_ms(t_fill_, t_hash_)) +
                        " noise_gen_ms=" + format_fixed(2, elapsed_ms(t_hash_, t_noise_)) +
                        " sparse_a_ms=" + format_fixed(2, elapsed_ms(t_noise_, t_sparse_)) +
                        " prep_total_ms=" + format_fixed(2, elapsed_ms(t_start_, t_sparse_)));
}

void run_offline_pipeline(MiningSession& session) { OfflinePipeline(session).run(); }

}  // namespace korvane
