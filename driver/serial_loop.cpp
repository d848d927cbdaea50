#include "driver/serial_loop.h"

#include "app/log.h"
#include "app/stop_request.h"
#include "backends/noise_gen_operation.h"
#include "backends/xk_gates.h"
#include "csrc/tensor_hash/tensor_hash_host.h"
#include "driver/candidate_path.h"
#include "driver/job_poll.h"
#include "driver/mining_session.h"
#include "driver/not_available.h"
#include "driver/status_line.h"
#include "driver/workspace_preparation.h"
#include "driver/xk_share.h"
#include "pool/job_source.h"
#include "pool/steady_clock.h"
#include "xk/xk_runtime_search.h"

#include <array>
#include <chrono>
#include <stdexcept>
#include <sstream>

namespace korvane {
namespace {

// Seconds of the four phases of a profiled attempt (all 0 without --profile).
struct AttemptProfile {
  double get_mining_info_seconds = 0.0;
  double make_operands_seconds = 0.0;
  double commit_seconds = 0.0;
  double mine_seconds = 0.0;
};

// Runs one phase; with --profile the whole device is synchronised around it
// and the phase is timed on the steady clock.
template <typename Phase>
void phase(bool profile, double& seconds, Phase&& body) {
  if (!profile) {
    body();
    return;
  }
  check_cuda(cudaDeviceSynchronize(), "pre-measure synchronize");
  const int64_t t0 = steady_now_ns();
  body();
  check_cuda(cudaDeviceSynchronize(), "post-measure synchronize");
  seconds = static_cast<double>(steady_now_ns() - t0) / 1e9;
}

// A backend slot's result (a CUDA error code as an int) through check_cuda.
void check_slot(int result, const char* label) { check_cuda(static_cast<cudaError_t>(result), label); }

class SerialLoop {
 public:
  explicit SerialLoop(MiningSession& s)
      : s_(s), split_(s.gpu.split_capable && !s.debug) {
    counters_.start_ns = s.start_ns;
  }

  // Attempts until the limit, or until a stop is requested (SIGINT, SIGTERM):
  // the attempt under way completes, then the end sequence runs as at the limit.
  void run() {
    while ((s_.config.max_attempts < 1 || counters_.attempts < s_.config.max_attempts) && !stop_requested()) {
      attempt();
    }
    finish();
  }

 private:
  GpuWorkspace& w() { return *s_.buffers.workspace; }
  cudaStream_t mining() const { return s_.gpu.mining_stream.get(); }
  cudaStream_t aux() const { return s_.gpu.aux_stream.get(); }
  cudaStream_t b_stream() const { return split_ ? aux() : mining(); }

  void attempt() {
    if (s_.link.submitter) s_.link.submitter->rethrow_if_failed();
    AttemptProfile profile;
    const bool profiling = s_.config.profile;
    MiningJob job;
    phase(profiling, profile.get_mining_info_seconds, [&] { job = refresh_job(s_.link.jobs); });
    check_workspace(job);
    const JobKey key = upload_key(job);
    if (split_) {
      check_cuda(cudaEventRecord(s_.gpu.setup_event.get(), mining()), "record setup ready");
    }
    phase(profiling, profile.make_operands_seconds, [&] { fill_operands(); });
    phase(profiling, profile.commit_seconds, [&] { commit_operands(); });
    upload_target(job);
    clear_outputs();
    xk_ = xk_enabled();
    xk_candidates_.fill(XkCandidate{});
    xk_count_ = 0;
    phase(profiling, profile.mine_seconds, [&] { mine_attempt(); });
    if (!profiling) check_cuda(cudaStreamSynchronize(mining()), "attempt synchronize");

    // The hit comes from the search that ran: xk reports candidates, never the
    // header; the debug dump's search is the card's own, also on an xk card,
    // and reports in the header.
    const bool xk_reports = xk_ && !debug_search();
    const bool hit = xk_reports ? xk_count_ >= 1 : header().state == kSignalStateFound;
    counters_.attempts += 1;
    counters_.macs += attempt_macs(s_.config.m, s_.config.n, s_.config.k);
    if (s_.link.offline && hit) clear_due_ = true;
    if (s_.link.use_stratum && s_.link.jobs.have_job) s_.link.jobs.refresh_counter += 1;
    if (hit) counters_.hits += 1;
    s_.link.share_rate.record_attempt(steady_now_ns());

    const bool replaced = poll_job(job);
    if (profiling) log_profile(profile);
    if (hit && replaced) {
      log_event(LogLevel::Debug, "share",
                "dropped reason=obsolete_job stage=found_candidate job=" + log_value(job.job_id) +
                    " generation=" + std::to_string(job.generation) +
                    " active_generation=" + std::to_string(s_.link.jobs.current_job.generation));
    } else if (hit) {
      handle_serial_candidate(s_, job, key, xk_reports ? &xk_candidates_[0] : nullptr);
    }
    if (status_line_due(counters_.attempts, s_.config.status_interval)) log_status();
    seed_offset_ += 2;
  }

  // The workspace for the attempt's shape (m, n, k, rank): the run's own, or with a pool the job's.
  void check_workspace(const MiningJob& job) {
    Config shape = s_.config;
    if (s_.link.use_stratum) {
      shape.m = job.m;
      shape.n = job.n;
      shape.k = job.k;
      shape.rank = job.rank;
    }
    prepare_workspace_for_profile(s_, shape);
  }

  // Derives the attempt's key (an offline run keeps the one derived at start)
  // and copies it to the device, in an offline run only before the first attempt.
  JobKey upload_key(const MiningJob& job) {
    const JobKey key = s_.link.offline
                           ? s_.link.job_key
                           : derive_job_key(job.header, static_cast<uint32_t>(s_.config.k),
                                            static_cast<uint32_t>(s_.config.rank), s_.gpu.is_hopper, xk_enabled(),
                                            s_.gpu.properties.major);
    key_ = key;
    if (!s_.link.offline || !uploaded_) {
      check_cuda(cudaMemcpyAsync(w().job_key.data(), key_.data(), key_.size(), cudaMemcpyHostToDevice, mining()),
                 "copy key");
    }
    return key;
  }

  void fill_operands() {
    const MiningBackend& b = *s_.gpu.backend;
    const auto fill = require_operation(b, b.fill_int8, "fill_int8");
    if (split_) check_cuda(cudaStreamWaitEvent(aux(), s_.gpu.setup_event.get(), 0), "aux wait setup ready");
    const uint64_t seed = s_.config.matrix_seed + seed_offset_;
    check_slot(fill(w().a.as<int8_t>(), static_cast<int64_t>(w().a.size()), seed, mining()), "fill_int8 A");
    check_slot(fill(w().b.as<int8_t>(), static_cast<int64_t>(w().b.size()), seed + 1, b_stream()), "fill_int8 B");
  }

  void commit_operands() {
    const uint8_t* key = w().job_key.as<const uint8_t>();
    // The mining stream's subroot scratch: A's, and B's too when B hashes after A
    // on the same stream; on the split path B hashes on aux with its own.
    DeviceBuffer& a_and_b_hash_scratch = w().subroots_a;
    DeviceBuffer& b_hash_scratch = split_ ? w().subroots_b : a_and_b_hash_scratch;
    merkle_root(w().a.as<const uint8_t>(), w().a.size(), w().root_a.as<uint8_t>(), key, s_.buffers.groups_a,
                s_.gpu.hash_tuning, a_and_b_hash_scratch.as<uint8_t>(), &s_.gpu.properties, mining());
    merkle_root(w().b.as<const uint8_t>(), w().b.size(), w().root_b.as<uint8_t>(), key, s_.buffers.groups_b,
                s_.gpu.hash_tuning, b_hash_scratch.as<uint8_t>(), &s_.gpu.properties, b_stream());
    if (split_) {
      check_cuda(cudaEventRecord(s_.gpu.hash_b_event.get(), aux()), "record hash B done");
      check_cuda(cudaStreamWaitEvent(mining(), s_.gpu.hash_b_event.get(), 0), "wait hash B done");
    }
    commitment_hash(w().root_a.as<const uint8_t>(), w().root_b.as<const uint8_t>(), key,
                    w().a_noise_seed.as<uint8_t>(), w().b_noise_seed.as<uint8_t>(), mining());
  }

  // The attempt job's share target, copied to the device; in an offline run only once.
  void upload_target(const MiningJob& job) {
    target_ = job.target;
    if (s_.link.offline && uploaded_) return;
    check_cuda(cudaMemcpyAsync(w().target.data(), target_.data(), sizeof(target_), cudaMemcpyHostToDevice, mining()),
               "copy target");
  }

  void clear_outputs() {
    if (!s_.link.offline || clear_due_) {
      check_cuda(cudaMemsetAsync(w().signal_header.data(), 0, s_.gpu.backend->signal_header_bytes(), mining()),
                 "clear signal header");
      check_cuda(cudaMemsetAsync(w().signal_sync.data(), 0, w().signal_sync.size(), mining()), "clear signal sync");
    }
    if (s_.link.offline) {
      uploaded_ = true;
      clear_due_ = false;
    }
  }

  void mine_attempt() {
    const MiningBackend& b = *s_.gpu.backend;
    const Config& c = s_.config;
    GpuWorkspace& ws = w();
    auto* header_ptr = ws.signal_header.as<HostSignalHeader>();
    auto* sync = ws.signal_sync.as<HostSignalSync>();
    const auto* target = ws.target.as<const uint32_t>();
    const auto* seed_a = ws.a_noise_seed.as<const uint32_t>();
    const auto noise = require_operation(b, b.noise_gen, "noise_gen");
    check_noise_gen(noise(c.rank, c.m, c.n, c.k, ws.a_left.as<int8_t>(), ws.a_right.as<int8_t>(),
                          ws.b_right.as<int8_t>(), ws.b_left.as<int8_t>(), ws.a_noise_seed.as<const uint8_t>(),
                          ws.b_noise_seed.as<const uint8_t>(), mining()),
                    "noise_gen");
    if (debug_search()) {
      s_.debug->search(s_, fused_search_args());
      return;
    }
    if (!split_) {
      check_slot(call_sparse_headless_mine_raw(
                     require_operation(b, b.sparse_headless_mine_raw, "sparse_headless_mine_raw"), fused_search_args(),
                     ws.scratch.as<uint32_t>(), mining()),
                 "sparse_headless_mine");
      return;
    }
    check_cuda(cudaEventRecord(s_.gpu.noise_event.get(), mining()), "record noise done");
    check_cuda(cudaStreamWaitEvent(aux(), s_.gpu.noise_event.get(), 0), "aux wait noise done");
    check_slot(b.apply_sparse_noise(ws.b.as<const int8_t>(), ws.b_left.as<const int8_t>(), ws.b_right.as<const int8_t>(),
                                    ws.b_noised.as<int8_t>(), ws.b_sparse_index0.as<int16_t>(),
                                    ws.b_sparse_index1.as<int16_t>(), c.n, c.k, c.rank, aux()),
               "sparse noise B");
    check_cuda(cudaEventRecord(s_.gpu.sparse_b_event.get(), aux()), "record sparse B done");
    check_slot(b.apply_sparse_noise(ws.a.as<const int8_t>(), ws.a_left.as<const int8_t>(), ws.a_right.as<const int8_t>(),
                                    ws.a_noised.as<int8_t>(), ws.a_sparse_index0.as<int16_t>(),
                                    ws.a_sparse_index1.as<int16_t>(), c.m, c.k, c.rank, mining()),
               "sparse noise A");
    check_cuda(cudaStreamWaitEvent(mining(), s_.gpu.sparse_b_event.get(), 0), "wait sparse B done");
    if (xk_) {
      xk_count_ = xk_mine_raw(ws.a_noised.as<const int8_t>(), ws.b_noised.as<const int8_t>(), c.m, c.n, c.k,
                              ws.a_noise_seed.as<const uint8_t>(), target, xk_candidates_.data(), kXkCandidateCap,
                              mining());
      // A search that failed searched nothing: the run ends as on a CUDA error.
      if (xk_count_ < 0) throw std::runtime_error("xk search failed");
      return;
    }
    check_slot(b.headless_mine_raw(ws.a_noised.as<const int8_t>(), ws.b_noised.as<const int8_t>(), c.m, c.n, c.k,
                                   header_ptr, sync, target, seed_a, c.rank, ws.scratch.as<uint32_t>(), mining()),
               "headless mine");
  }

  // The fused search's arguments on this workspace: operands, noise, indices, shape, report, target and key.
  SparseSearchArgs fused_search_args() {
    GpuWorkspace& ws = w();
    const Config& c = s_.config;
    return {.a = ws.a.as<const int8_t>(),
            .b = ws.b.as<const int8_t>(),
            .a_left = ws.a_left.as<const int8_t>(),
            .b_left = ws.b_left.as<const int8_t>(),
            .a_right = ws.a_right.as<const int8_t>(),
            .b_right = ws.b_right.as<const int8_t>(),
            .a_noised = ws.a_noised.as<int8_t>(),
            .b_noised = ws.b_noised.as<int8_t>(),
            .a_idx0 = ws.a_sparse_index0.as<int16_t>(),
            .a_idx1 = ws.a_sparse_index1.as<int16_t>(),
            .b_idx0 = ws.b_sparse_index0.as<int16_t>(),
            .b_idx1 = ws.b_sparse_index1.as<int16_t>(),
            .m = c.m,
            .n = c.n,
            .k = c.k,
            .rank = c.rank,
            .header = ws.signal_header.as<HostSignalHeader>(),
            .sync = ws.signal_sync.as<HostSignalSync>(),
            .target = ws.target.as<const uint32_t>(),
            .key = ws.a_noise_seed.as<const uint32_t>()};
  }

  const HostSignalHeader& header() { return *w().signal_header.as<const HostSignalHeader>(); }

  // A debug mode's search (--debug-dump) runs in place of every other search.
  bool debug_search() const { return s_.debug && s_.debug->search; }

  // The poll after an attempt; true when it installed a newer generation than the attempt's job.
  bool poll_job(const MiningJob& attempt_job) {
    if (!s_.link.use_stratum || !s_.link.jobs.have_job) return false;
    const JobPoll poll = poll_pool_job(s_, "drop_obsolete_work");
    return poll.new_generation && attempt_job.generation < s_.link.jobs.current_job.generation;
  }

  void log_profile(const AttemptProfile& p) {
    const double total = ((p.get_mining_info_seconds + p.make_operands_seconds) + p.commit_seconds) + p.mine_seconds;
    const std::string rate = format_fixed(2, tmac_rate(attempt_macs(s_.config.m, s_.config.n, s_.config.k), total));
    log_info("profile", "attempt_profile attempt=" + std::to_string(counters_.attempts) +
                            " total_seconds=" + default_float(total) + " hashrate_th_s=" + rate + " tmac_s=" + rate +
                            " get_mining_info_seconds=" + default_float(p.get_mining_info_seconds) +
                            " make_operands_seconds=" + default_float(p.make_operands_seconds) +
                            " commit_seconds=" + default_float(p.commit_seconds) +
                            " mine_seconds=" + default_float(p.mine_seconds));
  }

  void log_status() {
    const int64_t now = steady_now_ns();
    StatusExtras extras;
    extras.share_total_work = s_.link.share_rate.total_work();
    if (extras.share_total_work > 0.0) extras.share_rate = s_.link.share_rate.rate(counters_.start_ns, now);
    log_info("miner", format_status_line(counters_, now, extras));
  }

  void finish() {
    if (s_.link.submitter) {
      s_.link.submitter->stop();
      s_.link.submitter->rethrow_if_failed();
    }
    check_cuda(cudaStreamSynchronize(s_.gpu.proof_stream.get()), "final proof stream drain");
    check_cuda(cudaStreamSynchronize(aux()), "final aux stream drain");
    check_cuda(cudaStreamSynchronize(mining()), "final mining stream drain");
  }

  MiningSession& s_;
  const bool split_;  // B's work on the aux stream; a debug mode keeps the attempt on the mining stream
  bool xk_ = false;  // xk_enabled(), read at every attempt
  int32_t xk_count_ = 0;
  std::array<XkCandidate, kXkCandidateCap> xk_candidates_{};
  SessionCounters counters_;
  uint64_t seed_offset_ = 0;
  bool uploaded_ = false;
  bool clear_due_ = true;
  JobKey key_{};
  std::array<uint32_t, 8> target_{};
};

}  // namespace

void run_serial_loop(MiningSession& session) { SerialLoop(session).run(); }

}  // namespace korvane
