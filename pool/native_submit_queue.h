#pragma once

// The xk native loop's way to the pool: the mining thread encodes each share
// and pushes it into a bounded queue; native_submit_thread, one per device run,
// takes the shares out oldest first and submits them one at a time, so the
// mining thread never waits for a pool reply. The thread keeps the accepted and
// rejected counts that the loop's status line shows.

#include "pool/proof_task.h"
#include "pool/stratum_errors.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace korvane {

class StratumClient;

// Capacity rule of TOVIN_XK_SUBMIT_QUEUE: the text converted like strtol in
// base 10 when the number is the whole text (else 0), truncated to 32 bits; 1 to 1024 is the capacity, anything else (null, unset, included) 16.
int32_t native_submit_capacity(const char* text);
// The rule applied to the environment variable as it is now.
int32_t native_submit_capacity_from_env();

class NativeSubmitQueue {
 public:
  explicit NativeSubmitQueue(int32_t capacity);
  NativeSubmitQueue(const NativeSubmitQueue&) = delete;
  NativeSubmitQueue& operator=(const NativeSubmitQueue&) = delete;

  // Queues the share with a copy of its job, or refuses it (false, nothing
  // logged) when `capacity` shares wait already. Never blocks beyond the lock.
  bool try_push(std::string proof_b64, const MiningJob& job);

  // The submit thread's side: waits for the oldest share and takes it out;
  // false once the queue is stopped and empty.
  bool take(SubmitItem& out);
  // Sets the stop flag and wakes every waiter; shares already queued stay.
  void request_stop();
  void count(bool accepted);
  // The thread's progress, for a stop that may not wait for ever: a submission
  // begins and ends, and the thread ends.
  void submission(bool begins);
  void thread_ended();
  // Waits up to `timeout` for the thread's end: true once it ended.
  bool wait_thread_end(std::chrono::milliseconds timeout);
  // Milliseconds the current submission has taken; -1 while none runs.
  int64_t submission_ms() const;

  int32_t capacity() const { return capacity_; }
  int64_t accepted() const { return accepted_.load(std::memory_order_relaxed); }
  int64_t rejected() const { return rejected_.load(std::memory_order_relaxed); }
  size_t waiting() const;

 private:
  mutable std::mutex mutex_;  // guards items_ and stop_
  std::condition_variable ready_;
  bool stop_ = false;
  std::condition_variable ended_;
  bool thread_ended_ = false;
  int64_t submission_start_ns_ = -1;  // steady clock; -1: no submission runs
  std::deque<SubmitItem> items_;
  const int32_t capacity_;
  // Written by the submit thread only, read by the mining thread's status line.
  std::atomic<int64_t> accepted_{0};
  std::atomic<int64_t> rejected_{0};
};

// What the submit thread sends to and reports into.
struct NativeSubmitTarget {
  std::string gpu_label;  // the thread's log label
  // The run's device, made current on the thread before its first share: a
  // challenge read while a reply is awaited, or in the handshake of a
  // reconnect made there, runs on it. Negative: the thread selects none.
  int32_t device = -1;
  // The run's pool client: each share goes through submit_unless_replaced, so
  // a share whose job the pool has replaced is dropped unsent (one "dropped
  // reason=obsolete_job" line); once the thread is told to stop the client no
  // longer reconnects, and a share it cannot deliver then is dropped.
  StratumClient* client = nullptr;
  // Without a client: sends one share and returns the pool's reply.
  std::function<std::string(const MiningJob& job, const std::string& proof_b64)> submit;
  // Runs on the thread for each accepted share whose job has a difficulty above 0.
  std::function<void(const MiningJob& job)> on_accepted;
};

enum class NativeReplyVerdict { Accepted, Rejected, Ignored };

// A reply holding "result":true is accepted (whatever else it holds); else the
// client's reply for a share the pool refused (kRefusedMark) or one with an
// "error" member not written as "error":null is rejected; else (the client's
// dropped reply for a lost connection, an empty line) it is neither.
NativeReplyVerdict classify_native_reply(std::string_view reply);

// The thread body: submits every queued share in order until it is stopped
// and the queue is empty. An exception of one submission is logged ("native
// submit thread: ...") and the next share goes on.
void native_submit_thread(NativeSubmitQueue& queue, const NativeSubmitTarget& target);

// Stops the thread and joins it. The shares queued before the stop are still
// submitted; with the pool gone the client is not reconnected for them: each
// share that cannot be delivered is dropped with one WARN line. A submission
// that outlasts the asynchronous submitter's stop grace meanwhile has the
// client's connection shut down (one WARN line), which fails it at once.
void stop_native_submit_thread(NativeSubmitQueue& queue, std::thread& thread, StratumClient* client);

// The queue's thread, started at construction and stopped by stop() or, on
// every way out of the loop, the destructor.
class NativeSubmitWorker {
 public:
  NativeSubmitWorker(NativeSubmitQueue& queue, NativeSubmitTarget target);
  ~NativeSubmitWorker();
  NativeSubmitWorker(const NativeSubmitWorker&) = delete;
  NativeSubmitWorker& operator=(const NativeSubmitWorker&) = delete;

  void stop();

 private:
  NativeSubmitQueue& queue_;
  NativeSubmitTarget target_;
  std::thread thread_;
};

}  // namespace korvane
