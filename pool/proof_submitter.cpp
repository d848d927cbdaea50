// AsyncEncodedPlainProofSubmitter: construction, the mining thread's operations
// and stop. The two worker loops are in proof_submitter_workers.cpp.
#include "pool/proof_submitter.h"

#include "app/log.h"
#include "app/thread_start.h"
#include "pool/obsolete_work.h"
#include "pool/steady_clock.h"
#include "pool/stratum_client.h"

#include <stdexcept>

namespace korvane {

namespace {

// Text of the runtime_error thrown when the submitter is closed and no worker recorded an error of
// its own.
constexpr char kStoppedText[] = "encoded proof submitter has stopped";

// Used by stop for tasks and items that a failed worker left queued, so each share still gets a
// Warn line with its job id and generation.
void log_dropped_after_failure(const MiningJob& job) {
  log_event(LogLevel::Warn, "share",
            "dropped reason=submitter_failed job=" + log_value(job.job_id) +
                " generation=" + std::to_string(job.generation));
}

// Erases, in place and in order, every item whose job generation purged_by_new_job judges replaced
// by active_generation, and returns the count: a queue of 5 with 2 such items keeps 3 and returns
// 2.
template <typename Item>
size_t remove_older(std::deque<Item>& queue, uint64_t active_generation) {
  const size_t before = queue.size();
  std::erase_if(queue, [&](const Item& item) { return purged_by_new_job(item.job.generation, active_generation); });
  return before - queue.size();
}

}  // namespace

// Both workers start here. If the submit thread fails to start, stop ends and joins the proof
// thread that is already running before the exception leaves. A joinable std::thread member being
// destroyed would call std::terminate.
AsyncEncodedPlainProofSubmitter::AsyncEncodedPlainProofSubmitter(StratumClient* client, int32_t device,
                                                                 std::string gpu_label,
                                                                 std::function<void(const MiningJob&)> on_submitted,
                                                                 SubmitterObserver observer)
    : client_(client),
      device_(device),
      gpu_label_(std::move(gpu_label)),
      on_submitted_(std::move(on_submitted)),
      observer_(std::move(observer)) {
  // Checked before any thread starts, because the workers dereference client_ without testing it.
  if (client_ == nullptr) throw std::invalid_argument("encoded proof submitter needs a pool client");
  proof_thread_ = start_thread("the proof worker thread", [this] { proof_worker(); });
  try {
    submit_thread_ = start_thread("the share submit thread", [this] { submit_worker(); });
  } catch (...) {
    stop();
    throw;
  }
}

// If construction failed, this destructor never runs; the constructor's catch has already called
// stop.
AsyncEncodedPlainProofSubmitter::~AsyncEncodedPlainProofSubmitter() { stop(); }

// The worker's recorded error takes priority, so the mining thread learns why the submitter closed
// rather than only that it did.
void AsyncEncodedPlainProofSubmitter::throw_stopped_or_failed() const {
  throw std::runtime_error(first_error_.empty() ? std::string(kStoppedText) : first_error_);
}

void AsyncEncodedPlainProofSubmitter::reserve_proof_buffer() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!first_error_.empty()) throw_stopped_or_failed();
  for (;;) {
    // Example: with 256 shares queued this waits until the submit worker takes one, which notifies
    // progress_. After stop_waiting, only a held buffer makes it wait.
    if (!proof_buffer_busy_ && (submit_queue_.size() <= kMaxQueuedSubmits || stop_waiting_)) {
      // A free buffer is still refused once closed or failed, so no task can reach the proof queue
      // after stop.
      if (closed_ || !first_error_.empty()) throw_stopped_or_failed();
      proof_buffer_busy_ = true;
      return;
    }
    // Tested before every wait, because a worker failure notifies progress_. The wait then ends
    // with that error instead of blocking for a buffer nobody will free.
    if (closed_ || !first_error_.empty()) throw_stopped_or_failed();
    progress_.wait(lock);
  }
}

void AsyncEncodedPlainProofSubmitter::enqueue(ProofTask&& task) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (closed_ || !first_error_.empty()) throw_stopped_or_failed();
  // An obsolete task never reaches the proof worker that would clear proof_buffer_busy_, so the
  // reservation is released here. The task was not moved, so its event and buffers stay with the
  // caller.
  if (obsolete_at(DropStage::Enqueue, task.job, active_generation_, active_job_id_)) {
    // Written once the lock is released: a stalled reader of the log must not
    // hold the submitter, whose stop the signal watcher wakes.
    const std::string line = obsolete_drop_line(DropStage::Enqueue, task.job, active_generation_);
    proof_buffer_busy_ = false;
    lock.unlock();
    progress_.notify_all();
    log_event(LogLevel::Debug, "share", line);
    return;
  }
  // The queued task keeps the reservation. The proof worker clears it only once the task's copy
  // event has completed.
  proof_queue_.push_back(std::move(task));
  lock.unlock();
  proof_ready_.notify_one();
}

// Caller holds mutex_; set_active_job calls it under its lock.
size_t AsyncEncodedPlainProofSubmitter::drop_obsolete_submits() {
  return remove_older(submit_queue_, active_generation_);
}

void AsyncEncodedPlainProofSubmitter::set_active_job(const MiningJob& job) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!first_error_.empty()) throw_stopped_or_failed();
  // Set before the purge, so the purge and every later stage test compare against the new job.
  active_generation_ = job.generation;
  active_job_id_ = job.job_id;
  // Purged tasks and items die here, after the lock is released (their events
  // are destroyed through the CUDA runtime, never under the lock).
  std::deque<ProofTask> kept_tasks;
  std::deque<ProofTask> purged_tasks;
  for (ProofTask& task : proof_queue_) {
    (purged_by_new_job(task.job.generation, active_generation_) ? purged_tasks : kept_tasks)
        .push_back(std::move(task));
  }
  proof_queue_ = std::move(kept_tasks);
  const size_t purged_proofs = purged_tasks.size();
  // A queued task always holds the reservation.
  if (purged_proofs > 0) proof_buffer_busy_ = false;
  // The submit worker sees the shortened queue only after the lock is released. An item it already
  // took is tested again in submit_item.
  const size_t purged_submits = drop_obsolete_submits();
  lock.unlock();
  if (purged_proofs + purged_submits > 0) {
    log_event(LogLevel::Debug, "share", purge_summary_line(job, purged_proofs, purged_submits));
  }
  purged_tasks.clear();
  // The buffer may now be free and the submit queue shorter, so blocked reservations and wait_idle
  // re-check their conditions.
  progress_.notify_all();
}

// Unlike throw_stopped_or_failed, a plain stop does not throw here; only a worker's recorded error
// does.
void AsyncEncodedPlainProofSubmitter::rethrow_if_failed() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!first_error_.empty()) throw std::runtime_error(first_error_);
}

void AsyncEncodedPlainProofSubmitter::wait_idle() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Example: one queued task that holds the reservation counts 2 (queue 1 plus busy 1).
    const uint64_t proving = proof_queue_.size() + proofs_in_flight_ + (proof_buffer_busy_ ? 1 : 0);
    // After stop_waiting, shares are ignored: 0 proving with 10 queued shares gives 0 pending, and
    // the call returns.
    const uint64_t pending = proving + (stop_waiting_ ? 0 : submit_queue_.size() + submits_in_flight_);
    if (pending == 0) {
      // Even when idle, a closed or failed submitter throws, so a worker failure still reaches the
      // mining thread.
      if (closed_ || !first_error_.empty()) throw_stopped_or_failed();
      return;
    }
    if (closed_ || !first_error_.empty()) throw_stopped_or_failed();
    progress_.wait(lock);
  }
}

void AsyncEncodedPlainProofSubmitter::stop_waiting() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_waiting_ = true;
  }
  progress_.notify_all();
}

void AsyncEncodedPlainProofSubmitter::stop() {
  // Nothing may wait for a pool any more: a connection lost from here on is not
  // re-established, so the drain below ends even when the pool is down.
  if (client_ != nullptr) client_->stop_reconnecting();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // closed_ makes reservations and enqueues throw. stop_proof_ lets the proof worker leave only
    // once its queue is empty.
    closed_ = true;
    stop_proof_ = true;
  }
  proof_ready_.notify_all();
  progress_.notify_all();
  if (proof_thread_.joinable()) proof_thread_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set only after the proof worker is joined, so every share it encoded is already queued. Set
    // earlier, the submit worker could exit on an empty queue while shares still arrive.
    stop_submit_ = true;
  }
  submit_ready_.notify_all();
  if (submit_thread_.joinable()) {
    // join cannot time out, so this wait comes first; it may shut the connection to unblock a
    // stalled submission.
    wait_for_submit_worker();
    submit_thread_.join();
  }
  // Only after a worker failed can work be left: each share still gets its line.
  std::deque<ProofTask> tasks;
  std::deque<SubmitItem> items;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken under the lock and logged outside it.
    tasks.swap(proof_queue_);
    items.swap(submit_queue_);
  }
  for (const ProofTask& task : tasks) log_dropped_after_failure(task.job);
  for (const SubmitItem& item : items) log_dropped_after_failure(item.job);
}

void AsyncEncodedPlainProofSubmitter::wait_for_submit_worker() {
  std::unique_lock<std::mutex> lock(mutex_);
  bool shut = false;
  // Polls every 50 ms because nothing notifies progress_ when the grace runs out. Example: grace
  // 5000 ms, item taken 6000 ms ago, one in flight: the connection is shut once, and the lock is
  // released meanwhile.
  while (!submit_worker_done_) {
    const int64_t waited_ms = (steady_now_ns() - submit_started_ns_) / 1000000;
    if (!shut && submits_in_flight_ > 0 && waited_ms > client_->timeouts().stop_submit_grace_ms) {
      shut = true;
      lock.unlock();
      log_event(LogLevel::Warn, "share", submission_stalled_line(waited_ms));
      client_->shut_down();
      lock.lock();
      continue;
    }
    progress_.wait_for(lock, std::chrono::milliseconds(50));
  }
}

SubmitterSnapshot AsyncEncodedPlainProofSubmitter::snapshot() const {
  // One lock for all fields, so the counts agree with each other.
  std::lock_guard<std::mutex> lock(mutex_);
  SubmitterSnapshot s;
  s.queued_proofs = proof_queue_.size();
  s.queued_submits = submit_queue_.size();
  s.proofs_in_flight = proofs_in_flight_;
  s.submits_in_flight = submits_in_flight_;
  s.proof_buffer_busy = proof_buffer_busy_;
  s.closed = closed_;
  s.active_generation = active_generation_;
  s.active_job_id = active_job_id_;
  return s;
}

}  // namespace korvane
