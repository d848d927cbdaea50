#include "driver/serial_loop.h"

#include "app/log.h"
#include "app/stop_request.h"
#include "backends/noise_gen_operation.h"
#include "backends/xk_gates.h"
#include "csrc/tensor_hash/tensor_hash_host.h"
#include "driver/candidate_path.h"
#include "driver/mining_session.h"
#include "driver/not_available.h"
#include "driver/status_line.h"
#include "driver/workspace_preparation.h"
#include "pool/job_source.h"
#include "pool/steady_clock.h"

#include <chrono>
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

class SerialLoop {
 public:
  explicit SerialLoop(MiningSession& s)
      : s_(s), split_(s.split_capable && !s.config.debug_dump && !s.config.debug_transcript) {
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
  GpuWorkspace& w() { return *s_.workspace; }
  cudaStream_t mining() const { return s_.mining_stream.get(); }
  cudaStream_t aux() const { return s_.aux_stream.get(); }
  cudaStream_t b_stream() const { return split_ ? aux() : mining(); }

  void attempt() {
    if (s_.submitter) s_.submitter->rethrow_if_failed();
    AttemptProfile profile;
    const bool profiling = s_.config.profile;
    MiningJob job;
    phase(profiling, profile.get_mining_info_seconds, [&] { job = refresh_job(s_.jobs); });
    check_workspace(job);
    const JobKey key = upload_key_and_target(job);
    if (split_) {
      check_cuda(cudaEventRecord(s_.setup_event.get(), mining()), "record setup ready");
    }
    phase(profiling, profile.make_operands_seconds, [&] { fill_operands(); });
    phase(profiling, profile.commit_seconds, [&] { commit_operands(); });
    upload_target(job);
    clear_outputs();
    phase(profiling, profile.mine_seconds, [&] { mine_attempt(); });
    if (!profiling) check_cuda(cudaStreamSynchronize(mining()), "attempt synchronize");

    const bool hit = header().state == kSignalStateFound;
    counters_.attempts += 1;
    counters_.macs += attempt_macs(s_.config.m, s_.config.n, s_.config.k);
    if (s_.offline && hit) clear_due_ = true;
    if (s_.use_stratum && s_.jobs.have_job) s_.jobs.refresh_counter += 1;
    if (hit) counters_.hits += 1;
    s_.share_rate.record_attempt(steady_now_ns());

    const bool replaced = poll_job(job);
    if (profiling) log_profile(profile);
    if (hit && replaced) {
      log_event(LogLevel::Debug, "share",
                "dropped reason=obsolete_job stage=found_candidate job=" + job.job_id +
                    " generation=" + std::to_string(job.generation) +
                    " active_generation=" + std::to_string(s_.jobs.current_job.generation));
    } else if (hit) {
      handle_serial_candidate(s_, job, key);
    }
    if (status_line_due(counters_.attempts, s_.config.status_interval)) log_status();
    seed_offset_ += 2;
  }

  void check_workspace(const MiningJob& job) {
    Config profile = s_.config;
    if (s_.use_stratum) {
      profile.m = job.m;
      profile.n = job.n;
      profile.k = job.k;
      profile.rank = job.rank;
    }
    if (!s_.workspace) {
      prepare_workspace(s_, profile, "pool_profile");
    } else if (profile.m != s_.config.m || profile.n != s_.config.n || profile.k != s_.config.k ||
               profile.rank != s_.config.rank) {
      prepare_workspace(s_, profile, "pool_profile_change");
    }
  }

  JobKey upload_key_and_target(const MiningJob& job) {
    target_ = job.target;
    if (s_.config.debug_dump) target_.fill(0xFFFFFFFFu);
    const JobKey key = s_.offline ? s_.job_key
                                  : derive_job_key(job.header, static_cast<uint32_t>(s_.config.k),
                                                   static_cast<uint32_t>(s_.config.rank), s_.is_hopper, xk_enabled(),
                                                   s_.properties.major);
    key_ = key;
    if (!s_.offline || !uploaded_) {
      check_cuda(cudaMemcpyAsync(w().job_key.data(), key_.data(), key_.size(), cudaMemcpyHostToDevice, mining()),
                 "copy key");
    }
    return key;
  }

  void fill_operands() {
    const MiningBackend& b = *s_.backend;
    const auto fill = require_operation(b, b.fill_int8, "fill_int8");
    if (split_) check_cuda(cudaStreamWaitEvent(aux(), s_.setup_event.get(), 0), "aux wait setup ready");
    const uint64_t seed = s_.config.matrix_seed + seed_offset_;
    check_cuda(static_cast<cudaError_t>(fill(w().a.as<int8_t>(), static_cast<int64_t>(w().a.size()), seed, mining())),
               "fill_int8 A");
    check_cuda(
        static_cast<cudaError_t>(fill(w().b.as<int8_t>(), static_cast<int64_t>(w().b.size()), seed + 1, b_stream())),
        "fill_int8 B");
  }

  void commit_operands() {
    const uint8_t* key = w().job_key.as<const uint8_t>();
    merkle_root(w().a.as<const uint8_t>(), w().a.size(), w().root_a.as<uint8_t>(), key, s_.groups_a, s_.hash_tuning,
                w().subroots_a.as<uint8_t>(), &s_.properties, mining());
    if (split_) {
      merkle_root(w().b.as<const uint8_t>(), w().b.size(), w().root_b.as<uint8_t>(), key, s_.groups_b,
                  s_.hash_tuning, w().subroots_b.as<uint8_t>(), &s_.properties, aux());
      check_cuda(cudaEventRecord(s_.hash_b_event.get(), aux()), "record hash B done");
      check_cuda(cudaStreamWaitEvent(mining(), s_.hash_b_event.get(), 0), "wait hash B done");
    } else {
      merkle_root(w().b.as<const uint8_t>(), w().b.size(), w().root_b.as<uint8_t>(), key, s_.groups_b,
                  s_.hash_tuning, w().subroots_a.as<uint8_t>(), &s_.properties, mining());
    }
    commitment_hash(w().root_a.as<const uint8_t>(), w().root_b.as<const uint8_t>(), key,
                    w().a_noise_seed.as<uint8_t>(), w().b_noise_seed.as<uint8_t>(), mining());
  }

  void upload_target(const MiningJob&) {
    if (s_.offline && uploaded_) return;
    check_cuda(cudaMemcpyAsync(w().target.data(), target_.data(), sizeof(target_), cudaMemcpyHostToDevice, mining()),
               "copy target");
  }

  void clear_outputs() {
    if (!s_.offline || clear_due_) {
      check_cuda(cudaMemsetAsync(w().signal_header.data(), 0, s_.backend->signal_header_bytes(), mining()),
                 "clear signal header");
      check_cuda(cudaMemsetAsync(w().signal_sync.data(), 0, w().signal_sync.size(), mining()), "clear signal sync");
    }
    if (s_.offline) {
      uploaded_ = true;
      clear_due_ = false;
    }
    if (s_.config.debug_dump) {
      check_cuda(cudaMemsetAsync(s_.dump_entries.data(), 0, s_.dump_entry_count * 28, mining()),
                 "clear jackpot debug entries");
      check_cuda(cudaMemsetAsync(s_.dump_values.data(), 0, s_.dump_value_count * 4, mining()),
                 "clear jackpot debug values");
      check_cuda(cudaMemsetAsync(s_.dump_value_counts.data(), 0, s_.dump_value_count * 4, mining()),
                 "clear jackpot debug value counts");
    }
  }

  void mine_attempt() {
    const MiningBackend& b = *s_.backend;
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
    if (c.debug_dump) {
      const SearchDumpArgs dump{s_.dump_entries.as<TovinHeadlessJackpotDumpEntry>(), s_.dump_values.as<int32_t>(),
                                s_.dump_value_counts.as<uint32_t>(), s_.steps};
      check_cuda(static_cast<cudaError_t>(call_sparse_headless_mine_debug(
                     require_operation(b, b.sparse_headless_mine_debug, "sparse_headless_mine_debug"),
                     fused_search_args(), dump, mining())),
                 "sparse_headless_mine_debug");
      return;
    }
    if (!split_) {
      check_cuda(static_cast<cudaError_t>(call_sparse_headless_mine_raw(
                     require_operation(b, b.sparse_headless_mine_raw, "sparse_headless_mine_raw"), fused_search_args(),
                     ws.scratch.as<uint32_t>(), mining())),
                 "sparse_headless_mine");
      return;
    }
    check_cuda(cudaEventRecord(s_.noise_event.get(), mining()), "record noise done");
    check_cuda(cudaStreamWaitEvent(aux(), s_.noise_event.get(), 0), "aux wait noise done");
    check_cuda(static_cast<cudaError_t>(b.apply_sparse_noise(
                   ws.b.as<const int8_t>(), ws.b_left.as<const int8_t>(), ws.b_right.as<const int8_t>(),
                   ws.b_noised.as<int8_t>(), ws.b_sparse_index0.as<int16_t>(), ws.b_sparse_index1.as<int16_t>(), c.n,
                   c.k, c.rank, aux())),
               "sparse noise B");
    check_cuda(cudaEventRecord(s_.sparse_b_event.get(), aux()), "record sparse B done");
    check_cuda(static_cast<cudaError_t>(b.apply_sparse_noise(
                   ws.a.as<const int8_t>(), ws.a_left.as<const int8_t>(), ws.a_right.as<const int8_t>(),
                   ws.a_noised.as<int8_t>(), ws.a_sparse_index0.as<int16_t>(), ws.a_sparse_index1.as<int16_t>(), c.m,
                   c.k, c.rank, mining())),
               "sparse noise A");
    check_cuda(cudaStreamWaitEvent(mining(), s_.sparse_b_event.get(), 0), "wait sparse B done");
    check_cuda(static_cast<cudaError_t>(b.headless_mine_raw(ws.a_noised.as<const int8_t>(),
                                                            ws.b_noised.as<const int8_t>(), c.m, c.n, c.k, header_ptr,
                                                            sync, target, seed_a, c.rank, ws.scratch.as<uint32_t>(),
                                                            mining())),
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

  // The poll after an attempt; true when it installed a newer generation than the attempt's job.
  bool poll_job(const MiningJob& attempt_job) {
    JobSource& jobs = s_.jobs;
    if (!s_.use_stratum || !jobs.have_job) return false;
    if (jobs.refresh_counter < s_.config.stratum_job_refresh_attempts) return false;
    MiningJob polled;
    if (!s_.client->poll(polled)) return false;
    jobs.refresh_counter = 0;
    if (polled.generation == jobs.current_job.generation) return false;
    const MiningJob previous = jobs.current_job;
    jobs.current_job = polled;
    if (s_.submitter) s_.submitter->set_active_job(jobs.current_job);
    log_info("pool", "job_update previous=" + previous.job_id +
                         " previous_generation=" + std::to_string(previous.generation) + " next=" + polled.job_id +
                         " next_generation=" + std::to_string(polled.generation) +
                         " clean=" + (polled.clean ? "true" : "false") + " action=drop_obsolete_work");
    return attempt_job.generation < polled.generation;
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
    extras.share_total_work = s_.share_rate.total_work();
    if (extras.share_total_work > 0.0) extras.share_rate = s_.share_rate.rate(counters_.start_ns, now);
    log_info("miner", format_status_line(counters_, now, extras));
  }

  void finish() {
    if (s_.submitter) {
      s_.submitter->stop();
      s_.submitter->rethrow_if_failed();
    }
    check_cuda(cudaStreamSynchronize(s_.proof_stream.get()), "final proof stream drain");
    check_cuda(cudaStreamSynchronize(aux()), "final aux stream drain");
    check_cuda(cudaStreamSynchronize(mining()), "final mining stream drain");
  }

  MiningSession& s_;
  const bool split_;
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
