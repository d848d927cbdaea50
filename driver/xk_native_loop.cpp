#include "driver/xk_native_loop.h"

#include "app/environment.h"
#include "app/log.h"
#include "app/stop_request.h"
#include "app/whole_number.h"
#include "driver/candidate_indices.h"
#include "driver/mining_session.h"
#include "driver/session_jobs.h"
#include "driver/status_line.h"
#include "driver/workspace_preparation.h"
#include "driver/xk_native_engine.h"
#include "driver/xk_share.h"
#include "pool/native_submit_queue.h"
#include "pool/steady_clock.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace korvane {
namespace {

constexpr int32_t kMinBatch = 8;
constexpr int32_t kMaxBatch = 128;
constexpr double kBytesPerGib = 1073741824.0;
constexpr char kExiting[] = " \xe2\x80\x94 exiting";  // a blank, an em dash, a blank

class XkNativeLoop {
 public:
  XkNativeLoop(MiningSession& s, XkNativeEngine& e) : s_(s), e_(e) {}

  int32_t run() {
    const Config& c = s_.config;
    batch_ = xk_native_batch(e_.auto_batch());
    if (!e_.init(batch_)) throw std::runtime_error("xk native: init failed");
    const double planes_gib = static_cast<double>(c.m) * 2.0 * batch_ * static_cast<double>(c.k) / kBytesPerGib;
    log_event(LogLevel::Debug, "xk",
              "native batch=" + std::to_string(batch_) + " (per-nonce A planes ~" + default_float(planes_gib) +
                  " GiB)");
    if (!s_.buffers.workspace) prepare_workspace(s_, s_.config, "xk_native");
    create_stream(stream_.slot(), "xk native stream");
    wait_first_pool_job(s_);
    key_ = session_job_key(s_, job());

    counters_.start_ns = steady_now_ns();
    const uint64_t first_base = c.matrix_seed;
    tails_.assign(static_cast<size_t>(batch_) * kXkTailBytes, 0);
    NativeSubmitQueue queue(native_submit_capacity_from_env());
    NativeSubmitWorker worker(queue, submit_target());
    queue_ = &queue;

    e_.setup_job(s_, key_, job(), stream());
    if (const cudaError_t rc = cudaDeviceSynchronize(); rc != cudaSuccess) {
      log_event(LogLevel::Error, "miner", std::string("native setup_job CUDA error: ") + cudaGetErrorString(rc));
      return 1;
    }
    const int32_t primed = e_.launch(0, first_base);
    const cudaError_t prime_rc = cudaDeviceSynchronize();
    if (primed != 1 || prime_rc != cudaSuccess) {
      log_event(LogLevel::Error, "miner",
                "native prime-launch CUDA error: " + failure_text(prime_rc, "xk native launch failed", primed));
      return 1;
    }
    slot_ = 0;
    next_base_ = first_base + static_cast<uint64_t>(batch_);

    for (;;) {
      if (!follow_job_changes()) return 1;
      const int32_t launched = e_.launch(slot_ ^ 1, next_base_);
      const int32_t count = launched == 1 ? e_.collect(slot_, candidates_.data(), tails_.data(), kXkCandidateCap) : -1;
      const cudaError_t pending = cudaGetLastError();
      if (launched != 1 || count < 0 || pending != cudaSuccess) {
        report_failure(launched != 1 ? failure_text(pending, "xk native launch failed", launched)
                                     : failure_text(pending, "xk native collect failed", count));
        return 1;
      }
      counters_.attempts += 1;
      s_.link.share_rate.record_attempt(steady_now_ns());
      counters_.macs += attempt_macs(c.m, c.n, c.k) * static_cast<double>(batch_);
      if (count >= 1) handle_candidate(count, candidates_[0]);
      if (status_line_due(counters_.attempts, c.status_interval)) {
        StatusExtras extras;
        extras.accepted = queue.accepted();
        extras.rejected = queue.rejected();
        extras.dropped = dropped_;
        log_status_line(counters_, s_.link.share_rate, extras);
      }
      // At the limit, or when a stop is requested (SIGINT, SIGTERM), the run
      // ends after this batch: the batch launched meanwhile is not collected,
      // and the submit thread's bounded stop sends or drops what it holds.
      if ((c.max_attempts > 0 && counters_.attempts >= c.max_attempts) || stop_requested()) {
        worker.stop();
        return 0;
      }
      slot_ ^= 1;
      next_base_ += static_cast<uint64_t>(batch_);
    }
  }

 private:
  cudaStream_t stream() const { return stream_.get(); }
  MiningJob& job() { return s_.link.jobs.current_job; }

  NativeSubmitTarget submit_target() {
    NativeSubmitTarget t;
    t.gpu_label = s_.gpu.gpu_label;
    StratumClient* client = s_.link.client.get();
    t.submit = [client](const MiningJob& j, const std::string& proof) { return client->submit(j, proof); };
    ShareRateMeter& meter = s_.link.share_rate;
    t.on_accepted = [&meter](const MiningJob& j) { record_submitted_share(meter, j); };
    t.client = client;
    return t;
  }

  // The text of a failed step: the CUDA error it returned or left pending, else
  // the call and its result (a driver launch that failed sets no runtime error).
  static std::string failure_text(cudaError_t rc, const char* call, int32_t result) {
    if (rc != cudaSuccess) return cudaGetErrorString(rc);
    const cudaError_t pending = cudaGetLastError();
    if (pending != cudaSuccess) return cudaGetErrorString(pending);
    return std::string(call) + " (" + std::to_string(result) + ")";
  }

  // The ERROR line that ends the loop with result 1.
  static void report_failure(const std::string& text) {
    log_event(LogLevel::Error, "miner", "native CUDA error: " + text + kExiting);
  }

  // Step 1 of an iteration: every Config::stratum_job_refresh_attempts
  // iterations the pool is polled. A new generation drains the batch in flight
  // (its hits belong to the old job), sets the new job up and relaunches the
  // same slot, then polls again; the same generation only brings its target.
  // False after a failure's ERROR line.
  bool follow_job_changes() {
    JobSource& jobs = s_.link.jobs;
    for (;;) {
      jobs.refresh_counter += 1;
      if (jobs.refresh_counter < s_.config.stratum_job_refresh_attempts) return true;
      jobs.refresh_counter = 0;
      MiningJob polled;
      if (!s_.link.client->poll(polled)) return true;
      if (polled.generation == job().generation) return adopt_target(std::move(polled));
      jobs.current_job = std::move(polled);
      if (s_.link.submitter) s_.link.submitter->set_active_job(jobs.current_job);
      key_ = session_job_key(s_, job());
      const int32_t drained = e_.collect(slot_, candidates_.data(), tails_.data(), kXkCandidateCap);
      if (drained < 0) {
        report_failure(failure_text(cudaSuccess, "xk native collect failed", drained));
        return false;
      }
      e_.setup_job(s_, key_, job(), stream());
      const int32_t relaunched = e_.launch(slot_, next_base_);
      if (relaunched != 1) {
        report_failure(failure_text(cudaSuccess, "xk native launch failed", relaunched));
        return false;
      }
      next_base_ += static_cast<uint64_t>(batch_);
    }
  }

  // A difficulty change keeps the job and brings a new target: the searches
  // that follow use it, and the shares carry the new difficulty.
  bool adopt_target(MiningJob polled) {
    const bool retargeted = polled.target != job().target;
    s_.link.jobs.current_job = std::move(polled);
    if (!retargeted) return true;
    GpuWorkspace& w = *s_.buffers.workspace;
    check_cuda(cudaMemcpyAsync(w.target.data(), job().target.data(), sizeof job().target, cudaMemcpyHostToDevice,
                               stream()),
               "xk native target");
    const int32_t set = e_.set_target(w.target.as<const uint32_t>(), stream());
    if (set == 1) return true;
    report_failure(failure_text(cudaSuccess, "xk native target update failed", set));
    return false;
  }

  // Only the first candidate of a batch is looked at.
  void handle_candidate(int32_t count, const XkCandidate& c) {
    const Config& cfg = s_.config;
    const bool verify = env_present("TOVIN_XK_VERIFY");
    const auto lane = static_cast<int32_t>(c.lane);
    const auto row = static_cast<uint32_t>(c.row);
    const auto col = static_cast<uint32_t>(c.col);
    if (verify) {
      std::fprintf(stderr, "[xk-cand] cnt=%d lane=%d a_row_base=%u b_col_base=%u raw_code=%u(0x%x)\n", count, lane,
                   row, col, c.code, c.code);
    }
    if (!xk_native_candidate_in_range(c, batch_, cfg.m, cfg.n)) {
      if (verify) {
        std::fprintf(stderr, "[xk-cand] DROP oob lane=%d a_row_base=%u b_col_base=%u m=%d n=%d\n", lane, row, col,
                     cfg.m, cfg.n);
      }
      log_event(LogLevel::Error, "share", "native: dropping candidate with out-of-range lane/tile");
      return;
    }
    counters_.hits += 1;
    const OpeningIndices indices = xk_candidate_indices(row, col);
    const uint8_t* tail = tails_.data() + static_cast<size_t>(lane) * kXkTailBytes;
    if (verify && !verify_xk_native_candidate(s_, e_, slot_, c, indices, tail, job(), stream())) return;
    std::string text = xk_native_proof(s_, indices, tail, stream());
    if (!queue_->try_push(std::move(text), job())) dropped_ += 1;
  }

  MiningSession& s_;
  XkNativeEngine& e_;
  int32_t batch_ = 0;
  CudaStream stream_;
  JobKey key_{};
  std::vector<uint8_t> tails_;
  std::array<XkCandidate, kXkCandidateCap> candidates_{};
  int32_t slot_ = 0;
  uint64_t next_base_ = 0;
  SessionCounters counters_;
  int64_t dropped_ = 0;
  NativeSubmitQueue* queue_ = nullptr;
};

}  // namespace

int32_t xk_native_batch(int32_t auto_batch) {
  const char* text = std::getenv("TOVIN_XK_BATCH");
  if (text == nullptr) return auto_batch;
  // Text after the number reads as no number.
  const auto value = static_cast<int32_t>(static_cast<uint32_t>(whole_strtoll(text).value_or(0)));
  if (value >= kMinBatch && value <= kMaxBatch) return value;
  log_event(LogLevel::Warn, "xk", "TOVIN_XK_BATCH out of [8,128], using auto");
  return auto_batch;
}

int32_t run_xk_native_loop(MiningSession& session, XkNativeEngine& engine) {
  return XkNativeLoop(session, engine).run();
}

}  // namespace korvane
