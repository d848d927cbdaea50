// The two worker loops of AsyncEncodedPlainProofSubmitter and their failure path.
// A worker takes work under the lock and does every slow step (CUDA waits,
// base64, the pool request, callbacks) without it.
#include "app/log.h"
#include "pool/obsolete_work.h"
#include "pool/proof_submitter.h"
#include "pool/replaced_share.h"
#include "pool/reply_id.h"
#include "pool/steady_clock.h"
#include "pool/stratum_client.h"
#include "proof/base64.h"

#include <stdexcept>

namespace korvane {

namespace {

void log_dropped_at_stop(const MiningJob& job) {
  log_event(LogLevel::Warn, "share", pool_unavailable_drop_line(job));
}

// The failure text itself could not be built, so the log gets what there is.
// Nothing may leave here.
void log_handler_failure(const std::string& worker, const std::string& message, const char* handler_error) noexcept {
  try {
    std::string line = "async encoded proof " + worker + " worker failed and error handler also failed: " + message;
    if (handler_error != nullptr) line += " handler_error=" + quote_log_value(handler_error);
    log_event(LogLevel::Error, "proof", line);
  } catch (...) {
  }
}

}  // namespace

void AsyncEncodedPlainProofSubmitter::select_device(const char* label) const {
  if (device_ >= 0) check_cuda(cudaSetDevice(device_), label);
}

template <typename Item>
bool AsyncEncodedPlainProofSubmitter::take_next(std::deque<Item>& queue, std::condition_variable& ready,
                                                const bool& stop, uint64_t& in_flight, Item& out,
                                                int64_t* taken_ns) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // A worker leaves only when told to stop and its queue is empty.
    ready.wait(lock, [&] { return !queue.empty() || stop; });
    if (queue.empty()) return false;
    out = std::move(queue.front());
    queue.pop_front();
    ++in_flight;
    // Under the same lock as the count: whoever sees the item in flight sees
    // when it was taken.
    if (taken_ns != nullptr) *taken_ns = steady_now_ns();
  }
  progress_.notify_one();
  return true;
}

bool AsyncEncodedPlainProofSubmitter::drop_if_obsolete(DropStage stage, const MiningJob& job) {
  uint64_t active = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    active = active_generation_;
    if (!obsolete_at(stage, job, active, active_job_id_)) return false;
  }
  log_event(LogLevel::Debug, "share", obsolete_drop_line(stage, job, active));
  return true;
}

void AsyncEncodedPlainProofSubmitter::finish_proof() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (proofs_in_flight_ > 0) --proofs_in_flight_;
  }
  progress_.notify_all();
}

void AsyncEncodedPlainProofSubmitter::finish_submit() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (submits_in_flight_ > 0) --submits_in_flight_;
  }
  progress_.notify_all();
}

void AsyncEncodedPlainProofSubmitter::proof_worker() {
  thread_gpu_label() = gpu_label_;
  try {
    select_device("async proof cudaSetDevice");
    for (;;) {
      ProofTask task;
      if (!take_next(proof_queue_, proof_ready_, stop_proof_, proofs_in_flight_, task)) return;
      if (observer_) observer_(SubmitterPoint::ProofTaken, task.job);

      if (task.proof_event.get() != nullptr) {
        check_cuda(cudaEventSynchronize(task.proof_event.get()), "async GPU proof synchronize");
      }
      const int64_t sync_ns = steady_now_ns();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        proof_buffer_busy_ = false;
      }
      progress_.notify_all();

      if (!drop_if_obsolete(DropStage::Proof, task.job)) encode_task(task, sync_ns);
      finish_proof();
    }
  } catch (const std::exception& e) {
    on_worker_failure("proof", e.what(), true, true, false);
  } catch (...) {
    on_worker_failure("proof", "unknown exception", true, true, false);
  }
}

void AsyncEncodedPlainProofSubmitter::encode_task(ProofTask& task, int64_t sync_ns) {
  const int64_t t0 = steady_now_ns();
  if (!task.host_proof) throw std::runtime_error("async proof missing host buffer");
  std::string text = base64_encode(*task.host_proof);
  const int64_t t1 = steady_now_ns();
  log_event(LogLevel::Debug, "proof", plainproof_line(task, text.size(), sync_ns, t0, t1));
  // The raw bytes are no longer needed; the buffer goes back to its owner now.
  task.host_proof.reset();
  if (observer_) observer_(SubmitterPoint::ProofEncoded, task.job);
  std::string dropped;  // written once the lock is released
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (obsolete_at(DropStage::ProofEncoded, task.job, active_generation_, active_job_id_)) {
      dropped = obsolete_drop_line(DropStage::ProofEncoded, task.job, active_generation_);
    } else {
      submit_queue_.push_back(SubmitItem{std::move(text), task.job});
    }
  }
  submit_ready_.notify_one();
  if (!dropped.empty()) log_event(LogLevel::Debug, "share", dropped);
}

void AsyncEncodedPlainProofSubmitter::submit_worker() {
  thread_gpu_label() = gpu_label_;
  // However the worker ends, stop learns of it.
  struct Done {
    AsyncEncodedPlainProofSubmitter& self;
    ~Done() {
      {
        std::lock_guard<std::mutex> lock(self.mutex_);
        self.submit_worker_done_ = true;
      }
      self.progress_.notify_all();
    }
  } done{*this};
  try {
    // A challenge read while a share is submitted is solved on this thread.
    select_device("async submit cudaSetDevice");
    bool pool_lost = false;  // the drain at stop met a dead pool: drop the rest
    for (;;) {
      SubmitItem item;
      if (!take_next(submit_queue_, submit_ready_, stop_submit_, submits_in_flight_, item, &submit_started_ns_)) {
        return;
      }
      if (observer_) observer_(SubmitterPoint::SubmitTaken, item.job);

      if (!pool_lost) {
        pool_lost = !submit_item(item);
      } else if (!drop_if_obsolete(DropStage::Submit, item.job)) {
        log_dropped_at_stop(item.job);
      }
      finish_submit();
    }
  } catch (const std::exception& e) {
    on_worker_failure("submit", e.what(), false, false, true);
  } catch (...) {
    on_worker_failure("submit", "unknown exception", false, false, true);
  }
}

bool AsyncEncodedPlainProofSubmitter::submit_item(const SubmitItem& item) {
  std::string reply;
  try {
    if (drop_if_obsolete(DropStage::Submit, item.job)) return true;
    // The client reads what the pool has sent meanwhile: a share of a job it
    // has replaced (though the mining thread has not made the new one active
    // yet) is dropped there rather than sent stale.
    std::optional<std::string> sent = submit_unless_replaced(*client_, item.job, item.proof_b64);
    if (!sent) return true;
    reply = std::move(*sent);
  } catch (const StratumConnectionError&) {
    // Only a reconnect refused because the run is stopping gets out of submit.
    if (!client_->reconnecting_stopped()) throw;
    log_dropped_at_stop(item.job);
    return false;
  }
  if (reply_reports_error(reply)) {
    log_event(LogLevel::Error, "share", "submission_error response=" + log_value(reply));
    throw std::runtime_error("share submission returned error: " + reply);
  }
  if (reply.find("\"dropped\":true") != std::string::npos) {
    log_event(LogLevel::Warn, "share", "dropped reason=stratum_reconnect");
    return true;
  }
  log_info("share", "submitted job=" + log_value(item.job.job_id));
  if (on_submitted_) on_submitted_(item.job);
  return true;
}

void AsyncEncodedPlainProofSubmitter::on_worker_failure(const std::string& worker, const std::string& message,
                                                        bool release_buffer, bool finish_proof,
                                                        bool finish_submit) noexcept {
  std::string text;
  try {
    text = "async encoded proof " + worker + " worker failed: " + message;
  } catch (const std::exception& e) {
    log_handler_failure(worker, message, e.what());
  } catch (...) {
    log_handler_failure(worker, message, nullptr);
  }
  // Even without a text the submitter closes, so that no wait of the mining
  // thread outlives the dead worker ("encoded proof submitter has stopped").
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (release_buffer) proof_buffer_busy_ = false;
    if (finish_proof && proofs_in_flight_ > 0) --proofs_in_flight_;
    if (finish_submit && submits_in_flight_ > 0) --submits_in_flight_;
    if (first_error_.empty() && !text.empty()) first_error_ = std::move(text);
    stop_proof_ = true;
    stop_submit_ = true;
    closed_ = true;
  }
  proof_ready_.notify_all();
  submit_ready_.notify_all();
  progress_.notify_all();
}

}  // namespace korvane
