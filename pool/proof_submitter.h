#pragma once

// Moves finished GPU proofs off a device's mining thread and to its pool. The
// proof worker waits for each proof's copy to reach host memory, frees the
// device's single GPU proof buffer and encodes the bytes in base64; the submit
// worker sends each encoded proof with StratumClient::submit_unless_replaced
// and classifies the reply. Work of a job that a newer job replaced is dropped
// at every stage; at the send that is also a newer job the client has read but
// the mining thread has not made active yet.
//
// Limits: one proof holds the GPU proof buffer at a time (so at most one task
// waits in the proof queue), and a reservation waits while 256 or more encoded
// shares wait for the pool. All public operations belong to the mining thread.

#include "pool/obsolete_work.h"
#include "pool/proof_task.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace korvane {

class StratumClient;

// Points in the workers' loops at which an observer is called, on the worker's
// thread and without the submitter's lock: after the proof worker took a task
// (before it waits for the copy), after it encoded one (before the stage test),
// and after the submit worker took an item (before the stage test).
enum class SubmitterPoint { ProofTaken, ProofEncoded, SubmitTaken };
using SubmitterObserver = std::function<void(SubmitterPoint point, const MiningJob& job)>;

// Queue and flag state at one moment, for diagnostics.
struct SubmitterSnapshot {
  size_t queued_proofs = 0;
  size_t queued_submits = 0;
  uint64_t proofs_in_flight = 0;
  uint64_t submits_in_flight = 0;
  bool proof_buffer_busy = false;
  bool closed = false;
  uint64_t active_generation = 0;
  std::string active_job_id;
};

class AsyncEncodedPlainProofSubmitter {
 public:
  // Encoded shares that may wait before a reservation blocks.
  static constexpr size_t kMaxQueuedSubmits = 255;

  // `client` must outlive the submitter. `device` is the CUDA ordinal each worker
  // makes current before anything else (a negative ordinal: the run has no GPU,
  // its tasks carry no events). `gpu_label` becomes the workers' log label.
  // `on_submitted` runs on the submit worker after every accepted share.
  AsyncEncodedPlainProofSubmitter(StratumClient* client, int32_t device, std::string gpu_label,
                                  std::function<void(const MiningJob&)> on_submitted,
                                  SubmitterObserver observer = {});
  ~AsyncEncodedPlainProofSubmitter();
  AsyncEncodedPlainProofSubmitter(const AsyncEncodedPlainProofSubmitter&) = delete;
  AsyncEncodedPlainProofSubmitter& operator=(const AsyncEncodedPlainProofSubmitter&) = delete;

  // Blocks until the GPU proof buffer is free and at most 255 shares wait; the
  // caller then owns the buffer until it enqueues the task (or the task is dropped).
  // Once the run is stopping (stop_waiting) it waits for the buffer alone: the
  // share is queued beyond the limit and the stop sends or drops it.
  void reserve_proof_buffer();
  // Hands over the task of the reserved buffer. An obsolete task is dropped and
  // left with the caller (the reservation is released); otherwise it is moved in.
  void enqueue(ProofTask&& task);
  // Makes `job` the active job and purges queued work of lower generations.
  void set_active_job(const MiningJob& job);
  void rethrow_if_failed();
  // Blocks until nothing is queued or in flight and the proof buffer is free.
  // Once the run is stopping (stop_waiting) it waits only until no proof reads
  // the GPU buffers any more: the queued shares are the stop's to send.
  void wait_idle();
  // The run is stopping: the mining thread's waits for the pool end now
  // (reserve_proof_buffer, wait_idle). Any thread.
  void stop_waiting();
  // Lets the proof worker encode every queued task, then the submit worker send
  // every queued share, and joins both. The pool client stops reconnecting
  // first: once the connection fails during the drain, the share in flight and
  // every later one are dropped with a line each, so stop ends even when the
  // pool is down. A submission that takes longer than the client's
  // stop_submit_grace_ms meanwhile has its connection shut down, which fails it
  // at once the same way. (A run stopped by a signal has one deadline for the
  // whole stop: the run's stop waker shuts the connection then,
  // stop_request.h.) Work a failed worker left behind is dropped, with a line
  // for each share.
  void stop();

  SubmitterSnapshot snapshot() const;

 private:
  void proof_worker();
  void submit_worker();
  // Waits for the next element of `queue` and counts it in flight (and, with
  // taken_ns, records when it was taken); false once `stop` is set and the
  // queue is empty.
  template <typename Item>
  bool take_next(std::deque<Item>& queue, std::condition_variable& ready, const bool& stop, uint64_t& in_flight,
                 Item& out, int64_t* taken_ns = nullptr);
  // The stage test under the lock; an obsolete job's drop line is logged after it.
  bool drop_if_obsolete(DropStage stage, const MiningJob& job);
  void encode_task(ProofTask& task, int64_t sync_ns);
  // Drops the item when the active job or the client's newest job replaced
  // it (submit_unless_replaced), else sends it; false when the pool became
  // unreachable while stopping.
  bool submit_item(const SubmitItem& item);
  void on_worker_failure(const std::string& worker, const std::string& message, bool release_buffer,
                         bool finish_proof, bool finish_submit) noexcept;
  void select_device(const char* label) const;
  size_t drop_obsolete_submits();
  void finish_proof();
  void finish_submit();
  [[noreturn]] void throw_stopped_or_failed() const;  // caller holds mutex_
  // Waits for the submit worker to end; shuts the pool connection down when
  // its current submission outlasts the grace.
  void wait_for_submit_worker();

  StratumClient* client_;
  int32_t device_;
  std::string gpu_label_;
  std::function<void(const MiningJob&)> on_submitted_;
  SubmitterObserver observer_;

  mutable std::mutex mutex_;
  std::condition_variable proof_ready_;
  std::condition_variable submit_ready_;
  std::condition_variable progress_;
  std::deque<ProofTask> proof_queue_;
  std::deque<SubmitItem> submit_queue_;
  uint64_t proofs_in_flight_ = 0;
  uint64_t submits_in_flight_ = 0;
  bool proof_buffer_busy_ = false;
  bool stop_proof_ = false;
  bool stop_submit_ = false;
  bool closed_ = false;
  bool stop_waiting_ = false;  // the run is stopping: the mining thread waits for no pool
  uint64_t active_generation_ = 0;
  std::string active_job_id_;
  std::string first_error_;
  int64_t submit_started_ns_ = 0;  // when the submit worker took its current item
  bool submit_worker_done_ = false;
  std::thread proof_thread_;
  std::thread submit_thread_;
};

}  // namespace korvane
