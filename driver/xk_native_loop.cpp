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
#include "pool/job_source.h"
#include "pool/native_submit_queue.h"
#include "pool/steady_clock.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

namespace korvane {
namespace {

constexpr int32_t kMinBatch = 8;
constexpr int32_t kMaxBatch = 128;
constexpr double kBytesPerGib = 1073741824.0;
constexpr char kExiting[] = " \xe2\x80\x94 exiting";  // a blank, an em dash, a blank
// How long a wait for the device sleeps between looks at the batch, the stop
// request and the pool's job.
constexpr std::chrono::milliseconds kWaitStep{1};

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
      bool switched = false;
      const Outcome change = follow_job_change(switched);
      if (change == Outcome::Failed) return 1;
      // A stop requested meanwhile (SIGINT, SIGTERM) starts no further batch.
      if (change == Outcome::Stopped || stop_requested()) return stop(worker);
      const int32_t launched = e_.launch(slot_ ^ 1, next_base_);
      if (launched != 1) {
        report_failure(failure_text(cudaSuccess, "xk native launch failed", launched));
        return 1;
      }
      // The batch launched right after a job switch is always collected: so
      // every switch mines, however often the pool changes its job.
      const Outcome waited = wait_for(slot_, !switched);
      if (waited == Outcome::Failed) return 1;
      if (waited == Outcome::Stopped) return stop(worker);
      if (waited == Outcome::Done && !collect_batch()) return 1;
      // At the limit, or when a stop is requested, the run ends after this
      // batch: the batch launched meanwhile is not collected, and the submit
      // thread's bounded stop sends or drops what it holds.
      if ((c.max_attempts > 0 && counters_.attempts >= c.max_attempts) || stop_requested()) return stop(worker);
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
    t.device = s_.gpu.device;
    ShareRateMeter& meter = s_.link.share_rate;
    t.on_accepted = [&meter](const MiningJob& j) { record_submitted_share(meter, j); };
    t.client = s_.link.client.get();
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

  // How a step that may wait for the device ended.
  enum class Outcome { Done, Replaced, Stopped, Failed };

  static int32_t stop(NativeSubmitWorker& worker) {
    worker.stop();
    return 0;
  }

  // Collects the finished slot: the attempt's counts, its first candidate and
  // the status line. False after a failure's ERROR line.
  bool collect_batch() {
    const Config& c = s_.config;
    const int32_t count = e_.collect(slot_, candidates_.data(), tails_.data(), kXkCandidateCap);
    const cudaError_t pending = cudaGetLastError();
    if (count < 0 || pending != cudaSuccess) {
      report_failure(failure_text(pending, "xk native collect failed", count));
      return false;
    }
    counters_.attempts += 1;
    s_.link.share_rate.record_attempt(steady_now_ns());
    counters_.macs += attempt_macs(c.m, c.n, c.k) * static_cast<double>(batch_);
    if (count >= 1) handle_candidate(count, candidates_[0]);
    if (status_line_due(counters_.attempts, c.status_interval)) {
      StatusExtras extras;
      extras.accepted = queue_->accepted();
      extras.rejected = queue_->rejected();
      extras.dropped = dropped_;
      log_status_line(counters_, s_.link.share_rate, extras);
    }
    return true;
  }

  // Waits for slot's batch a step at a time, so that a stop request ends the
  // wait at once and, when `replaceable`, so does a newer job than the one the
  // batch mines (its result would only be stale shares). Failed after the
  // failure's ERROR line.
  Outcome wait_for(int32_t slot, bool replaceable) {
    for (;;) {
      const int32_t state = e_.query(slot);
      if (state < 0) {
        report_failure(failure_text(cudaSuccess, "xk native wait failed", state));
        return Outcome::Failed;
      }
      if (state == 1) return Outcome::Done;
      if (stop_requested()) return Outcome::Stopped;
      if (replaceable && newer_job_waiting()) return Outcome::Replaced;
      std::this_thread::sleep_for(kWaitStep);
    }
  }

  // The client holds a job of another generation, and the next iteration's
  // job switch is due to take it.
  bool newer_job_waiting() {
    const JobSource& jobs = s_.link.jobs;
    if (jobs.refresh_counter + 1 < s_.config.stratum_job_refresh_attempts) return false;
    MiningJob newest;
    return s_.link.client->poll(newest) && newest.generation != job().generation;
  }

  // Step 1 of an iteration, at most one job switch: every
  // Config::stratum_job_refresh_attempts iterations the newest job. Before a
  // new job's set-up or a new target the device finishes the batch in flight
  // (its result is not collected: it mined the old job or target). A new job
  // is set up and relaunches the same slot with the next nonce base
  // (`switched`); a new target is copied for the batches that follow.
  Outcome follow_job_change(bool& switched) {
    JobSource& jobs = s_.link.jobs;
    jobs.refresh_counter += 1;
    const JobPoll poll = switch_to_newest_job(jobs);
    if (!poll.new_generation && !poll.retargeted) return Outcome::Done;
    const Outcome drained = wait_for(slot_, false);
    if (drained != Outcome::Done) return drained;
    if (!poll.new_generation) return adopt_target() ? Outcome::Done : Outcome::Failed;
    key_ = session_job_key(s_, job());
    e_.setup_job(s_, key_, job(), stream());
    if (stop_requested()) return Outcome::Stopped;
    const int32_t relaunched = e_.launch(slot_, next_base_);
    if (relaunched != 1) {
      report_failure(failure_text(cudaSuccess, "xk native launch failed", relaunched));
      return Outcome::Failed;
    }
    next_base_ += static_cast<uint64_t>(batch_);
    switched = true;
    return Outcome::Done;
  }

  // A difficulty change keeps the job and brings a new target, with no batch
  // in flight: the searches that follow use it, and the shares carry the new
  // difficulty. False after the failure's ERROR line.
  bool adopt_target() {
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
