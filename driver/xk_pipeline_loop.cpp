#include "driver/xk_pipeline_loop.h"

#include "app/log.h"
#include "app/stop_request.h"
#include "csrc/tensor_hash/tensor_hash_host.h"
#include "driver/candidate_indices.h"
#include "driver/candidate_path.h"
#include "driver/mining_session.h"
#include "driver/session_jobs.h"
#include "driver/status_line.h"
#include "driver/workspace_ops.h"
#include "driver/workspace_preparation.h"
#include "driver/xk_share.h"
#include "pool/job_source.h"
#include "pool/steady_clock.h"
#include "xk/xk_runtime_search.h"

#include <array>
#include <stdexcept>

namespace korvane {
namespace {

class DeviceSearch final : public XkPipelineSearch {
 public:
  bool init() override { return xk_init() == 1; }
  int32_t launch(const GpuWorkspace& w, int32_t m, int32_t n, int32_t k, cudaStream_t stream) override {
    return xk_launch_raw(w.a_noised.as<const int8_t>(), w.b_noised.as<const int8_t>(), m, n, k,
                         w.a_noise_seed.as<const uint8_t>(), w.target.as<const uint32_t>(), stream);
  }
  int32_t read_hits(XkCandidate* out, int32_t cap) override { return xk_read_hits(out, cap); }
};

void check_slot(int result, const char* label) { check_cuda(static_cast<cudaError_t>(result), label); }

class XkPipelineLoop {
 public:
  XkPipelineLoop(MiningSession& s, XkPipelineSearch& search) : s_(s), search_(search) {}

  int32_t run() {
    const Config& c = s_.config;
    if (!s_.buffers.workspace) prepare_workspace(s_, s_.config, "xk_pipeline");
    GpuWorkspace second(s_.config, s_.gpu.backend, false, s_.gpu.hash_tuning.threads_per_block);
    GpuWorkspace* w[2] = {s_.buffers.workspace.get(), &second};
    CudaStream mine;
    CudaStream prep;
    create_stream(mine.slot(), "xk mine stream");
    create_stream(prep.slot(), "xk prep stream");
    wait_first_pool_job(s_);
    slots_.seed_counter = c.matrix_seed;
    prepare_wpipe_slot(s_, slots_, *w[0], 0, mine.get());
    check_cuda(cudaStreamSynchronize(mine.get()), "wpipe init sync");
    counters_.start_ns = steady_now_ns();
    int32_t slot = 0;

    for (;;) {
      if (search_.launch(*w[slot], c.m, c.n, c.k, mine.get()) != 1) {
        throw std::runtime_error("xk pipeline launch failed");
      }
      prepare_wpipe_slot(s_, slots_, *w[slot ^ 1], slot ^ 1, prep.get());
      check_cuda(cudaStreamSynchronize(mine.get()), "wpipe mine sync");
      const int32_t count = search_.read_hits(candidates_.data(), kXkCandidateCap);
      check_cuda(cudaStreamSynchronize(prep.get()), "wpipe prep sync");
      // A search whose hits cannot be read was not searched as far as anyone knows.
      if (count < 0) throw std::runtime_error("xk pipeline hit read failed");
      counters_.attempts += 1;
      s_.link.share_rate.record_attempt(steady_now_ns());
      counters_.macs += attempt_macs(c.m, c.n, c.k);
      if (count >= 1) {
        counters_.hits += 1;
        submit_candidate(*w[slot], slot, candidates_[0], mine.get());
      }
      slot ^= 1;
      poll_job();
      if (status_line_due(counters_.attempts, c.status_interval)) log_status_line(counters_, s_.link.share_rate);
      // A stop request (SIGINT, SIGTERM) ends the run after this attempt, as the limit does.
      if ((c.max_attempts > 0 && counters_.attempts >= c.max_attempts) || stop_requested()) return 0;
    }
  }

 private:
  // The first candidate of the attempt, proved from its workspace and
  // submitted with the job the attempt was prepared for, unless the pool has
  // replaced that job meanwhile. A tile outside the matrix (a corrupt hit), or
  // a hit past the stop's deadline, is never proved.
  void submit_candidate(GpuWorkspace& w, int32_t slot, const XkCandidate& c, cudaStream_t stream) {
    if (!xk_tile_in_range(c, s_.config.m, s_.config.n)) {
      log_event(LogLevel::Error, "share", "xk pipeline: dropping candidate with out-of-range tile");
      return;
    }
    const MiningJob& job = slots_.jobs[slot];
    if (dropped_past_stop_deadline(job)) return;
    const OpeningIndices indices = xk_candidate_indices(static_cast<uint32_t>(c.row), static_cast<uint32_t>(c.col));
    const std::string text = xk_pipeline_proof(s_, w, slots_.keys[slot], indices, stream);
    // An attempt prepared before a job change finds shares of the old job.
    submit_share_now(s_, job, text, ReplacedJob::Drop);
  }

  // The job switch after every attempt (due every
  // Config::stratum_job_refresh_attempts attempts). A new job (its key is
  // derived at each preparation) reaches the search with the preparation
  // after next: the one already prepared keeps its job.
  void poll_job() {
    s_.link.jobs.refresh_counter += 1;
    (void)switch_to_newest_job(s_.link.jobs);
  }

  MiningSession& s_;
  XkPipelineSearch& search_;
  WpipeSlots slots_;
  std::array<XkCandidate, kXkCandidateCap> candidates_{};
  SessionCounters counters_;
};

}  // namespace

XkPipelineSearch& xk_pipeline_device_search() {
  static DeviceSearch search;
  return search;
}

void prepare_wpipe_slot(MiningSession& s, WpipeSlots& slots, GpuWorkspace& w, int32_t slot, cudaStream_t stream) {
  const MiningBackend& b = *s.gpu.backend;
  const MiningJob& job = s.link.jobs.current_job;
  slots.keys[slot] = session_job_key(s, job);
  slots.jobs[slot] = job;
  const JobKey& key = slots.keys[slot];
  check_cuda(cudaMemcpyAsync(w.job_key.data(), key.data(), key.size(), cudaMemcpyHostToDevice, stream), "wpipe key");
  check_cuda(cudaMemcpyAsync(w.target.data(), job.target.data(), sizeof job.target, cudaMemcpyHostToDevice, stream),
             "wpipe target");
  const auto fill = require_operation(b, b.fill_int8, "fill_int8");
  const uint64_t seed_a = 2 * slots.seed_counter;
  check_slot(fill(w.a.as<int8_t>(), static_cast<int64_t>(w.a.size()), seed_a, stream), "wpipe fill A");
  check_slot(fill(w.b.as<int8_t>(), static_cast<int64_t>(w.b.size()), seed_a + 1, stream), "wpipe fill B");
  slots.seed_counter += 1;

  // One stream: B's root runs after A's and reuses A's subroot scratch.
  const uint8_t* device_key = w.job_key.as<const uint8_t>();
  merkle_root(w.a.as<const uint8_t>(), w.a.size(), w.root_a.as<uint8_t>(), device_key, s.buffers.groups_a, s.gpu.hash_tuning,
              w.subroots_a.as<uint8_t>(), &s.gpu.properties, stream);
  merkle_root(w.b.as<const uint8_t>(), w.b.size(), w.root_b.as<uint8_t>(), device_key, s.buffers.groups_b, s.gpu.hash_tuning,
              w.subroots_a.as<uint8_t>(), &s.gpu.properties, stream);
  commitment_hash(w.root_a.as<const uint8_t>(), w.root_b.as<const uint8_t>(), device_key,
                  w.a_noise_seed.as<uint8_t>(), w.b_noise_seed.as<uint8_t>(), stream);

  generate_xk_noise(s, w, stream, "wpipe noise_gen");
  apply_noise_to_b(s, w, stream, "wpipe sparse B");
  apply_noise_to_a(s, w, stream, "wpipe sparse A");
}

int32_t run_xk_pipeline(MiningSession& session, XkPipelineSearch& search) {
  return XkPipelineLoop(session, search).run();
}

}  // namespace korvane
